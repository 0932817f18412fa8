/*
 * Checks the texts and actions of history rows with tables of cases: each test fills an array with
 * inputs and expected results, then loops over it. No widget is built; entries go straight into
 * the functions under test. Two tests set the interface language through an AppState that those
 * functions never receive, so the language is shared state, and both set English again at the end.
 */
#include "ui/history/RowTexts.h"

#include "core/AppState.h"
#include "history/HistoryCard.h"
#include "platform/Defaults.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QLocale>

using namespace Qt::Literals::StringLiterals;
using DesktopHistoryActions::Action;

namespace {

HistoryEntry rowEntry(const QString& raw, const QString& clean,
                      std::optional<HistoryFailureStage> failure = {}, bool cancelled = false,
                      bool translated = false) {
    HistoryEntry e;
    e.id = QUuid::createUuid();
    e.raw = raw;
    e.clean = clean;
    e.failure = failure;
    // A flag is set only when asked for, so plain cases also cover entries whose flags hold no
    // value, which the tests read with value_or(false).
    if (cancelled) {
        e.cancelled = true;
    }
    if (translated) {
        e.translated = true;
    }
    return e;
}

} // namespace

// The preview takes the clean text, or the raw text if clean is blank; a cancelled entry shows raw
// even when clean is filled. Line feeds become spaces, and the cut falls after 160 grapheme
// clusters: 200 families of 11 code units shrink to 160 × 11 = 1,760 units, with no family split.
// If both texts are blank, the failure message moves into the preview and the status names the
// kind instead.
TEST(HistoryRowTexts, PreviewAndStatusOfEachKindOfEntry) {
    TempHome home;
    AppState state{Defaults::standard()};
    state.setLanguage(AppLanguage::en);
    const QString family = u"👨‍👩‍👧‍👦"_s; // one cluster of 11 code units
    const QString accented = u"e\u0301"_s;
    struct Case {
        HistoryEntry entry;
        QString preview, status;
    };
    const Case cases[] = {
        {rowEntry(u"raw"_s, u"two\nwords"_s), u"two words"_s, u"Dictation"_s},
        {rowEntry(QString(200, u'x'), QString(200, u'x')), QString(160, u'x'), u"Dictation"_s},
        {rowEntry(family.repeated(200), {}), family.repeated(160), u"Dictation"_s},
        {rowEntry(accented.repeated(170), {}), accented.repeated(160), u"Dictation"_s},
        {rowEntry({}, {}, HistoryFailureStage::silence), u"No speech detected"_s, u"Dictation"_s},
        {rowEntry(u"\n\n"_s, {}, HistoryFailureStage::silence), u"No speech detected"_s, u"Dictation"_s},
        {rowEntry(u"heard"_s, {}, HistoryFailureStage::silence), u"heard"_s, u"No speech detected"_s},
        {rowEntry(u"said it"_s, u"Said it."_s, {}, true), u"said it"_s, u"Cancelled"_s},
        {rowEntry(u"hola"_s, u"hello"_s, {}, false, true), u"hello"_s, u"Translated"_s},
        {rowEntry(u"raw"_s, u"  "_s, HistoryFailureStage::cleanup), u"raw"_s, u"Cleanup failed"_s},
        {rowEntry(u"שלום עולם"_s, u"שלום עולם"_s), u"שלום עולם"_s, u"Dictation"_s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HistoryRowTexts::previewText(c.entry), c.preview) << c.preview.left(20).toStdString();
        EXPECT_EQ(HistoryRowTexts::statusText(c.entry), c.status) << c.preview.left(20).toStdString();
    }
    // A megabyte of line feeds is cut before it is scanned.
    EXPECT_EQ(
        HistoryRowTexts::previewText(rowEntry(QString(1 << 20, u'\n'), {}, HistoryFailureStage::interrupted)),
        u"Interrupted"_s);
    state.setLanguage(AppLanguage::zh);
    EXPECT_EQ(HistoryRowTexts::statusText(rowEntry(u"x"_s, u"y"_s, HistoryFailureStage::recognition)),
              u"识别失败"_s);
    EXPECT_EQ(HistoryRowTexts::kindText(rowEntry(u"x"_s, u"y"_s, {}, true)), u"已取消"_s);
    // A failed EXPECT doesn't end the test, so this reset is still reached after one.
    state.setLanguage(AppLanguage::en);
}

