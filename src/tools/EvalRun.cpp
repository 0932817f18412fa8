/*
 * Replays recorded clips through speech recognition and clean-up and prints the measurements as
 * JSON lines. The command starts an event loop, loads the settings and hands each decodable clip
 * to two rounds that share one session. A round streams the audio at speaking pace, waits for the
 * final text, cleans it up and returns a record, which is then completed with the clip's data and
 * printed. The order of the rounds matters: only the cold one obtains access and starts the
 * session, and the warm one sends its audio over what that left open.
 */
#include "tools/EvalRun.h"

#include "base/AtomicFile.h"
#include "base/DeveloperEnv.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "cleanup/BackendCleanup.h"
#include "cleanup/BackendCleanupRecovery.h"
#include "cleanup/LLMCleanup.h"
#include "cleanup/VoiceCommand.h"
#include "core/SpeechLanguages.h"
#include "learning/DictionaryStore.h"
#include "platform/Defaults.h"
#include "platform/SystemLocale.h"
#include "round/AudioCapture.h"
#include "speech/RelayPreconnect.h"
#include "speech/SonioxSession.h"
#include "speech/SpeechAccess.h"
#include "tools/EvalJson.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringDecoder>
#include <QTimer>
#include <QUuid>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace EvalRun {

namespace {

// Reported as the "cleanup_error" of a cold round that got no recognizer access, although clean-up
// was never reached.
const QString noAccessMessage = u"拿不到 Soniox 钥匙"_s;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Milliseconds from `earlier` to `later`; -1 when either moment is missing.
qint64 between(std::optional<qint64> earlier, std::optional<qint64> later) {
    return earlier && later ? *later - *earlier : -1;
}

QCoro::Task<void> pause(int ms) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
}

// Bytes passed in win over the file, even when they are empty. A file that is missing, unreadable
// or over the size limit gives no words.
QStringList dictionaryWords(const std::optional<QByteArray>& given) {
    std::optional<QByteArray> bytes = given;
    if (!bytes) {
        QFile file(DictionaryStore::legacyFile());
        if (file.open(QIODevice::ReadOnly) && file.size() <= DictionaryStore::maxFileBytes) {
            bytes = file.read(DictionaryStore::maxFileBytes + 1);
        }
    }
    QStringList words;
    if (!bytes) {
        return words;
    }
    try {
        for (const DictionaryStore::Word& word : DictionaryStore::decodeWords(*bytes)) {
            words.append(word.text);
        }
    } catch (const std::exception&) {
        // Drops the words collected so far as well, so a dictionary counts as a whole or not at
        // all.
        return {};
    }
    return words;
}

// A quoted text of the command description, with quotes, backslashes and control characters escaped.
QString quoted(const QString& text) {
    QString out = u"\""_s;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"':
            out += u"\\\""_s;
            break;
        case u'\\':
            out += u"\\\\"_s;
            break;
        case u'\n':
            out += u"\\n"_s;
            break;
        case u'\r':
            out += u"\\r"_s;
            break;
        case u'\t':
            out += u"\\t"_s;
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
                out += u"\\u{"_s + QString::number(c.unicode(), 16) + u"}"_s;
            } else {
                out += c;
            }
        }
    }
    return out + u"\""_s;
}

