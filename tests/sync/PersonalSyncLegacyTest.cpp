#include "SyncTestSupport.h"

#include "personal/PersonalStorage.h"
#include "sync/PersonalSyncRun.h"

#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;

namespace {

// Builds a pending entry whose entity is derived from its own text, as the migration demands. The
// keys of extra are inserted last and replace the defaults, so a state of "imported" gives an
// entry that is no longer pending, and another entity breaks the match with the text.
QJsonObject entry(const QString& text, const QJsonObject& extra = {}) {
    QJsonObject object{{u"state"_s, u"pending"_s},
                       {u"text"_s, text},
                       {u"entity"_s, PersonalStorage::entityID(PersonalCategory::Words, u"word\t"_s + text)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        object.insert(it.key(), it.value());
    }
    return object;
}

class LegacyTest : public SyncFixture {
public:
    LegacyTest() {
        change([](PersonalSyncState& s) { s.policy = {{u"words"_s, true}}; });
    }
    void migrate() { PersonalSync::migrateLegacyDictionary(session, key); }
    QList<QList<QByteArray>> exchange() const {
        QList<QList<QByteArray>> calls;
        for (const auto& request : requests()) {
            calls.append({request.method, request.path.toUtf8(), request.query.toUtf8()});
        }
        return calls;
    }
};

TEST_F(LegacyTest, TwoHundredEntriesGoInBatchesOfEightyEachFollowedByAPull) {
    StandInPersonalization::LegacyPage page;
    for (int i = 0; i < 200; ++i) {
        page.entries.append(entry(u"word%1"_s.arg(i)));
    }
    // Neither of these two is imported, as one has no state and the other is not pending. Of the
    // 202 entries 200 remain, which go out as 80, 80 and 40.
    page.entries.append(QJsonObject{});
    page.entries.append(entry(u"done"_s, {{u"state"_s, u"imported"_s}}));
    server.setLegacyPages({{QString(), page}});
    // A cursor is stored beforehand to show that the migration does not use it: the pulls below
    // send none, and none is left in the state afterwards.
    change([](PersonalSyncState& s) { s.cursor = u"5"_s; });
    migrate();

    const auto imports = server.legacyImports();
    ASSERT_EQ(imports.size(), 3);
    EXPECT_EQ(imports.at(0).size(), 80);
    EXPECT_EQ(imports.at(1).size(), 80);
    EXPECT_EQ(imports.at(2).size(), 40);
    const auto calls = requests();
    QStringList paths;
    for (const auto& request : calls) {
        // Leaves out the first two sections, so that v1/personalization/sync becomes sync.
        paths.append(request.path.section(u'/', 2));
        if (request.path == u"v1/personalization/sync") {
            const QJsonObject body = request.json();
            EXPECT_TRUE(body.value(u"operations"_s).toArray().isEmpty());
            EXPECT_FALSE(body.contains(u"cursor"_s));
        }
    }
    // One page is fetched, then each of the three batches is an import with its own pull, which
    // makes seven requests.
    EXPECT_EQ(paths, (QStringList{u"legacy-dictionary"_s, u"legacy-dictionary/import"_s, u"sync"_s,
                                  u"legacy-dictionary/import"_s, u"sync"_s, u"legacy-dictionary/import"_s,
                                  u"sync"_s}));
    const PersonalSyncState after = state();
    ASSERT_TRUE(after.legacyMigration);
    EXPECT_TRUE(after.legacyMigration->operations.isEmpty());
    EXPECT_FALSE(after.legacyMigration->complete) << "a last page without \"complete\" is not complete";
    EXPECT_FALSE(after.cursor) << "the next run pulls from the start";

    // The second call finds a stored migration with no operations left and sends nothing, even
    // though complete is still false.
    clearRequests();
    migrate();
    EXPECT_TRUE(requests().isEmpty()) << "later calls finish at once";
}

TEST_F(LegacyTest, EntriesBecomeSealedWordOperations) {
    StandInPersonalization::LegacyPage page;
    // Odd values are normalised, not refused: an updated of 1700.75 is cut to 1700, and the string
    // "yes" in place of a boolean auto is read as false. The order of the entries is kept, so
    // "gone" becomes operation 0 and "kept" operation 1.
    page.entries = {entry(u"gone"_s, {{u"deleted"_s, true}, {u"auto"_s, true}, {u"updated"_s, 1700.75}}),
                    entry(u"kept"_s, {{u"updated"_s, 1e300}, {u"auto"_s, u"yes"_s}})};
    // With complete set, the operations stay in the state instead of being imported by this call,
    // which lets the test open them below.
    page.complete = true;
    server.setLegacyPages({{QString(), page}});
    migrate();
    const PersonalSyncState after = state();
    ASSERT_TRUE(after.legacyMigration);
    ASSERT_EQ(after.legacyMigration->operations.size(), 2);
    const auto& gone = after.legacyMigration->operations.at(0);
    const auto& kept = after.legacyMigration->operations.at(1);
    EXPECT_EQ(gone.kind, u"delete"_s);
    EXPECT_EQ(kept.kind, u"set"_s);
    // A delete carries the word's fields as well, and they can be read only by opening the
    // operation with the sync key.
    const PersonalValues fields = PersonalSync::openOperation(gone, key);
    EXPECT_EQ(fields.value(u"type"_s), PersonalValue::string(u"word"_s));
    EXPECT_EQ(fields.value(u"text"_s), PersonalValue::string(u"gone"_s));
    EXPECT_EQ(fields.value(u"auto"_s), PersonalValue::boolean(true));
    EXPECT_EQ(fields.value(u"updated"_s), PersonalValue::number(1700));
    const PersonalValues keptFields = PersonalSync::openOperation(kept, key);
    EXPECT_EQ(keptFields.value(u"updated"_s), PersonalValue::number(0)) << "out of range counts as absent";
    EXPECT_EQ(keptFields.value(u"auto"_s), PersonalValue::boolean(false));
    EXPECT_TRUE(server.legacyImports().isEmpty()) << "a complete page ends the call";
}

TEST_F(LegacyTest, EndingsAndRefusals) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Empty when the migration should end without a failure.
        std::optional<PersonalCrypto::Failure::Kind> failure;
        // A refused page must leave no migration behind, while a page with nothing pending still
        // stores one.
        bool migrationStored;
    };
    const QList<Case> cases = {
        {"404 on the first page", [] {}, std::nullopt, false},
        {"an entity that does not match its word",
         [&] {
             StandInPersonalization::LegacyPage page;
             // Replaces the entity that entry() derives from the word, so the two no longer belong
             // together.
             page.entries = {entry(u"a"_s, {{u"entity"_s, QString(64, u'0')}})};
             server.setLegacyPages({{QString(), page}});
         },
         PersonalCrypto::Failure::Kind::Payload, false},
        {"an entry without text",
         [&] {
             StandInPersonalization::LegacyPage page;
             // Built by hand, because entry() puts a text into each entry it makes.
             page.entries = {QJsonObject{{u"state"_s, u"pending"_s}, {u"entity"_s, u"e"_s}}};
             server.setLegacyPages({{QString(), page}});
         },
         PersonalCrypto::Failure::Kind::Payload, false},
        {"only entries in another state",
         [&] {
             StandInPersonalization::LegacyPage page;
             page.entries = {entry(u"a"_s, {{u"state"_s, u"imported"_s}})};
             server.setLegacyPages({{QString(), page}});
         },
         std::nullopt, true},
    };
    for (const Case& c : cases) {
        // The state and the server are shared by the cases, so each starts without a stored
        // migration and without pages. The first case arranges nothing and gets its 404 from the
        // empty page list.
        change([](PersonalSyncState& s) { s.legacyMigration.reset(); });
        server.setLegacyPages({});
        c.arrange();
        EXPECT_EQ(failureOf([&] { migrate(); }), c.failure) << c.name;
        EXPECT_EQ(state().legacyMigration.has_value(), c.migrationStored) << c.name;
    }
}