// Play and download need audio; copyRaw needs raw text that isn't blank. Reclean needs both texts
// and an entry that is not failed, cancelled or translated. Retry needs something to work from:
// raw text for a cleanup failure, even without audio, but audio for recognition and silence. The
// source is offered when both texts are filled and differ, unless the entry was cancelled.
TEST(HistoryRowTexts, ActionsAndRetryOffered) {
    using Stage = HistoryFailureStage;
    struct Case {
        HistoryEntry entry;
        bool hasAudio;
        QList<Action> actions;
        bool retry, source;
    };
    const Case cases[] = {
        {rowEntry(u"raw"_s, u"Clean."_s),
         true,
         {Action::play, Action::download, Action::copyRaw, Action::reclean},
         false,
         true},
        {rowEntry(u"same"_s, u"same"_s), false, {Action::copyRaw, Action::reclean}, false, false},
        {rowEntry(u"raw"_s, u" "_s), false, {Action::copyRaw}, false, false},
        {rowEntry(u"raw"_s, u"Clean."_s, {}, true), false, {Action::copyRaw}, false, false},
        {rowEntry(u"hola"_s, u"hello"_s, {}, false, true), false, {Action::copyRaw}, false, true},
        {rowEntry(u" "_s, u"Clean."_s), false, {}, false, false},
        {rowEntry(u"raw"_s, u""_s, Stage::cleanup), false, {Action::copyRaw}, true, false},
        {rowEntry(u" "_s, u""_s, Stage::cleanup), true, {Action::play, Action::download}, false, false},
        {rowEntry(u""_s, u""_s, Stage::recognition), false, {}, false, false},
        {rowEntry(u""_s, u""_s, Stage::recognition), true, {Action::play, Action::download}, true, false},
        {rowEntry(u"a"_s, u"b"_s, Stage::silence),
         true,
         {Action::play, Action::download, Action::copyRaw},
         true,
         true},
        {rowEntry(u"a"_s, u"b"_s, Stage::interrupted), false, {Action::copyRaw}, false, true},
    };
    for (const Case& c : cases) {
        const HistoryEntry& e = c.entry;
        SCOPED_TRACE(QString(e.raw + u"/"_s + e.clean).toStdString());
        // List equality compares order too, so the actions must come in the order each case gives.
        EXPECT_EQ(DesktopHistoryActions::available(e.raw, e.clean, e.cancelled.value_or(false),
                                                   e.translated.value_or(false), e.failure, c.hasAudio),
                  c.actions);
        EXPECT_EQ(DesktopHistoryActions::retryOffered(e, c.hasAudio), c.retry);
        EXPECT_EQ(DesktopHistoryActions::sourceOffered(e, c.hasAudio), c.source);
    }
}

// Saved time is typing time at 40 words a minute minus the audio length, in whole minutes and not
// below zero. 1,000 words with 10 minutes of audio give 25 − 10 = 15; 12,345 words give 308.6,
// shown as 308; 100 words in an hour give 2.5 − 60, shown as 0.
TEST(HistoryRowTexts, TodayLineAndSavedMinutes) {
    TempHome home;
    AppState state{Defaults::standard()};
    state.setLanguage(AppLanguage::en);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    struct Case {
        qint64 words, audioMs;
        QString line;
    };
    const Case cases[] = {
        {0, 0, u"Today 0 words, saved about 0 min"_s},
        {1000, 600'000, u"Today 1,000 words, saved about 15 min"_s},
        {39, 0, u"Today 39 words, saved about 0 min"_s},
        {100, 3'600'000, u"Today 100 words, saved about 0 min"_s},
        {12345, 0, u"Today 12,345 words, saved about 308 min"_s},
        {400'000, 0, u"Today 400,000 words, saved about 10000 min"_s}, // minutes never grouped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HistoryRowTexts::todayLine(c.words, c.audioMs, english), c.line);
    }
    state.setLanguage(AppLanguage::zh);
    EXPECT_EQ(HistoryRowTexts::todayLine(1000, 600'000, english), u"今天说了 1,000 字，省下约 15 分钟"_s);
    state.setLanguage(AppLanguage::en);
}

// Without a failure, or after a cleanup failure, the schedule drops from {10, 1000} to {0, 1000}
// once the age reaches 300,000 ms; the case at 299,999 pins that edge. The other three stages
// expect {15, 2000} at the ages tried, up to a full day.
TEST(HistoryRowTexts, RecheckScheduleByFailureAndAge) {
    using Stage = HistoryFailureStage;
    using Schedule = HistoryRowTexts::RecheckSchedule;
    struct Case {
        std::optional<Stage> failure;
        qint64 ageMs;
        Schedule expected;
    };
    const Case cases[] = {
        {std::nullopt, 0, {10, 1000}},        {std::nullopt, 299'999, {10, 1000}},
        {std::nullopt, 300'000, {0, 1000}},   {Stage::cleanup, 10'000, {10, 1000}},
        {Stage::cleanup, 900'000, {0, 1000}}, {Stage::recognition, 900'000, {15, 2000}},
        {Stage::silence, 0, {15, 2000}},      {Stage::interrupted, 86'400'000, {15, 2000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HistoryRowTexts::recheckSchedule(c.failure, c.ageMs), c.expected) << c.ageMs;
    }
}