// None for a missing, oversized, unreadable or wrongly encoded file, whereas an empty file gives
// an empty text. printEvalRecord checks separately that the file exists, so one that could not be
// read here is not overwritten.
std::optional<QString> readBaseline(const QString& path) {
    QFile file(path);
    // A baseline is one transcript; anything far larger is not one.
    constexpr qint64 largest = 4 * 1024 * 1024;
    if (!file.open(QIODevice::ReadOnly) || file.size() > largest) {
        return std::nullopt;
    }
    const QByteArray bytes = file.read(largest + 1);
    // A failed read may still have returned some bytes; without this check they would pass for the
    // whole transcript.
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    // Stateless makes a UTF-8 sequence cut off at the end an error, instead of keeping it for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// Everything one round needs, held by value so that it lives in the coroutine's frame. The audio
// is implicitly shared, so giving it to both rounds does not copy the samples.
struct RoundInput {
    std::shared_ptr<SonioxSession> session;
    QByteArray audio;
    bool cold = true;
    SupportDiagnostics::DeveloperEnv keys;
    EvalContext context;
    bool viaBackend = false;
};

// Plays one round and returns its record. The input is taken by value because the coroutine
// suspends many times; the session reference below points into that copy, not into the caller's
// variable.
QCoro::Task<QVariantMap> evalClip(RoundInput in) {
    const std::shared_ptr<SonioxSession>& session = in.session;
    // Three cases for a cold backend round: unset leaves things as they are, "1" prepares access
    // and waits 1.5 seconds, and any other value, even an empty one, drops the prepared
    // connection. All of it happens before the start time is taken, so it does not count in the
    // round's figures.
    if (in.viaBackend && in.cold && qEnvironmentVariableIsSet("VELMORA_EVAL_PRECONNECT")) {
        if (qEnvironmentVariable("VELMORA_EVAL_PRECONNECT") == u"1"_s) {
            co_await SpeechAccess::prepareSpeechAccess(false);
            co_await pause(1500);
        } else {
            RelayPreconnect::shared().drop();
        }
    }

    const qint64 start = nowMs();
    // Shared with the callback, which the session may keep beyond this round, and atomic because
    // it is written on the session's queue and read here. -1 means that no text has come yet.
    auto firstText = std::make_shared<std::atomic<qint64>>(-1);
    // Replaced on the session's queue, where the callback runs: a late message of the last round may be
    // handled there right now.
    session->queue().sync([&] {
        session->onFirstText = [firstText] {
            firstText->store(nowMs());
        };
    });
    const QString trace = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    session->beginUtterance(trace);

    // The warm round skips this block, so it requests no access and keeps the terms that were
    // passed when the session started.
    if (in.cold) {
        std::optional<SonioxAccess> access;
        if (in.viaBackend) {
            try {
                access = co_await SpeechAccess::speechAccess(std::nullopt, false);
            } catch (const std::exception&) {
                // A failed request is treated like missing access and ends in the short record
                // below instead of ending the run.
                access.reset();
            }
        } else if (in.keys.contains(u"SONIOX_API_KEY"_s)) {
            access = SonioxAccess::developerKey(in.keys.value(u"SONIOX_API_KEY"_s));
        }
        if (!access) {
            // This record has no "trace_id", by which printEvalRecord knows that the recognizer
            // gave no transcript and writes no baseline.
            co_return QVariantMap{
                {u"raw"_s, QString()}, {u"clean"_s, QString()}, {u"cleanup_error"_s, noAccessMessage}};
        }
        session->start(*access, QJsonObject{{u"terms"_s, QJsonArray::fromStringList(in.context.terms)}});
    }

    const std::optional<QString> openAIKey = in.keys.contains(u"OPENAI_API_KEY"_s)
                                                 ? std::make_optional(in.keys.value(u"OPENAI_API_KEY"_s))
                                                 : std::nullopt;
    // Done before the audio is sent, so that it stays out of "cleanup_ms", which only starts
    // counting at the final text.
    if (in.viaBackend) {
        BackendCleanupRecovery::checkHealth();
    } else if (openAIKey) {
        LLMCleanup::probeModel(*openAIKey);
    }

    // Sends the audio at the pace of live speech. A clip of 8000 bytes goes out as 3200, 3200 and
    // 1600 bytes, each followed by a full pause, so the last, shorter chunk also takes 100 ms.
    for (qsizetype at = 0; at < in.audio.size(); at += chunkBytes) {
        session->sendAudio(in.audio.mid(at, chunkBytes));
        co_await pause(chunkPauseMs);
    }
    // Taken after the last chunk's pause, so "end_to_final_ms" covers only the wait for the final
    // text.
    const qint64 streamEnd = nowMs();
    const QString raw = co_await session->finish();
    const qint64 finalAt = nowMs();

    QString clean;
    std::optional<QString> cleanupError;
    // A failure here is recorded rather than passed on, so the transcript and its timings are
    // still printed. Without the backend and without an OpenAI key neither branch runs: the clean
    // text stays empty and there is no "cleanup_error".
    try {
        if (in.viaBackend) {
            BackendCleanup::CleanupOptions options;
            options.variants = in.context.languageVariants;
            options.sessionEffects = false;
            clean = co_await BackendCleanup::requestCleanup(raw, QJsonObject(), std::move(options));
        } else if (openAIKey) {
            clean = co_await LLMCleanup::clean(raw, *openAIKey, in.context.languageVariants);
        }
    } catch (const Error& error) {
        // Falls back to domain and code when the error has no description, so that "cleanup_error"
        // is not left blank: domain "net" with code 5 gives "net error 5".
        clean.clear();
        cleanupError = !error.description().isEmpty()
                           ? error.description()
                           : error.domain() + u" error "_s + QString::number(error.code());
    } catch (const std::exception& error) {
        clean.clear();
        cleanupError = QString::fromUtf8(error.what());
    }

    // Used only by the cold round. The warm round opens no connection of its own and reports 0 for
    // "ws_open_ms".
    const std::optional<qint64> opened = session->tOpen();
    // Still -1 when no text came; it is then passed on as a missing moment, so the record shows -1
    // and not a large negative difference.
    const qint64 first = firstText->load();
    QVariantMap record{
        {u"raw"_s, raw},
        {u"clean"_s, clean},
        {u"first_text_ms"_s, between(start, first >= 0 ? std::make_optional(first) : std::nullopt)},
        {u"first_word_latency_ms"_s, session->firstWordLatencyMs().value_or(-1)},
        {u"ws_open_ms"_s, in.cold ? between(start, opened) : qint64(0)},
        {u"end_to_final_ms"_s, finalAt - streamEnd},
        {u"cleanup_ms"_s, nowMs() - finalAt},
        {u"trace_id"_s, trace},
        {u"finalization"_s, session->finalizationTimingFields()},
    };
    if (cleanupError) {
        record.insert(u"cleanup_error"_s, *cleanupError);
    }
    // Matched against the recognizer's raw text, so a command is found even when clean-up failed
    // or changed the wording.
    if (const std::optional<VoiceCommand> command = VoiceCommand::match(raw, in.context.commands)) {
        record.insert(u"command"_s, commandDescription(*command));
    }
    co_return record;
}

void printEvalRecord(QVariantMap record, const QString& clip, const QString& round, qint64 audioBytes,
                     const std::optional<QString>& baseline, const QString& baselineFile) {
    record.insert(u"clip"_s, clip);
    record.insert(u"round"_s, round);
    // 16 kHz mono with 16-bit samples is 32 bytes per millisecond, so 3200 bytes give 100.
    record.insert(u"audio_ms"_s, audioBytes / 32);
    if (baseline) {
        record.insert(u"baseline"_s, *baseline);
    } else if (round == u"cold"_s && record.value(u"raw"_s).typeId() == QMetaType::QString) {
        // Only a transcript the recognizer gave (a round without access has a trace id of none), and never
        // over a file already there: a baseline is the developer's reference, perhaps corrected by hand.
        const QString raw = record.value(u"raw"_s).toString();
        if (!raw.isEmpty() && record.contains(u"trace_id"_s) && !QFile::exists(baselineFile)) {
            AtomicFile::write(baselineFile, raw.toUtf8(), 0600);
        }
    }
    // A record that has no JSON form is left out without a line. The flush hands over each line at
    // once, even when standard output is a pipe and therefore buffered.
    if (const std::optional<QByteArray> line = recordLine(record)) {
        std::fwrite(line->constData(), 1, size_t(line->size()), stdout);
        std::fflush(stdout);
    }
}

} // namespace

