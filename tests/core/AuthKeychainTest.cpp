#include "core/AuthKeychain.h"
#include "base/NotificationCenter.h"
#include "base/PersonalCryptoFailure.h"
#include "core/CurrentOwnerKey.h"
#include "platform/Defaults.h"
#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

const QString auth = QStringLiteral("app.velmora.auth");
const QString session = QStringLiteral("session");

// Accepts every write but reads back something else, as a keychain that drops or mangles values would.
class TamperingKeychain final : public Keychain {
public:
    TamperingKeychain() { Keychain::setCurrent(this); }
    ~TamperingKeychain() override { Keychain::setCurrent(nullptr); }

    ReadResult read(const QString& service, const QString& account) override {
        ReadResult result = inner.read(service, account);
        if (result.status == Status::Success) {
            if (readBack) {
                result.data = *readBack;
            } else {
                result = {Status::NotFound, {}};
            }
        }
        return result;
    }
    Status update(const QString& s, const QString& a, const QByteArray& d) override {
        return inner.update(s, a, d);
    }
    Status add(const QString& s, const QString& a, const QByteArray& d, Accessibility access) override {
        return inner.add(s, a, d, access);
    }
    Status remove(const QString& s, const QString& a) override { return inner.remove(s, a); }

    InMemoryKeychain inner;
    std::optional<QByteArray> readBack; // none: the item reads as missing
};

