#include "support/SignedInProgram.h"

#include "base/SupportDiagnostics.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/SessionKeyring.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <exception>
#include <optional>
#include <sys/prctl.h>

#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

SignedInProgram::SignedInProgram()
    : logFile(SupportDiagnostics::logFileURL()) {}

SignedInProgram::~SignedInProgram() {
    // Stays false when signIn() returned a reason, so a skipped test does not touch the session
    // item here.
    if (m_signedIn) {
        AuthKeychain::replace(u"session"_s, std::nullopt);
    }
    if (program.state() != QProcess::NotRunning) {
        program.kill();
        program.waitForFinished();
    }
}

QString SignedInProgram::signIn(const QString& token, const QString& email) {
    if (!X11TestDesktop::available()) {
        return u"needs the test desktop (scripts/with-desktop.sh)"_s;
    }
    if (!SecretServiceKeychain::sessionBusKnown()) {
        return u"needs a Secret Service (scripts/with-keyring.sh)"_s;
    }
    try {
        writeSessionUntilItReadsBack(token);
    } catch (const std::exception& failure) {
        return u"the Secret Service takes no item (scripts/with-keyring.sh): "_s +
               QString::fromUtf8(failure.what());
    }
    m_signedIn = true;
    Defaults::standard().set(u"email"_s, email);
    Defaults::standard().set(u"onboardStep"_s, u"done"_s);
    Defaults::standard().set(u"language"_s, u"en"_s);
    backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    return {};
}

void SignedInProgram::answerSpeech(const QString& key) {
    const QString expiry = QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate);
    backend.on("POST", "v1/soniox-key",
               StandInBackend::Reply::json(QJsonObject{{u"api_key"_s, key}, {u"expires_at"_s, expiry}}));
    using Token = StandInRecognizer::Token;
    recognizer.setScript(StandInRecognizer::Script().at(0, {Token::interim(u"hello"_s, 0, 100)}));
}

QProcessEnvironment SignedInProgram::environment(const QMap<QString, QString>& overrides) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"VELMORA_BACKEND_URL"_s, backend.baseUrl().toString());
    env.insert(u"VELMORA_RECOGNIZER_URL"_s, recognizer.url().toString());
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it) {
        // Null and empty differ: QString() removes the variable, while an empty string that is not
        // null sets it to nothing.
        if (it.value().isNull()) {
            env.remove(it.key());
        } else {
            env.insert(it.key(), it.value());
        }
    }
    return env;
}

void SignedInProgram::startProgram(const QMap<QString, QString>& overrides) {
    m_overrides = overrides;
    program.setProcessEnvironment(environment(overrides));
    program.setProcessChannelMode(QProcess::MergedChannels);
    // Runs in the child before the executable is loaded. The kernel then kills the program when
    // the thread that started it ends, so a crashed test leaves none behind.
    program.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    program.start(QStringLiteral(VELMORA_EXECUTABLE), {});
    ASSERT_TRUE(program.waitForStarted());
}

void SignedInProgram::launch(const QMap<QString, QString>& overrides) {
    // Every start logs to the same file: this one is up once the file holds one launch line more.
    const int launched = loggedEvents().count(u"launch"_s);
    // An ASSERT in startProgram() returns only from that method; this wrapper makes launch() stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(startProgram(overrides));
    // With two launch lines in the file beforehand, `launched` is 2 and the wait ends at the
    // third.
    ASSERT_TRUE(waitForEvent(u"launch"_s, launched)) << program.readAll().toStdString();
}

std::unique_ptr<QProcess> SignedInProgram::startCommand(const QStringList& arguments) const {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment(m_overrides));
    // Does not wait for the start; the caller owns the process and waits for it.
    process->start(QStringLiteral(VELMORA_EXECUTABLE), arguments);
    return process;
}

QStringList SignedInProgram::loggedEvents() const {
    QFile file(logFile);
    QStringList events;
    if (!file.open(QIODevice::ReadOnly)) {
        return events;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        // A line that is no JSON object, such as the empty piece after the last newline, yields an
        // empty record and so an empty event name. Don't take the list's size as a number of
        // events.
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        const QString message = record.value(u"message"_s).toString();
        if (message.startsWith(u"launch:"_s)) {
            events.append(u"launch"_s);
        } else if (const auto named = messageEvents.constFind(message); named != messageEvents.cend()) {
            events.append(*named);
        } else {
            events.append(record.value(u"event"_s).toString());
        }
    }
    return events;
}

bool SignedInProgram::waitForEvent(const QString& event, int seen, int ms) {
    // The wait also ends when the program does, which saves sitting out the time limit. The second
    // state check turns that case into false, even if the event was logged just before the exit.
    return processEventsUntil(
               [&] { return loggedEvents().count(event) > seen || program.state() == QProcess::NotRunning; },
               ms) &&
           program.state() != QProcess::NotRunning;
}