EvalContext loadEvalContext(const Defaults& defaults, const std::optional<QByteArray>& dictionary) {
    EvalContext context;
    const std::optional<QByteArray> stored = defaults.dataValue(u"voiceCommands"_s);
    const std::optional<QList<CommandRule>> rules = stored ? CommandRule::decodeList(*stored) : std::nullopt;
    // A stored list that decodes is kept even when it holds no rules; the built-in ones only
    // replace a missing or undecodable list.
    context.commands = rules ? *rules : CommandRule::builtInRules();

    // The order decides what the limit cuts, since resize drops from the end: the built-in names
    // go first, then the user's last words. If terms and words already fill the limit, no name
    // remains.
    context.terms = DictionaryStore::builtinTerms;
    context.terms += dictionaryWords(dictionary);
    context.terms += DictionaryStore::builtinNames;
    if (context.terms.size() > DictionaryStore::maxSpeechContextTerms) {
        context.terms.resize(DictionaryStore::maxSpeechContextTerms);
    }

    // No stored choice gives the hints "en" and "zh". A choice without a valid entry falls back to
    // the system's preferred language, otherwise only the first valid entry counts. The code
    // "auto" becomes an empty list, which means no hint at all.
    const QStringList spoken = defaults.textListValue(u"speakLanguages"_s).value_or(QStringList());
    if (spoken.isEmpty()) {
        context.languageHints = {u"en"_s, u"zh"_s};
    } else {
        const QStringList valid = SpeechLanguages::validated(spoken);
        const QString code =
            valid.isEmpty() ? SpeechLanguages::normalizedCode(SystemLocale::current().preferredLanguages())
                            : valid.first();
        context.languageHints = code == u"auto"_s ? QStringList() : QStringList{code};
    }

    context.languageVariants = {
        {u"zh"_s, defaults.boolValue(u"traditionalChinese"_s).value_or(false) ? u"hant"_s : u"hans"_s},
        {u"en"_s, defaults.boolValue(u"britishEnglish"_s).value_or(false) ? u"gb"_s : u"us"_s},
    };
    return context;
}

