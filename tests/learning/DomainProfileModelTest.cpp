/*
 * Checks the model behind a learned domain profile: a state that collects raw and clean text
 * pairs, holds a profile, merges with a synced copy and is stored as JSON. Appended pairs go to a
 * bounded buffer and a pending counter; a merge compares update times and reports whether to push,
 * apply or do nothing. The synced form tolerates some gaps in its JSON, whereas the stored form
 * throws on them. The other tests cover request contents, visible domains and time parsing.
 */
#include "learning/DomainProfileModel.h"
#include "base/Text.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;

namespace {

// The fixed v of 2 and learned of 120 differ from the parse defaults of 1 and 0, so a field lost
// on a round trip shows up.
ProfileResult profile(const QString& updated, QList<ProfileDomain> domains = {{u"软件开发"_s, 70}},
                      QStringList terms = {u"Qt"_s}) {
    return ProfileResult{2, std::move(domains), std::move(terms), 120, updated};
}

} // namespace

TEST(DomainProfileModelTest, AppendingTrimsCutsAndSlides) {
    ProfileState state;
    state.append(u"   "_s, u"clean"_s);
    state.append(u"raw"_s, u"\n"_s);
    EXPECT_EQ(state, ProfileState{}); // pending included

    const QString family = u"👨‍👩‍👧"_s; // several code points, one character
    // Trimming comes before the cut, and the cut counts whole visible characters: 601 families
    // become 600, with none split between its code points.
    state.append(QString(700, u'a'), u"  "_s + family.repeated(601) + u" "_s);
    ASSERT_EQ(state.buffer.size(), 1);
    EXPECT_EQ(state.buffer[0].raw, QString(600, u'a'));
    EXPECT_EQ(Text::graphemeCount(state.buffer[0].clean), 600);
    EXPECT_EQ(state.pending, 1);

    // With the first pair this makes 600. The oldest 100 slide out, so "raw 100" leads the buffer,
    // while pending counts appended pairs and is not capped at 500.
    for (int i = 1; i < 600; ++i) {
        state.append(u"raw "_s + QString::number(i), u"clean"_s);
    }
    EXPECT_EQ(state.buffer.size(), 500);
    EXPECT_EQ(state.buffer.first().raw, u"raw 100"_s);
    EXPECT_EQ(state.pending, 600);
}

