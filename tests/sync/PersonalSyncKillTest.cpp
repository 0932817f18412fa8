#include "SyncTestSupport.h"

#include "base/Crypto.h"
#include "base/Json.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "support/ChildProcess.h"
#include "sync/AccountPersonalization.h"
#include "sync/PersonalSyncChanges.h"

#include <QDeadlineTimer>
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

// Reads the child's output until a line starts with `marker`, so that each kill lands after at least one
// finished step however loaded the machine is; what was read is returned for the caller to parse.
QByteArray readPastFirst(QProcess& child, const QByteArray& marker) {
    QByteArray seen;
    QDeadlineTimer deadline(30'000);
    while (!seen.startsWith(marker) && !seen.contains(QByteArray('\n' + marker)) && !deadline.hasExpired()) {
        if (!child.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) {
            break;
        }
        seen += child.readAll();
    }
    return seen;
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
        QByteArray output = readPastFirst(*child, "queued ");
        ASSERT_TRUE(output.contains("queued ")) << "the child made no change";
        QThread::msleep(random.bounded(5, 150));
        child->kill();
        child->waitForFinished();
        output += child->readAll();
        for (const QByteArray& line : output.split('\n')) {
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
    EXPECT_GE(queued.size(), 24);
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

using Word = DictionaryStore::Word;

// The user's word list as the records hold it, in no particular order.
QList<Word> liveWords(const PersonalSyncState& state) {
    QList<Word> words;
    for (const PersonalRecord& record : state.records) {
        const PersonalValues values = record.values();
        if (record.category != PersonalCategory::Words || record.deleted ||
            values.value(u"type"_s).stringValue() != u"word"_s) {
            continue;
        }
        words.append({QUuid(values.value(u"id"_s).stringValue().value_or(QString())),
                      values.value(u"text"_s).stringValue().value_or(QString()),
                      values.value(u"auto"_s).boolValue().value_or(false),
                      Json::referenceSecondsFromMs(values.value(u"added"_s).numberValue().value_or(0))});
    }
    return words;
}

QSet<QString> textsOf(const QList<Word>& words) {
    QSet<QString> texts;
    for (const Word& word : words) {
        texts.insert(word.text);
    }
    return texts;
}

QSet<QString> textsOfLine(const QByteArray& line) {
    QSet<QString> texts;
    for (const QByteArray& text : line.split(',')) {
        if (!text.isEmpty()) {
            texts.insert(QString::fromUtf8(text));
        }
    }
    return texts;
}

PersonalSyncState foldWaitingEdits() {
    return PersonalSync::withRepository(killOwner, [] { return PersonalSync::mutateRepository(killOwner); });
}

// A dictionary page's edits (additions, renames, changes of letter case) recorded while the process is
// killed at random moments: in the middle of an edit's inbox files, before their fold, in the fold. Once
// the next change has folded what was left, the words are those of the last edit that finished, or of the
// one in flight; a rename cut short may leave the new word beside the old one, never neither of them.
TEST(DictionaryEditKillTest, NoWordIsLostWhereverTheProcessDies) {
    if (isChildRun()) {
        GTEST_SKIP();
    }
    TempHome home;
    FileKeychain keychain(keychainFolder());
    PersonalStorage::setActiveOwner(killOwner);
    QSet<QString> words;
    QRandomGenerator random(20261217);
    int edits = 0;
    for (int kill = 0; kill < 30; ++kill) {
        const auto child =
            startTestInChild(u"DictionaryEditKillChild.Edits"_s, {{u"TEST_ROUND"_s, QString::number(kill)}});
        QByteArray output = readPastFirst(*child, "done ");
        ASSERT_TRUE(output.contains("done ")) << "the child finished no edit";
        QThread::msleep(random.bounded(5, 200));
        child->kill();
        child->waitForFinished();
        output += child->readAll();
        QSet<QString> finished = words;
        std::optional<QSet<QString>> inFlight;
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("next ")) {
                inFlight = textsOfLine(line.mid(5));
            } else if (line.startsWith("done ")) {
                finished = textsOfLine(line.mid(5));
                inFlight.reset();
                ++edits;
            }
        }
        words = textsOf(liveWords(foldWaitingEdits()));
        if (inFlight) {
            const QSet<QString> both = finished + *inFlight;
            EXPECT_TRUE(words == finished || words == *inFlight || words == both)
                << "after kill " << kill << ": "
                << QStringList(words.cbegin(), words.cend()).join(u',').toStdString();
        } else {
            EXPECT_EQ(words, finished) << "after kill " << kill;
        }
    }
    EXPECT_GE(edits, 30);
}

TEST(DictionaryEditKillChild, Edits) {
    if (!isChildRun()) {
        GTEST_SKIP() << "run by DictionaryEditKillTest";
    }
    FileKeychain keychain(keychainFolder());
    const QString round = qEnvironmentVariable("TEST_ROUND");
    QList<Word> words = liveWords(foldWaitingEdits());
    const auto line = [](const char* label, const QList<Word>& list) {
        std::cout << label << ' ' << QStringList(textsOf(list).values()).join(u',').toStdString()
                  << std::endl;
    };
    std::cout << "ready" << std::endl;
    for (int i = 0;; ++i) {
        QList<Word> next = words;
        if (i % 3 == 0 || next.isEmpty()) {
            next.append({QUuid::createUuid(), u"k%1w%2"_s.arg(round).arg(i), false,
                         Json::referenceSecondsFromMs(1'767'225'600'000 + i)});
        } else if (i % 3 == 1) {
            next.last().text = u"k%1r%2"_s.arg(round).arg(i); // another record
        } else {
            next.last().text = next.last().text.toUpper(); // the same record, through a reset
        }
        line("next", next);
        AccountPersonalization::commitDictionaryChange(next, words, killOwner);
        words = next;
        line("done", words);
        if (i % 2 == 1) {
            foldWaitingEdits(); // as the projection queue does after an edit, though not always in time
        }
    }
}

} // namespace