// The endings are compared with case, so "A.WAV" is not a clip. The order is that of the character
// codes, which puts "clip10.wav" before "clip2.wav".
QStringList clipNames(const QStringList& names) {
    QStringList clips;
    for (const QString& name : names) {
        if (name.endsWith(u".wav"_s) || name.endsWith(u".aiff"_s)) {
            clips.append(name);
        }
    }
    std::sort(clips.begin(), clips.end());
    return clips;
}

// Only the last dot counts: "a.b.wav" gives "a.b.baseline.txt".
QString baselinePath(const QString& clipPath) {
    const qsizetype dot = clipPath.lastIndexOf(u'.');
    return clipPath.left(dot) + u".baseline.txt"_s;
}

// A command without a chosen number must hold a rule, because the rule is dereferenced unchecked.
QString commandDescription(const VoiceCommand& command) {
    if (const std::optional<int> number = command.chosen()) {
        return u"choose(%1)"_s.arg(*number);
    }
    const CommandRule& rule = *command.rule();
    QStringList phrases;
    for (const QString& phrase : rule.phrases) {
        phrases.append(quoted(phrase));
    }
    return u"rule(Velmora.CommandRule(id: "_s + rule.id.toString(QUuid::WithoutBraces).toUpper() +
           u", phrases: ["_s + phrases.join(u", "_s) + u"], text: "_s + quoted(rule.text) + u", enter: "_s +
           (rule.enter ? u"true"_s : u"false"_s) + u"))"_s;
}

