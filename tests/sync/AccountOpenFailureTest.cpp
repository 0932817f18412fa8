#include "PersonalizationFixture.h"

#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalStorage.h"
#include "support/WaitForTask.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>
#include <future>
#include <mutex>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

// An account whose data cannot be opened, or whose keychain does not answer while it would be opened: the
// binding's note and the dictionary say so, whichever step met the failure and whatever arrived first.
namespace {

const QString failure = u"Personal data could not be opened. Existing data was preserved."_s;

// Reads of the listed items go unanswered, as from a keyring that takes too long on a loaded machine.
class UnansweringKeychain final : public Keychain {
public:
    explicit UnansweringKeychain(Keychain& inner)
        : m_inner(inner) {
        Keychain::setCurrent(this);
    }
    ~UnansweringKeychain() override { Keychain::setCurrent(&m_inner); }

    void silence(const QSet<QString>& items) {
        std::lock_guard lock(m_lock);
        m_silent = items;
    }
    ReadResult read(const QString& service, const QString& account) override {
        {
            std::lock_guard lock(m_lock);
            if (m_silent.contains(account)) {
                return {Status::Unavailable, {}};
            }
        }
        return m_inner.read(service, account);
    }
    Status update(const QString& service, const QString& account, const QByteArray& data) override {
        return m_inner.update(service, account, data);
    }
    Status add(const QString& service, const QString& account, const QByteArray& data,
               Accessibility accessibility) override {
        return m_inner.add(service, account, data, accessibility);
    }
    Status remove(const QString& service, const QString& account) override {
        return m_inner.remove(service, account);
    }

private:
    Keychain& m_inner;
    std::mutex m_lock;
    QSet<QString> m_silent;
};

class AccountOpenFailure : public PersonalizationTest {
protected:
    AccountOpenFailure() {
        // The resume after an opening asks for the keys; an account without cloud sync answers this way.
        backend.on("POST", u"v1/sync/keys"_s,
                   Reply::json(QJsonObject{{u"personalizationKey"_s, QString(64, u'a')},
                                           {u"historyKey"_s, QString(64, u'b')},
                                           {u"enabled"_s, false}}));
    }

    // A fresh binding and dictionary, as at a start; the binding's first account change is queued.
    void restart() {
        binding.reset();
        dictionary = std::make_unique<DictionaryStore>();
        binding = std::make_unique<AccountPersonalization>(
            *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, nullptr});
    }

    // What the account's pages show once it settled: the note, and the dictionary's failure, not "Loading".
    void expectFailureSaid() {
        settle();
        dictionary->io().drain();
        QCoreApplication::processEvents();
        EXPECT_FALSE(binding->loaded());
        EXPECT_EQ(binding->message(), failure);
        EXPECT_FALSE(dictionary->isLoading());
        EXPECT_EQ(dictionary->loadingError(), failure);
    }
};

TEST_F(AccountOpenFailure, AKeychainThatDoesNotAnswerIsSaidAndTheNextCheckOpensTheAccount) {
    signIn();
    UnansweringKeychain keys(keychain);
    const struct {
        const char* name;
        QSet<QString> items;
        bool whileOpening;
    } cases[] = {
        {"the session, at the start's account change", {u"session"_s}, false},
        {"the device's revocation", {u"personal-sync-revoked"_s}, false},
        {"the binding token", {u"personal-binding-token"_s}, false},
        {"the session, while the account's data opens", {u"session"_s}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (c.whileOpening) {
            binding->accountChanged();
            ASSERT_TRUE(binding->openingAccount());
        }
        keys.silence(c.items);
        expectFailureSaid();

        // A click on "Dictionary & settings" meanwhile keeps the failure: the user is signed in.
        waitForTask(binding->setCloudSync(true));
        EXPECT_EQ(binding->message(), failure);

        keys.silence({});
        clock.advance(AccountPersonalization::checkIntervalMs);
        ASSERT_TRUE(waitUntil([&] { return binding->loaded() && binding->owner() == owner; }));
        ASSERT_TRUE(waitUntil([&] { return !dictionary->isLoading(); }));
        EXPECT_TRUE(dictionary->loadingError().isEmpty());
        EXPECT_NE(binding->message(), failure);
    }
}

TEST_F(AccountOpenFailure, DataThatCannotBeOpenedIsSaidWhicheverReachesTheDictionaryFirst) {
    signIn();
    // A file stands where the account's folder belongs, which fails for root too.
    const QString folder =
        Paths::appSupport() + u"/accounts/"_s + PersonalStorage::ownerHash(owner) + u"/personalization"_s;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).absolutePath()));
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));

    // The opening fails before the switch's (empty, still loading) projection reaches the dictionary: the
    // dictionary's queue is held until the failure was said.
    {
        SCOPED_TRACE("the failure first");
        restart();
        std::promise<void> release;
        dictionary->io().async([held = release.get_future().share()] { held.wait(); });
        bool finished = false;
        QObject::connect(binding.get(), &AccountPersonalization::openingFinished, [&] { finished = true; });
        ASSERT_TRUE(waitUntil([&] { return finished; }));
        release.set_value();
        expectFailureSaid();
    }

    // The projection reaches the dictionary while the opening waits for the learning lock, which another
    // thread holds.
    {
        SCOPED_TRACE("the projection first");
        restart();
        std::promise<void> locked;
        std::promise<void> release;
        std::thread holder([&, held = release.get_future()] {
            PersonalStorage::runWithLearningLock(u"another-owner"_s, [&] {
                locked.set_value();
                held.wait();
            });
        });
        locked.get_future().wait();
        bool projected = false;
        QObject::connect(binding.get(), &AccountPersonalization::projectionApplied,
                         [&] { projected = true; });
        // Not waitUntil: it drains the binding's queue, where the opening waits for the lock.
        QElapsedTimer waited;
        waited.start();
        while (!projected && waited.elapsed() < 30'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        ASSERT_TRUE(projected);
        ASSERT_TRUE(binding->openingAccount());
        dictionary->io().drain();
        QCoreApplication::processEvents();
        EXPECT_TRUE(dictionary->isLoading());
        release.set_value();
        holder.join();
        expectFailureSaid();
    }

    // Signed in, a click on "Dictionary & settings" says what is wrong, not to sign in.
    waitForTask(binding->setCloudSync(true));
    EXPECT_EQ(binding->message(), failure);
}

} // namespace
