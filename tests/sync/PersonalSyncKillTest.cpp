#include "SyncTestSupport.h"

#include "base/Crypto.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "support/ChildProcess.h"
#include "sync/PersonalSyncChanges.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QThread>
#include <iostream>

using namespace Qt::Literals::StringLiterals;

namespace {

// A keychain in files of the temporary home, so a child process and this one share the personal key.
class FileKeychain final : public Keychain {
public:
    explicit FileKeychain(QString folder)
        : m_folder(std::move(folder)) {
        QDir().mkpath(m_folder);
        Keychain::setCurrent(this);
    }
    ~FileKeychain() override { Keychain::setCurrent(nullptr); }

    ReadResult read(const QString& service, const QString& account) override {
        QFile file(path(service, account));
        if (!file.open(QIODevice::ReadOnly)) {
            return {Status::NotFound, {}};
        }
        return {Status::Success, file.readAll()};
    }
    Status update(const QString& service, const QString& account, const QByteArray& data) override {
        if (!QFile::exists(path(service, account))) {
            return Status::NotFound;
        }
        return write(service, account, data);
    }
    Status add(const QString& service, const QString& account, const QByteArray& data,
               Accessibility) override {
        if (QFile::exists(path(service, account))) {
            return Status::Duplicate;
        }
        return write(service, account, data);
    }
    Status remove(const QString& service, const QString& account) override {
        return QFile::remove(path(service, account)) ? Status::Success : Status::NotFound;
    }

private:
    QString path(const QString& service, const QString& account) const {
        return m_folder + u'/' + Crypto::sha256Hex((service + u'|' + account).toUtf8());
    }
    Status write(const QString& service, const QString& account, const QByteArray& data) {
        QSaveFile file(path(service, account));
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
            return Status::Failure;
        }
        return Status::Success;
    }
    QString m_folder;
};

const QString killOwner = u"acct-1"_s;
const QString token = u"token-a"_s;

PersonalLocalOperation word(const QString& text, const QString& deviceId) {
    return {newId(),
            PersonalCategory::Words,
            PersonalStorage::entityID(PersonalCategory::Words, u"word\t"_s + text),
            u"set"_s,
            0,
            PersonalStorage::nextClock(0, killOwner),
            deviceId,
            {{u"text"_s, PersonalValue::string(text)}}};
}

QString keychainFolder() {
    return QDir::homePath() + u"/test-keychain"_s;
}

// Killed with SIGKILL at random moments while repository changes run, over and over; after each kill the
// files must open, and once the next change has run, the projection must match the records and every
// operation whose queueing finished must be held, exactly once.
TEST(RepositoryKillTest, ChangesSurviveSigkillAtRandomMoments) {
    if (isChildRun()) {
        GTEST_SKIP();
    }
    TempHome home;
    FileKeychain keychain(keychainFolder());
    PersonalStorage::setActiveOwner(killOwner);
    const PersonalSyncSession session = PersonalSync::openSession(killOwner, token);
    const QByteArray key = Crypto::sha256("sync key");
    PersonalSync::changeRepository(session, [](PersonalSyncState& s) { s.policy = {{u"words"_s, true}}; });

    QSet<QString> queued;
    QRandomGenerator random(20261216);
    for (int kill = 0; kill < 24; ++kill) {
        const auto child = startTestInChild(u"RepositoryKillChild.Mutates"_s,
                                            {{u"TEST_SYNC_KEY"_s, PersonalStorage::hex(key)}});
        ASSERT_TRUE(child->waitForReadyRead(20'000));
        QThread::msleep(random.bounded(5, 150));
        child->kill();
        child->waitForFinished();
        for (const QByteArray& line : child->readAll().split('\n')) {
            if (line.startsWith("queued ")) {
                queued.insert(QString::fromLatin1(line.mid(7).trimmed()));
            }
        }
        // A change after the kill folds what the killed one left in the inbox.
        const PersonalSyncState state = PersonalSync::changeRepository(session, {});
        auto rows = PersonalSealedFile::load<QList<PersonalLearningRow>>(u"learning-projection"_s, killOwner);
        ASSERT_TRUE(rows) << "after kill " << kill;
        auto expected = PersonalProjection::rows(state.records);
        const auto byEntity = [](const auto& a, const auto& b) {
            return a.entity < b.entity;
        };
        std::sort(rows->begin(), rows->end(), byEntity);
        std::sort(expected.begin(), expected.end(), byEntity);
        EXPECT_EQ(*rows, expected) << "after kill " << kill;
        QSet<QString> held;
        for (const auto& operation : state.dirty) {
            EXPECT_FALSE(held.contains(operation.id)) << "held twice";
            held.insert(operation.id);
        }
        for (const auto& operation : state.pending) {
            EXPECT_FALSE(held.contains(operation.id)) << "held twice";
            held.insert(operation.id);
        }
        for (const QString& id : std::as_const(queued)) {
            ASSERT_TRUE(held.contains(id)) << "lost " << id.toStdString() << " after kill " << kill;
            EXPECT_TRUE(state.hasApplied(id));
        }
    }
    EXPECT_GT(queued.size(), 24);
}

TEST(RepositoryKillChild, Mutates) {
    if (!isChildRun()) {
        GTEST_SKIP() << "run by RepositoryKillTest";
    }
    FileKeychain keychain(keychainFolder());
    const PersonalSyncSession session = *PersonalSync::loadSession();
    const QByteArray key = QByteArray::fromHex(qgetenv("TEST_SYNC_KEY"));
    std::cout << "ready" << std::endl;
    for (int i = 0;; ++i) {
        const PersonalLocalOperation operation = word(u"w%1"_s.arg(i % 50), session.deviceID);
        PersonalInbox::append(operation, killOwner);
        std::cout << "queued " << operation.id.toStdString() << std::endl;
        // Alternately a plain flush and a round's sealing, as a sync run would.
        PersonalSync::changeRepository(session, [&](PersonalSyncState& state) {
            if (i % 2 == 1) {
                PersonalSync::prepareRound(state, key, session.deviceID, killOwner);
            }
        });
    }
}

} // namespace