std::optional<QByteArray> recordLine(const QVariantMap& record) {
    const std::optional<QByteArray> json = EvalJson::compact(record);
    if (!json) {
        return std::nullopt;
    }
    // The prefix lets a reader of standard output pick out the records from other text.
    return "EVAL " + *json + '\n';
}

QCoro::Task<bool> runEval(QString folder, EvalContext context, bool viaBackend) {
    // Set on the class and not on a session, so it has to come before the first session is
    // created.
    SonioxSession::setLanguageHints(
        qEnvironmentVariable("VELMORA_EVAL_NO_HINTS") == u"1"_s ? QStringList() : context.languageHints);
    const SupportDiagnostics::DeveloperEnv keys = SupportDiagnostics::loadDeveloperEnv();
    if (!keys.contains(u"SONIOX_API_KEY"_s)) {
        std::fputs("缺 SONIOX_API_KEY\n", stdout);
        std::fflush(stdout);
        co_return false;
    }
    // An unset variable or one that is not a number leaves the flag false, which clears the test
    // drop instead of setting it to 0.
    bool dropIsNumber = false;
    const qint64 drop = qEnvironmentVariable("VELMORA_TEST_DROP_MS").toLongLong(&dropIsNumber);
    SonioxSession::setTestDropMs(dropIsNumber ? std::make_optional(drop) : std::nullopt);

    const QDir dir(folder);
    const QStringList clips = clipNames(dir.entryList(QDir::Files | QDir::Hidden, QDir::NoSort));
    for (const QString& name : clips) {
        const QString path = folder + u'/' + name;
        QByteArray audio;
        // A clip that cannot be decoded is treated like an empty one: it is skipped without a
        // line, and the run goes on.
        try {
            audio = AudioCapture::decodeFile(path);
        } catch (const std::exception&) {
            audio.clear();
        }
        if (audio.isEmpty()) {
            continue;
        }
        const QString baselineFile = baselinePath(path);
        // Read once, before the cold round. A baseline written by that round is therefore not
        // printed with the warm one, but only from the next run on.
        const std::optional<QString> baseline = readBaseline(baselineFile);
        // One session per clip, shared by both rounds and closed after them, so the next clip's
        // cold round cannot find a connection already open.
        const std::shared_ptr<SonioxSession> session = SonioxSession::create();
        // Indexed rather than over a braced list, whose lifetime GCC 12 does not carry across co_await.
        for (int r = 0; r < 2; ++r) {
            const QString round = r == 0 ? u"cold"_s : u"warm"_s;
            // Named, not a temporary of the co_await's full expression, which GCC 12 may destroy twice.
            RoundInput input{session, audio, r == 0, keys, context, viaBackend};
            QCoro::Task<QVariantMap> running = evalClip(std::move(input));
            QVariantMap record = co_await std::move(running);
            printEvalRecord(std::move(record), name, round, audio.size(), baseline, baselineFile);
            co_await pause(1000);
        }
        session->close();
    }
    co_await pause(500);
    co_return true;
}

int run(int argc, char** argv, const QString& folder, bool viaBackend) {
    QCoreApplication application(argc, argv);
    const EvalContext context = loadEvalContext(Defaults::standard());
    // Deferred until the event loop runs. Without a key runEval finishes without suspending, and
    // an exit requested before exec() would have no effect, leaving the loop running forever.
    QTimer::singleShot(0, &application, [folder, context, viaBackend] {
        // The inner lambda captures nothing and takes its values as parameters, because a
        // coroutine copies parameters into its frame, while captures would die with the lambda
        // object at the first suspension.
        [](QString folder, EvalContext context, bool viaBackend) -> QCoro::Task<void> {
            QCoro::Task<bool> running = runEval(std::move(folder), std::move(context), viaBackend);
            const bool ran = co_await std::move(running);
            // A run that could not start is a failure to whoever scripted it, not an empty result.
            QCoreApplication::exit(ran ? 0 : 1);
        }(folder, context, viaBackend);
    });
    return QCoreApplication::exec();
}

} // namespace EvalRun
