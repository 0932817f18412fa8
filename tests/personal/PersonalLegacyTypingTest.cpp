/*
 * Checks the takeover of old typing data from Defaults by a signed-in account. claimIfRequested
 * acts when the keychain holds a request naming the active account: it copies valid values into
 * sealed files in the local folder, records a claim there with the operations made from them,
 * appends those to the account's inbox, then marks the claim complete and clears the request. The
 * claim is recorded before the appends, so an interrupted run can resume. The fixture class sets
 * the active owner and the request in its constructor, so tests start with a claim waiting.
 */
#include "LearningStoreFixture.h"

#include "personal/PersonalInbox.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalLegacyTyping.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"

#include <QFile>
#include <QFileInfo>

namespace {

namespace Legacy = PersonalLegacyTyping;

const QString account = QStringLiteral("someone@example.com");
const QString local = QStringLiteral("local");

// Defaults must hold the JSON as a byte array; a QString under the same key is ignored by the
// import.
QByteArray json(const char* text) {
    return QByteArray(text);
}

class PersonalLegacyTypingTest : public LearningStoreFixture {
public:
    PersonalLegacyTypingTest() {
        PersonalStorage::setActiveOwner(account);
        PersonalKeychain::set(Legacy::claimRequestItem, account);
    }

    Defaults& defaults() const { return Defaults::standard(); }

    QList<PersonalLocalOperation> inbox() const {
        QList<PersonalLocalOperation> operations;
        for (const auto& [location, operation] : PersonalInbox::read(account)) {
            operations.append(operation);
        }
        return operations;
    }
    // The record lives in the local folder rather than the account's, so accounts on the same
    // device see the same claim.
    std::optional<Legacy::Claim> claimRecord() const {
        return PersonalSealedFile::load<Legacy::Claim>(Legacy::claimFileName, local);
    }
    bool copied(const QString& name) const {
        return QFileInfo::exists(folder(local) + u'/' + PersonalSealedFile::fileName(name));
    }
    bool requestPending() const { return PersonalKeychain::string(Legacy::claimRequestItem) == account; }