template <typename F>
std::optional<PersonalCrypto::Failure::Kind> failureOf(F&& f) {
    try {
        f();
    } catch (const PersonalCrypto::Failure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

} // namespace

TEST(AuthKeychain, QueryNamesTheAuthServiceItem) {
    const Keychain::Query q = AuthKeychain::query(QStringLiteral("speech_access"));
    EXPECT_EQ(q.service, auth);
    EXPECT_EQ(q.account, QStringLiteral("speech_access"));
}

TEST(AuthKeychain, StringReadsUtf8AndNothingElse) {
    InMemoryKeychain keychain;
    EXPECT_EQ(AuthKeychain::string(session), std::nullopt);
    keychain.add(auth, session, QByteArray("t\xc3\xb6ken"), Keychain::Accessibility::AfterFirstUnlock);
    EXPECT_EQ(AuthKeychain::string(session), QStringLiteral("töken"));
    keychain.add(auth, QStringLiteral("bad"), QByteArray("\xff\xfe"),
                 Keychain::Accessibility::AfterFirstUnlock);
    EXPECT_EQ(AuthKeychain::string(QStringLiteral("bad")), std::nullopt);
    // Another service's item of the same name is not ours.
    keychain.add(QStringLiteral("app.velmora.personalization"), QStringLiteral("other"), QByteArray("x"),
                 Keychain::Accessibility::AfterFirstUnlock);
    EXPECT_EQ(AuthKeychain::string(QStringLiteral("other")), std::nullopt);
    keychain.failWith(Keychain::Status::Unavailable);
    EXPECT_EQ(AuthKeychain::string(session), std::nullopt);
}

TEST(AuthKeychain, ReplaceDeletesThenAddsAndNeverReports) {
    InMemoryKeychain keychain;
    AuthKeychain::replace(session, std::nullopt); // missing item: nothing happens
    EXPECT_EQ(keychain.itemCount(), 0);
    AuthKeychain::replace(session, QStringLiteral("one"));
    AuthKeychain::replace(session, QStringLiteral("two"));
    EXPECT_EQ(AuthKeychain::string(session), QStringLiteral("two"));
    EXPECT_EQ(keychain.accessibility(auth, session), Keychain::Accessibility::AfterFirstUnlock);
    AuthKeychain::replace(session, std::nullopt);
    EXPECT_FALSE(keychain.contains(auth, session));
    keychain.failWith(Keychain::Status::Unavailable);
    AuthKeychain::replace(session, QStringLiteral("three")); // swallowed
}

TEST(AuthKeychain, SetAddsOrUpdatesInPlaceAndReadsBack) {
    InMemoryKeychain keychain;
    AuthKeychain::set(session, QStringLiteral("first"));
    EXPECT_EQ(AuthKeychain::string(session), QStringLiteral("first"));
    EXPECT_EQ(keychain.accessibility(auth, session), Keychain::Accessibility::AfterFirstUnlock);

    // An item an older version added with another accessibility keeps it across an update.
    keychain.add(auth, QStringLiteral("speech_access"), QByteArray("old"),
                 Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly);
    AuthKeychain::set(QStringLiteral("speech_access"), QStringLiteral("新"));
    EXPECT_EQ(AuthKeychain::string(QStringLiteral("speech_access")), QStringLiteral("新"));
    EXPECT_EQ(keychain.accessibility(auth, QStringLiteral("speech_access")),
              Keychain::Accessibility::AfterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(keychain.itemCount(), 2);
}

TEST(AuthKeychain, SetReportsEveryFailureAsStorage) {
    using Kind = PersonalCrypto::Failure::Kind;
    const auto setX = [] {
        AuthKeychain::set(session, QStringLiteral("x"));
    };
    {
        InMemoryKeychain keychain;
        for (auto status : {Keychain::Status::Unavailable, Keychain::Status::Failure}) {
            keychain.failWith(status);
            EXPECT_EQ(failureOf(setX), Kind::Storage);
        }
    }
    TamperingKeychain tampering;
    tampering.readBack = QByteArray("something else");
    EXPECT_EQ(failureOf(setX), Kind::Storage);
    tampering.readBack.reset(); // accepted, then gone
    EXPECT_EQ(failureOf(setX), Kind::Storage);
    tampering.readBack = QByteArray("x");
    EXPECT_EQ(failureOf(setX), std::nullopt);
}

TEST(CurrentOwnerKey, FollowsTheSessionAndTheStoredEmail) {
    struct Case {
        const char* name;
        bool signedIn;
        std::optional<QString> email;
        QString owner;
    };
    const Case cases[] = {
        {"signed out", false, QStringLiteral("a@b.c"), QStringLiteral("local")},
        {"signed out, no email", false, std::nullopt, QStringLiteral("local")},
        {"trimmed and lower-cased", true, QStringLiteral("  Ann.Lee@Example.COM\n"),
         QStringLiteral("ann.lee@example.com")},
        {"no email key", true, std::nullopt, QStringLiteral("local")},
        {"blank email is the empty owner", true, QStringLiteral(" \t\n"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        InMemoryKeychain keychain;
        if (c.signedIn) {
            AuthKeychain::set(session, QStringLiteral("token"));
        }
        if (c.email) {
            Defaults::standard().set(QStringLiteral("email"), *c.email);
        }
        EXPECT_EQ(currentOwnerKey(), c.owner);
    }
}

TEST(CurrentOwnerKey, IsReadAfreshOnEveryCall) {
    TempHome home;
    InMemoryKeychain keychain;
    Defaults::standard().set(QStringLiteral("email"), QStringLiteral("Ann@Example.com"));
    EXPECT_EQ(currentOwnerKey(), QStringLiteral("local"));
    AuthKeychain::set(session, QStringLiteral("token"));
    EXPECT_EQ(currentOwnerKey(), QStringLiteral("ann@example.com"));
    AuthKeychain::replace(session, std::nullopt);
    EXPECT_EQ(currentOwnerKey(), QStringLiteral("local"));
    // A keychain that cannot be read counts as signed out.
    AuthKeychain::set(session, QStringLiteral("token"));
    keychain.failWith(Keychain::Status::Unavailable);
    EXPECT_EQ(currentOwnerKey(), QStringLiteral("local"));
}

// The application's copy of the session: read once off the main thread, kept current by the writes, and
// untouched by a keyring that locks later, which is no change of account. In a child process, since the copy
// stays on for the rest of the process.
TEST(SessionInMemory, ReadOnceAndKeptByTheWrites) {
    if (!isChildRun()) {
        const ChildRun run = runTestInChild(QStringLiteral("SessionInMemory.ReadOnceAndKeptByTheWrites"));
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    TempHome home;
    InMemoryKeychain keychain;
    keychain.add(auth, session, "token-1", Keychain::Accessibility::AfterFirstUnlock);
    Defaults::standard().set(QStringLiteral("email"), QStringLiteral("User@Example.com"));
    AuthKeychain::keepSessionInMemory();
    std::thread(AuthKeychain::loadSession).join();
    EXPECT_EQ(AuthKeychain::string(session), QStringLiteral("token-1"));
    EXPECT_FALSE(AuthKeychain::sessionUnavailable());

    // The keyring locks: the owner stays the signed-in user.
    keychain.failWith(Keychain::Status::Unavailable);
    EXPECT_EQ(AuthKeychain::string(session), QStringLiteral("token-1"));
    EXPECT_EQ(currentOwnerKey(), QStringLiteral("user@example.com"));

    // A write the keychain refused leaves the session unknown, never the value that was not stored.
    AuthKeychain::replace(session, QStringLiteral("token-2"));
    EXPECT_EQ(AuthKeychain::string(session), std::nullopt);
    EXPECT_TRUE(AuthKeychain::sessionUnavailable());
    keychain.failWith(std::nullopt);
    AuthKeychain::replace(session, QStringLiteral("token-3"));
    EXPECT_EQ(AuthKeychain::string(session), QStringLiteral("token-3"));
    AuthKeychain::set(session, QStringLiteral("token-4"));
    EXPECT_EQ(AuthKeychain::string(session), QStringLiteral("token-4"));
    AuthKeychain::replace(session, std::nullopt);
    EXPECT_EQ(AuthKeychain::string(session), std::nullopt);
    EXPECT_FALSE(AuthKeychain::sessionUnavailable());
    EXPECT_EQ(currentOwnerKey(), QStringLiteral("local"));
}

// A keyring that could not give the session at start (locked, or not answering within the keychain's time) is
// read again when the user acts, or at the 30 s check; each way in a process of its own.
TEST(SessionInMemory, ASessionUnreadableAtStartIsReadAgainLater) {
    const QString readAgain = QStringLiteral("VELMORA_TEST_READ_AGAIN");
    if (!isChildRun()) {
        for (const QString& way : {QStringLiteral("the user acts"), QStringLiteral("the 30 s check")}) {
            const ChildRun run =
                runTestInChild(QStringLiteral("SessionInMemory.ASessionUnreadableAtStartIsReadAgainLater"),
                               {{readAgain, way}});
            EXPECT_EQ(run.exitCode, 0) << way.toStdString() << "\n" << run.output.toStdString();
        }
        return;
    }
    TempHome home;
    InMemoryKeychain keychain;
    keychain.add(auth, session, "token-1", Keychain::Accessibility::AfterFirstUnlock);
    keychain.failWith(Keychain::Status::Unavailable);
    AuthKeychain::keepSessionInMemory();
    std::thread(AuthKeychain::loadSession).join();
    // Unknown is not signed out: the main thread gets no session, and can tell why, without waiting.
    EXPECT_EQ(AuthKeychain::string(session), std::nullopt);
    EXPECT_TRUE(AuthKeychain::sessionUnavailable());

    // Answering later, the session is read again, and announced as a sign-in is.
    QStringList posted;
    for (const QString& name : {Notifications::sessionChanged, Notifications::historyAccountChanged}) {
        NotificationCenter::instance().observe(name, &NotificationCenter::instance(),
                                               [&posted, name](const QVariantMap&) { posted << name; });
    }
    keychain.failWith(std::nullopt);
    if (qEnvironmentVariable(readAgain.toLatin1().constData()) == QStringLiteral("the 30 s check")) {
        AuthKeychain::readAgainIfUnavailable();
    } else {
        AuthKeychain::askAgain();
    }
    EXPECT_TRUE(waitUntil([] { return AuthKeychain::string(session) == QStringLiteral("token-1"); }));
    EXPECT_TRUE(waitUntil([&] { return posted.size() == 2; }));
    EXPECT_FALSE(AuthKeychain::sessionUnavailable());
}