TEST(DomainProfileModelTest, MergingKeepsTheNewerSide) {
    const QString t0 = u"2026-03-01T10:00:00.000Z"_s;
    const QString earlier = u"2026-03-01T09:59:59.999Z"_s;
    const QString later = u"2026-03-01T10:00:01Z"_s;
    // The stamp stays empty here, so the local time in the merge has to come from the profile
    // itself.
    ProfileState withProfile;
    withProfile.profile = profile(t0);
    withProfile.buffer = {{u"r"_s, u"c"_s}};
    withProfile.pending = 7;
    ProfileState clearedOnly;
    clearedOnly.stamp = t0;
    ProfileState withBuffer;
    withBuffer.buffer = {{u"r"_s, u"c"_s}};
    withBuffer.pending = 3;

    struct Case {
        const char* name;
        ProfileState local;
        std::optional<SyncedProfile> remote;
        ProfileMergeOutcome outcome;
    };
    // The newer side wins by time: equal times give none, and a remote one millisecond older gives
    // pushLocal. A local state without a time loses to a readable remote one, but an unreadable
    // remote time changes nothing.
    const Case cases[] = {
        {"no remote, local profile", withProfile, std::nullopt, ProfileMergeOutcome::pushLocal},
        {"no remote, only a local clear", clearedOnly, std::nullopt, ProfileMergeOutcome::none},
        {"equal times", withProfile, SyncedProfile{profile(t0), {}}, ProfileMergeOutcome::none},
        {"remote a millisecond earlier", withProfile, SyncedProfile::cleared(earlier),
         ProfileMergeOutcome::pushLocal},
        {"unparsable remote time, empty local", ProfileState{}, SyncedProfile::cleared(u"yesterday"_s),
         ProfileMergeOutcome::none},
        {"remote clear over an empty stamp", withBuffer, SyncedProfile::cleared(t0),
         ProfileMergeOutcome::applied},
        {"newer remote profile", withProfile, SyncedProfile{profile(later, {}), {}},
         ProfileMergeOutcome::applied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileState state = c.local;
        EXPECT_EQ(state.mergeSynced(c.remote), c.outcome);
        if (c.outcome != ProfileMergeOutcome::applied) {
            EXPECT_EQ(state, c.local);
        } else if (c.remote->profile) {
            // A newer profile replaces profile and stamp but keeps the collected pairs, which are
            // not part of the synced value.
            EXPECT_EQ(state.profile, c.remote->profile);
            EXPECT_EQ(state.stamp, later);
            EXPECT_EQ(state.buffer, c.local.buffer);
            EXPECT_EQ(state.pending, c.local.pending);
        } else {
            // A clear also drops the buffer and the pending count. The stamp survives, so a later
            // merge can still tell that the clear is newer than an old profile.
            ProfileState expected;
            expected.stamp = t0;
            EXPECT_EQ(state, expected);
        }
    }
}

TEST(DomainProfileModelTest, RecordValuesParseAndEncode) {
    const QString time = u"2026-03-01T10:00:00Z"_s;
    // A domain without a share is dropped on its own, while an entry that is not an object, as in
    // the [1] case below, fails the whole value. Absent v, learned and terms become 1, 0 and
    // empty.
    const auto parsed = SyncedProfile::parse(
        uR"({"updated":"2026-03-01T10:00:00Z","domains":[{"name":"数据分析","share":40},{"name":"x"}]})"_s);
    ASSERT_TRUE(parsed && parsed->profile);
    EXPECT_EQ(parsed->profile->domains, (QList<ProfileDomain>{{u"数据分析"_s, 40}}));
    EXPECT_EQ(parsed->profile->v, 1);
    EXPECT_EQ(parsed->profile->learned, 0);
    EXPECT_TRUE(parsed->profile->terms.isEmpty());
    EXPECT_EQ(parsed->profile->updated, time); // carried as received

    struct Case {
        const char* name;
        QString text;
        bool parses;
        bool cleared;
    };
    // Even a clear needs a time with a zone, since a merge has nothing else to order it by.
    const Case cases[] = {
        {"cleared", uR"({"cleared":true,"updated":"2026-03-01T10:00:00.123+08:00"})"_s, true, true},
        {"cleared wins over domains", uR"({"cleared":true,"domains":[],"updated":"2026-03-01T10:00:00Z"})"_s,
         true, true},
        {"no time", uR"({"cleared":true})"_s, false, false},
        {"not a time", uR"({"cleared":true,"updated":"soon"})"_s, false, false},
        {"time without zone", uR"({"cleared":true,"updated":"2026-03-01T10:00:00"})"_s, false, false},
        {"domains not objects", uR"({"domains":[1],"updated":"2026-03-01T10:00:00Z"})"_s, false, false},
        {"no domains", uR"({"updated":"2026-03-01T10:00:00Z"})"_s, false, false},
        {"not JSON", u"{"_s, false, false},
        {"not an object", u"[]"_s, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = SyncedProfile::parse(c.text);
        EXPECT_EQ(value.has_value(), c.parses);
        if (value) {
            EXPECT_EQ(!value->profile, c.cleared);
        }
    }

    const SyncedProfile value{profile(time, {{u"a/b"_s, 5}}), {}};
    // Keys come out in alphabetical order and the slash is escaped. JSON reads the escape back as
    // a plain slash, so the round trip below still finds the same name.
    EXPECT_EQ(value.json(), uR"({"domains":[{"name":"a\/b","share":5}],"learned":120,"terms":["Qt"],)"
                            uR"("updated":"2026-03-01T10:00:00Z","v":2})"_s);
    EXPECT_EQ(SyncedProfile::parse(value.json()), value);
    EXPECT_EQ(SyncedProfile::cleared(time).json(), uR"({"cleared":true,"updated":"2026-03-01T10:00:00Z"})"_s);
}

TEST(DomainProfileModelTest, RequestValuesAndVisibleDomains) {
    EXPECT_FALSE(ProfileResult::requestValue(std::nullopt));
    EXPECT_FALSE(ProfileResult::requestValue(profile(u"t"_s, {}, {})));
    // Terms alone are enough for a request. Domains then go out as an empty array, and v, learned
    // and updated are left out.
    const auto termsOnly = ProfileResult::requestValue(profile(u"t"_s, {}, {u"Qt"_s}));
    ASSERT_TRUE(termsOnly);
    EXPECT_EQ(termsOnly->value(u"domains"_s).toArray(), QJsonArray());
    EXPECT_EQ(termsOnly->keys(), (QStringList{u"domains"_s, u"terms"_s}));

    const QList<ProfileDomain> domains = {{u"a"_s, 30}, {u"b"_s, 4}, {u"c"_s, 50},
                                          {u"d"_s, 30}, {u"e"_s, 5}, {u"f"_s, -3}};
    const ProfileResult sent = profile(u"t"_s, domains);
    // Shares of 4 and -3 are hidden while 5 stays, and the rest run from large to small. The tie
    // at 30 keeps its given order, a before d.
    EXPECT_EQ(ProfileResult::visibleDomains(sent),
              (QList<ProfileDomain>{{u"c"_s, 50}, {u"a"_s, 30}, {u"d"_s, 30}, {u"e"_s, 5}}));
    // Requests carry every domain in the backend's order.
    EXPECT_EQ(ProfileResult::requestValue(sent)->value(u"domains"_s).toArray().size(), 6);

    EXPECT_EQ(domainLabel(u"AI 与机器学习"_s), u"AI & Machine Learning"_s);
    // The lookup is exact: without the space after "AI" the name has no label.
    EXPECT_FALSE(domainLabel(u"AI与机器学习"_s));
    EXPECT_FALSE(domainLabel(u"Cooking"_s));
}

TEST(DomainProfileModelTest, StoredStatesRoundTripAndRefuseDamage) {
    ProfileState state;
    state.append(u"raw"_s, u"clean"_s);
    state.lastAttemptMs = 1'767'225'600'123;
    state.profile = profile(u"2026-03-01T10:00:00Z"_s);
    state.stamp = u"2026-03-01T10:00:00Z"_s;
    EXPECT_EQ(ProfileState::decode(state.encoded()), state);
    // Stored as seconds from 2001: (1767225600123 - 978307200000) / 1000 = 788918400.123. The
    // check stops at .12, which leaves room for how the last digits print, yet decoding must
    // return the exact millisecond.
    EXPECT_TRUE(state.encoded().contains(R"("lastAttempt":788918400.12)"));

    // Unlike the synced form, a stored profile without learned is refused rather than filled with
    // 0. The number 1e300 is valid JSON but fits no integer count.
    const QByteArray damaged[] = {
        "",
        "{",
        R"({"pending":0})",
        R"({"buffer":[],"pending":"1"})",
        R"({"buffer":[{"raw":"r"}],"pending":0})",
        R"({"buffer":[],"pending":1e300})",
        R"({"buffer":[],"pending":0,"profile":{"v":1,"domains":[],"terms":[],"updated":"t"}})",
        R"({"buffer":[],"pending":0,"profile":{"v":1,"domains":[{"name":"a","share":"5"}],"terms":[],)"
        R"("learned":1,"updated":"t"}})",
    };
    for (const QByteArray& bytes : damaged) {
        SCOPED_TRACE(bytes.toStdString());
        // Throwing, rather than returning an empty state, lets a caller tell damage from a state
        // that is merely new.
        EXPECT_ANY_THROW(ProfileState::decode(bytes));
    }
}

TEST(DomainProfileModelTest, TimesParseWithAndWithoutFractions) {
    EXPECT_EQ(ProfileTime::parseMs(u"2001-01-01T00:00:00Z"_s), 978307200000);
    EXPECT_EQ(ProfileTime::parseMs(u"2001-01-01T00:00:00.250Z"_s), 978307200250);
    // Eight o'clock at +08:00 is midnight UTC, the same instant as the first check.
    EXPECT_EQ(ProfileTime::parseMs(u"2001-01-01T08:00:00+08:00"_s), 978307200000);
    EXPECT_FALSE(ProfileTime::parseMs(u"2001-01-01"_s));
    EXPECT_EQ(ProfileTime::format(978307200250), u"2001-01-01T00:00:00.250Z"_s);
}