    // The fallback text keeps a missing or non-string field distinguishable from one that is
    // present but empty.
    static QString field(const PersonalLocalOperation& op, const char* name) {
        return op.fields.value(QString::fromUtf8(name)).stringValue().value_or(QStringLiteral("<none>"));
    }
    // Gives -1 when the count is missing or not a number, which no imported count can equal.
    static qint64 countOf(const PersonalLocalOperation& op) {
        return op.fields.value(QStringLiteral("count")).numberValue().value_or(-1);
    }
};

TEST_F(PersonalLegacyTypingTest, WithoutLegacyDataAClaimStillCompletes) {
    Legacy::claimIfRequested(defaults());
    ASSERT_TRUE(claimRecord());
    // An empty list of operations still ends in a complete claim, so the request does not stay
    // open when there is nothing to import.
    EXPECT_EQ(*claimRecord(), (Legacy::Claim{account, {}, true}));
    EXPECT_EQ(PersonalKeychain::string(Legacy::claimedOwnerItem), account);
    EXPECT_EQ(PersonalKeychain::string(Legacy::claimRequestItem), QString());
    EXPECT_TRUE(inbox().isEmpty());
}

TEST_F(PersonalLegacyTypingTest, ImportsValidValuesOnceAndIgnoresTheRest) {
    // One value of the wrong type, the string "2", rejects the entire map, including the good
    // entry for "a".
    defaults().set(Legacy::learnedWordsKey,
                   QVariantMap{{QStringLiteral("a"), 1}, {QStringLiteral("b"), QStringLiteral("2")}});
    defaults().set(Legacy::englishHabitsKey, QStringLiteral("not data"));
    defaults().set(Legacy::pinyinAssociationsKey, json(R"({})"));
    Legacy::importLegacy(defaults());
    EXPECT_FALSE(copied(Legacy::learnedWordsKey));
    EXPECT_FALSE(copied(Legacy::englishHabitsKey));
    EXPECT_TRUE(copied(Legacy::pinyinAssociationsKey));

    // The words were not copied the first time, so a corrected value is still accepted. The
    // associations were, so their new value is ignored: the first valid copy stays.
    defaults().set(Legacy::learnedWordsKey, QVariantMap{{QStringLiteral("a"), 1}});
    defaults().set(Legacy::pinyinAssociationsKey, json(R"({"x\ty":{"count":1}})"));
    Legacy::importLegacy(defaults());
    using Counts = QMap<QString, qint64>;
    EXPECT_EQ(PersonalSealedFile::load<Counts>(Legacy::learnedWordsKey, local),
              (Counts{{QStringLiteral("a"), 1}}));
    EXPECT_EQ(PersonalSealedFile::load<QByteArray>(Legacy::pinyinAssociationsKey, local), json(R"({})"));
}

TEST_F(PersonalLegacyTypingTest, TurnsLearnedWordsIntoCorrectionCounters) {
    // "Café" with a decomposed accent: the key is its composed, lower-case form.
    const QString word = QStringLiteral("Cafe\u0301");
    const QString key = QStringLiteral("caf\u00e9");
    defaults().set(Legacy::learnedWordsKey, QVariantMap{{word, 3}, {QStringLiteral("never"), 0}});
    // The existing row decides the operation's generation of 2 and its starting count. Only this
    // device's counter is continued, giving 4 + 3 = 7; the 9 of the other device plays no part.
    writeProjection({row(key + u'\t' + key, {}, PersonalCategory::Corrections, 2, false,
                         {{PersonalStorage::deviceID(), 4}, {QStringLiteral("other"), 9}})},
                    account);

    Legacy::claimIfRequested(defaults());
    const auto ops = inbox();
    // The word with a count of 0 yields no operation.
    ASSERT_EQ(ops.size(), 1);
    const PersonalLocalOperation& op = ops.first();
    EXPECT_EQ(op.category, PersonalCategory::Corrections);
    EXPECT_EQ(op.entity, PersonalStorage::entityID(PersonalCategory::Corrections, key + u'\t' + key));
    EXPECT_EQ(op.kind, QStringLiteral("counter"));
    EXPECT_EQ(op.generation, 2);
    EXPECT_EQ(op.deviceId, PersonalStorage::deviceID());
    EXPECT_EQ(field(op, "wrong"), key);
    EXPECT_EQ(field(op, "right"), key);
    EXPECT_EQ(op.fields.value(QStringLiteral("rejected")), PersonalValue::boolean(true));
    EXPECT_EQ(countOf(op), 7);
    EXPECT_EQ(op.fields.value(QStringLiteral("updated")), PersonalValue::number(clock.nowMs()));
    EXPECT_GT(op.clock, 0);
}

TEST_F(PersonalLegacyTypingTest, TakesEnglishWordsAndPairsThatCarryACount) {
    // Inside the raw string, \t is a JSON escape that becomes a tab when parsed. A word needs a
    // numeric count above zero, so "none", "zero" and "odd" are skipped; a pair also needs exactly
    // one tab, which rules out "notab" and the key with three parts.
    defaults().set(Legacy::englishHabitsKey, json(R"({
        "words": {"Hello": {"count": 2, "text": "hello"}, "none": {}, "zero": {"count": 0}, "odd": {"count": "3"}},
        "pairs": {"good\tmorning": {"count": 1}, "notab": {"count": 1}, "a\tb\tc": {"count": 1}}
    })"));
    defaults().set(Legacy::pinyinAssociationsKey,
                   json(R"({"ni\thao": {"count": 4, "text": "好"}, "bad": {"count": 1}})"));

    Legacy::claimIfRequested(defaults());
    const auto ops = inbox();
    ASSERT_EQ(ops.size(), 3);
    QMap<QString, PersonalLocalOperation> byText;
    for (const PersonalLocalOperation& op : ops) {
        // The three expected texts differ, so no operation overwrites another in this map.
        byText.insert(field(op, "text"), op);
    }
    const PersonalLocalOperation hello = byText.value(QStringLiteral("hello"));
    EXPECT_EQ(hello.category, PersonalCategory::Frequency);
    // The entity keeps the key's spelling, "Hello", while the text field comes from the entry,
    // "hello". The empty middle part matches the empty input field.
    EXPECT_EQ(hello.entity,
              PersonalStorage::entityID(PersonalCategory::Frequency, QStringLiteral("en\t\tHello")));
    EXPECT_EQ(field(hello, "input"), QString());
    EXPECT_EQ(field(hello, "language"), QStringLiteral("en"));
    EXPECT_EQ(countOf(hello), 2);

    // This pair has no text of its own, so the part after the tab is used instead.
    const PersonalLocalOperation morning = byText.value(QStringLiteral("morning"));
    EXPECT_EQ(morning.category, PersonalCategory::Associations);
    EXPECT_EQ(morning.entity,
              PersonalStorage::entityID(PersonalCategory::Associations, QStringLiteral("en\tgood\tmorning")));
    EXPECT_EQ(field(morning, "previous"), QStringLiteral("good"));

    const PersonalLocalOperation hao = byText.value(QStringLiteral("好"));
    // Here the entry does have a text, and it replaces "hao" both in the entity and in the text
    // field.
    EXPECT_EQ(hao.entity,
              PersonalStorage::entityID(PersonalCategory::Associations, QStringLiteral("zh\tni\t好")));
    EXPECT_EQ(field(hao, "language"), QStringLiteral("zh"));
    EXPECT_EQ(countOf(hao), 4);
}

TEST_F(PersonalLegacyTypingTest, SkipsEntitiesWhoseRowIsDeleted) {
    defaults().set(Legacy::learnedWordsKey,
                   QVariantMap{{QStringLiteral("gone"), 2}, {QStringLiteral("kept"), 1}});
    // The deleted row must use the doubled key, word, tab, word, because that is the entity a
    // learned word turns into.
    writeProjection({row(QStringLiteral("gone\tgone"), {}, PersonalCategory::Corrections, 0, true)}, account);
    Legacy::claimIfRequested(defaults());
    const auto ops = inbox();
    ASSERT_EQ(ops.size(), 1);
    EXPECT_EQ(field(ops.first(), "wrong"), QStringLiteral("kept"));
}

TEST_F(PersonalLegacyTypingTest, DataClaimedByAnotherOwnerStaysWithIt) {
    defaults().set(Legacy::learnedWordsKey, QVariantMap{{QStringLiteral("w"), 1}});
    // The earlier claim is not even complete, yet it already reserves the data for its owner. The
    // other account's request is left pending and nothing reaches its inbox.
    PersonalSealedFile::save(Legacy::Claim{QStringLiteral("first@example.com"), {}, false},
                             Legacy::claimFileName, local);
    Legacy::claimIfRequested(defaults());
    EXPECT_TRUE(inbox().isEmpty());
    EXPECT_TRUE(requestPending());
    EXPECT_EQ(claimRecord()->owner, QStringLiteral("first@example.com"));
}

TEST_F(PersonalLegacyTypingTest, AnInterruptedClaimResumesWithTheSameOperations) {
    defaults().set(Legacy::learnedWordsKey, QVariantMap{{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}});
    // A file where the inbox folder belongs makes every append fail.
    QFile blocker(inboxFolder(account));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Legacy::claimIfRequested(defaults());
    const auto recorded = claimRecord();
    ASSERT_TRUE(recorded);
    // The operations were saved before the first append failed, and the request stays so that a
    // later call can carry on.
    EXPECT_FALSE(recorded->complete);
    EXPECT_EQ(recorded->operations.size(), 2);
    EXPECT_TRUE(requestPending());

    QFile::remove(inboxFolder(account));
    defaults().set(Legacy::learnedWordsKey, QVariantMap{{QStringLiteral("c"), 5}}); // not taken over any more
    Legacy::claimIfRequested(defaults());
    auto ops = inbox();
    // The inbox is not relied on for order, so the operations are sorted by clock, the order in
    // which the claim recorded them. Comparing whole operations shows that ids and clocks were
    // reused, not made anew.
    std::sort(ops.begin(), ops.end(), [](const auto& a, const auto& b) { return a.clock < b.clock; });
    EXPECT_EQ(ops, recorded->operations);
    EXPECT_TRUE(claimRecord()->complete);
    EXPECT_FALSE(requestPending());

    // Finished: asking again only confirms the owner.
    PersonalKeychain::set(Legacy::claimRequestItem, account);
    Legacy::claimIfRequested(defaults());
    // Still two operations: a complete claim appends nothing again, but the repeated request is
    // cleared.
    EXPECT_EQ(inbox().size(), 2);
    EXPECT_FALSE(requestPending());
}

TEST_F(PersonalLegacyTypingTest, NothingIsClaimedWithoutARequestForTheActiveAccount) {
    defaults().set(Legacy::learnedWordsKey, QVariantMap{{QStringLiteral("w"), 1}});
    struct Case {
        const char* name;
        std::function<void()> setUp;
    };
    // In the first case the request names the local owner itself, so what is tested is a missing
    // account and not just a mismatch of names.
    for (const Case& c : {Case{"local owner",
                               [] {
                                   PersonalStorage::setActiveOwner(std::nullopt);
                                   PersonalKeychain::set(Legacy::claimRequestItem, local);
                               }},
                          Case{"no request",
                               [] {
                                   PersonalKeychain::set(Legacy::claimRequestItem, std::nullopt);
                               }},
                          Case{"request for another owner", [] {
                                   PersonalKeychain::set(Legacy::claimRequestItem,
                                                         QStringLiteral("x@example.com"));
                               }}}) {
        SCOPED_TRACE(c.name);
        // Restores the account before each setup, because the first case signs it out.
        PersonalStorage::setActiveOwner(account);
        c.setUp();
        Legacy::claimIfRequested(defaults());
        EXPECT_FALSE(claimRecord());
    }
    PersonalStorage::setActiveOwner(account);
    PersonalKeychain::set(Legacy::claimRequestItem, account);
    // Removes any copy an earlier case may have left, so that the checks below reflect only the
    // call made as an extension. Owner and request are valid again, which leaves the extension as
    // the sole reason to do nothing.
    QFile::remove(folder(local) + u'/' + PersonalSealedFile::fileName(Legacy::learnedWordsKey));
    runAsExtension();
    Legacy::claimIfRequested(defaults());
    EXPECT_FALSE(copied(Legacy::learnedWordsKey));
    EXPECT_FALSE(copied(Legacy::claimFileName));
    EXPECT_TRUE(requestPending());
}

} // namespace
