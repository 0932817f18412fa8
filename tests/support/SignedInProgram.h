#pragma once

#include "support/StandInBackend.h"
#include "support/StandInRecognizer.h"
#include "support/TempHome.h"

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <memory>

// The whole program as a child process on the test desktop, signed in against a stand-in backend and
// recognizer, in a home of its own. A whole-program fixture derives from it next to its gtest base and signs
// in from its SetUp. When it goes, the program is killed and the session taken out of the suite's keyring.
//
//     class QuitTest : public ::testing::Test, protected SignedInProgram {
//         void SetUp() override {
//             const QString missing = signIn(u"quit-token"_s, u"quit@example.com"_s);
//             if (!missing.isEmpty()) {
//                 GTEST_SKIP() << missing.toStdString();
//             }
//         }
//     };
//     ... launch(); ASSERT_TRUE(waitForEvent(u"spool_open"_s)); ...
class SignedInProgram {
public:
    // A failure cap only: every wait ends at its event.
    static constexpr int waitCapMs = 60'000;

    SignedInProgram();
    ~SignedInProgram();
    SignedInProgram(const SignedInProgram&) = delete;
    SignedInProgram& operator=(const SignedInProgram&) = delete;

    // Signs in with `token` for `email`, onboarding done, in English: the program goes straight to the tray
    // and the talk key. The backend answers its health check and usage reports. Returns why the program
    // cannot run here (no test desktop, no Secret Service, a keyring that takes no item), or nothing.
    QString signIn(const QString& token, const QString& email);

    // Speech access hands out `key` for an hour, and the recognizer hears "hello" at once.
    void answerSpeech(const QString& key);

    // The suite's environment with the stand-ins' addresses, Qt on X, and `overrides` over it (a null value
    // removes the variable).
    QProcessEnvironment environment(const QMap<QString, QString>& overrides = {}) const;

    // Starts the program in environment(overrides): it runs, and may still be launching.
    void startProgram(const QMap<QString, QString>& overrides = {});
    // Starts it and waits until this start logged its launch line, written once the talk key is attached.
    void launch(const QMap<QString, QString>& overrides = {});

    // `velmora arguments` as a desktop's shortcut runs it, in the environment the program last started in.
    std::unique_ptr<QProcess> startCommand(const QStringList& arguments) const;

    // The events the program logged so far, in order: each record's event, "launch" for the launch line, and
    // for a message named in messageEvents the name given there.
    QStringList loggedEvents() const;
    // Waits until `event` was logged more than `seen` times; false when the program ended first, or at `ms`.
    bool waitForEvent(const QString& event, int seen = 0, int ms = waitCapMs);

    TempHome home;
    StandInBackend backend;
    StandInRecognizer recognizer;
    QProcess program;
    QString logFile;
    // Messages logged without an event of their own that a test waits for, by the event name it waits for.
    QMap<QString, QString> messageEvents;

private:
    bool m_signedIn = false;
    QMap<QString, QString> m_overrides;
};