TEST_F(LegacyTest, SkippedCountsAsAcknowledgedAndCursorsAreEscaped) {
    StandInPersonalization::LegacyPage first;
    first.entries = {entry(u"a"_s)};
    // The space and the slash both need escaping in a query, while the server looks the page up by
    // the plain text.
    first.cursor = u"next page/2"_s;
    StandInPersonalization::LegacyPage second;
    second.entries = {entry(u"b"_s)};
    // The complete second page ends the call before its entry is imported, hence one import for
    // two entries.
    second.complete = true;
    server.setLegacyPages({{QString(), first}, {u"next page/2"_s, second}});
    server.setSkipAll(true);
    migrate();
    // The first import was acknowledged only through "skipped".
    const auto imports = server.legacyImports();
    ASSERT_EQ(imports.size(), 1);
    QStringList queries;
    for (const auto& request : requests()) {
        // The whole path is compared, so the import requests, whose path goes on with /import, are
        // not collected.
        if (request.path == u"v1/personalization/legacy-dictionary") {
            queries.append(request.query);
        }
    }
    // The first page is asked for without a query; only the second request carries a cursor.
    EXPECT_EQ(queries, (QStringList{QString(), u"cursor=next%20page%2F2"_s}));
}

TEST(LegacyCursorTest, EscapesAllButLettersMarksAndDigits) {
    EXPECT_EQ(PersonalSync::encodeLegacyCursor(u"a b/c"_s), u"a%20b%2Fc"_s);
    // Letters outside ASCII pass through as they are.
    EXPECT_EQ(PersonalSync::encodeLegacyCursor(u"é9字"_s), u"é9字"_s);
    // Left as they are, these marks would be read as part of the query's syntax and change the
    // cursor.
    EXPECT_EQ(PersonalSync::encodeLegacyCursor(u"x+y=z&"_s), u"x%2By%3Dz%26"_s);
    // Each UTF-8 byte gets its own escape, four for this character. In a QString it is a pair of
    // UTF-16 units, which have to be encoded together to give these bytes.
    EXPECT_EQ(PersonalSync::encodeLegacyCursor(u"😀"_s), u"%F0%9F%98%80"_s);
}

} // namespace

namespace {

TEST_F(LegacyTest, AnImportAnswerThatDoesNotFitKeepsTheBatch) {
    struct Case {
        const char* name;
        // Alters the server's answer to an import before the migration checks it.
        std::function<void(QJsonObject&)> edit;
        PersonalCrypto::Failure::Kind failure;
    };
    const QList<Case> cases = {
        {"one id unacknowledged",
         [](QJsonObject& a) {
             QJsonArray accepted = a.value(u"accepted"_s).toArray();
             // Two entries are sent, so without the last accepted id one of them has no
             // acknowledgement.
             accepted.removeLast();
             a.insert(u"accepted"_s, accepted);
         },
         PersonalCrypto::Failure::Kind::Payload},
        {"another snapshot", [](QJsonObject& a) { a.insert(u"snapshotId"_s, u"snapshot-2"_s); },
         PersonalCrypto::Failure::Kind::Account},
        {"another account", [](QJsonObject& a) { a.insert(u"account"_s, u"acct-2"_s); },
         PersonalCrypto::Failure::Kind::Account},
        {"acknowledgements that are not lists",
         [](QJsonObject& a) {
             a.insert(u"accepted"_s, u"all"_s);
             a.remove(u"skipped"_s);
         },
         PersonalCrypto::Failure::Kind::Payload},
    };
    StandInPersonalization::LegacyPage page;
    page.entries = {entry(u"a"_s), entry(u"b"_s)};
    server.setLegacyPages({{QString(), page}});
    for (const Case& c : cases) {
        // Without the reset, a case would go on with the operations stored by the one before
        // instead of fetching the page again.
        change([](PersonalSyncState& s) { s.legacyMigration.reset(); });
        server.setImportFilter(c.edit);
        EXPECT_EQ(failureOf([&] { migrate(); }), c.failure) << c.name;
        const PersonalSyncState after = state();
        ASSERT_TRUE(after.legacyMigration) << c.name;
        // Operations leave the state only once an answer has been accepted, so after a refused one
        // both are still there for a later attempt.
        EXPECT_EQ(after.legacyMigration->operations.size(), 2) << c.name;
    }
}

TEST_F(LegacyTest, ARunImportsOnceNothingElseIsLeftThenPullsFromTheStart) {
    StandInPersonalization::LegacyPage page;
    page.entries = {entry(u"legacy word"_s)};
    page.complete = false;
    server.setLegacyPages({{QString(), page}});
    const PersonalSyncState result = PersonalSync::run(session);
    QStringList paths;
    for (const auto& request : requests()) {
        // Marks requests whose body carries a cursor. None is expected, which shows that each pull
        // begins at the start. A path of only two sections gives an empty string, as the first
        // expected item does.
        paths.append(request.path.section(u'/', 2) +
                     (request.json().contains(u"cursor"_s) ? u"+cursor"_s : QString()));
    }
    EXPECT_EQ(paths, (QStringList{QString(), u"sync"_s, u"legacy-dictionary"_s, u"legacy-dictionary/import"_s,
                                  u"sync"_s, u"sync"_s}))
        << paths.join(u' ').toStdString();
    EXPECT_TRUE(std::any_of(result.records.begin(), result.records.end(), [](const PersonalRecord& record) {
        return record.values().value(u"text"_s) == PersonalValue::string(u"legacy word"_s);
    })) << "device A's own import came back through the pull";
}

} // namespace

namespace {

TEST_F(LegacyTest, APageForACursorThatMovedMeanwhileIsIgnored) {
    StandInPersonalization::LegacyPage stale;
    stale.entries = {entry(u"stale"_s)};
    StandInPersonalization::LegacyPage later;
    later.entries = {entry(u"later"_s)};
    later.complete = true;
    server.setLegacyPages({{QString(), stale}, {u"c2"_s, later}});
    // Another writer stores a later cursor while the first page travels.
    PersonalSync::setTransport(
        [&, inner = inProcessTransport(server)](const PersonalSync::Request& request,
                                                const PersonalSync::Cancellation& cancel) {
            // The answer is taken before the state changes, so the migration receives the page for
            // the empty cursor when c2 is already stored.
            const QJsonObject answer = inner(request, cancel);
            // Also true for the request that fetches c2, where the change stores the same
            // migration again and so does not disturb that page.
            if (request.path == u"v1/personalization/legacy-dictionary") {
                change([](PersonalSyncState& s) {
                    s.legacyMigration = PersonalLegacyMigration{u"snapshot-1"_s, u"c2"_s, true, {}, false};
                });
            }
            return answer;
        });
    migrate();
    const PersonalSyncState after = state();
    ASSERT_TRUE(after.legacyMigration);
    // Only the later page's entry may be here; it stays in the state because that page is
    // complete.
    ASSERT_EQ(after.legacyMigration->operations.size(), 1);
    EXPECT_EQ(PersonalSync::openOperation(after.legacyMigration->operations.first(), key).value(u"text"_s),
              PersonalValue::string(u"later"_s))
        << "the stale first page was dropped";
}

} // namespace
