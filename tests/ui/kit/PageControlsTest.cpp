/*
 * Drives the page header, page bar, selection bar and pill filter through clicks and keys, and
 * runs the phrase splitter and the copy helper over tables of input. Tests that depend on focus,
 * visibility or mouse events first put the widget in a shown Host window; the selection bar and
 * pill filter need none, as they are worked through click(). Signal spies are attached before the
 * actions they count. The copy test runs under a temporary home and reads back both the clipboard
 * and the logged records.
 */
#include "ui/kit/PageControls.h"

#include "support/LoggedRecords.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// A shown, active window holding the control, so focus and clicks behave as on a desktop.
class Host {
public:
    // Adding the content to the layout makes it a child of the window, which deletes it when the
    // Host goes out of scope. That is why the tests create hosted widgets with new and never
    // delete them. Activation is asynchronous, so the constructor waits for it, up to 60 s.
    explicit Host(QWidget* content) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(content);
        window.resize(640, 120);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window, 60'000));
    }
    QWidget window;
};

} // namespace

TEST(PageHeader, SearchOpensFocusedAndEscapeClearsAndCloses) {
    auto* header = new PageHeader(u"History"_s, true);
    Host host(header);
    QSignalSpy typed(header, &PageHeader::searchTextChanged);
    EXPECT_FALSE(header->isSearching());
    EXPECT_EQ(header->searchButton()->accessibleName(), u"Search"_s);

    QTest::mouseClick(header->searchButton(), Qt::LeftButton);
    EXPECT_TRUE(header->isSearching());
    EXPECT_EQ(header->searchButton()->symbol(), u"xmark"_s);
    EXPECT_EQ(header->searchButton()->accessibleName(), u"Close search"_s);
    // Stops the test if focus never arrives, because the next line types into whatever widget has
    // it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return header->searchField()->hasFocus(); }, 30'000));
    QTest::keyClicks(QApplication::focusWidget(), u"abc"_s);
    EXPECT_EQ(header->searchText(), u"abc"_s);
    // Only the newest emission is compared, so the number of signals sent for three keystrokes is
    // left open.
    EXPECT_EQ(typed.last().first().toString(), u"abc"_s);

    QTest::keyClick(header->searchField(), Qt::Key_Escape);
    EXPECT_FALSE(header->isSearching());
    EXPECT_EQ(header->searchText(), u""_s);
    // The state must flip as soon as Escape is handled, but the field may take longer to
    // disappear, so its visibility is polled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !header->searchField()->isVisible(); }, 30'000));

    // Opening again shows an empty field with the caret in it.
    QTest::mouseClick(header->searchButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return header->searchField()->hasFocus(); }, 30'000));
    EXPECT_EQ(header->searchText(), u""_s);
    // The button closes too, clearing first.
    header->searchField()->setText(u"x"_s);
    QTest::mouseClick(header->searchButton(), Qt::LeftButton);
    EXPECT_FALSE(header->isSearching());
    EXPECT_EQ(header->searchText(), u""_s);
}

TEST(PageHeader, ShownAgainWithASearchItOpensAndWithoutSearchHasNoField) {
    auto* header = new PageHeader(u"History"_s, true);
    // Set before the window is shown, so the open search below comes from the kept text and not
    // from a click.
    header->setSearchText(u"kept"_s);
    Host host(header);
    EXPECT_TRUE(header->isSearching());
    EXPECT_TRUE(header->searchField()->isVisible());
    EXPECT_EQ(header->searchText(), u"kept"_s);

    PageHeader plain(u"Home"_s, false);
    EXPECT_FALSE(plain.hasSearch());
    EXPECT_EQ(plain.searchField(), nullptr);
    EXPECT_NE(plain.findChild<QLabel*>(u"page-title"_s), nullptr);
    EXPECT_EQ(plain.findChild<QLabel*>(u"page-title"_s)->text(), u"Home"_s);
}

TEST(PageBar, HiddenBelowTwoPagesAndDimmedInertAtEitherEnd) {
    auto* bar = new PageBar;
    Host host(bar);
    QSignalSpy previous(bar, &PageBar::previousClicked);
    QSignalSpy next(bar, &PageBar::nextClicked);
    // The Host window is already shown, so a false isVisible() comes from the bar itself and not
    // from a hidden parent.
    for (int pages : {0, 1}) {
        bar->setPage(0, pages);
        EXPECT_FALSE(bar->isVisible()) << pages;
    }
    struct Case {
        int page, pages;
        bool prevEnabled, nextEnabled;
        const char* text;
    };
    // The page is zero-based and the indicator one-based: page 2 of 12 reads "3 / 12", and the
    // last page is 11.
    const Case cases[] = {
        {0, 12, false, true, "1 / 12"},
        {2, 12, true, true, "3 / 12"},
        {11, 12, true, false, "12 / 12"},
        {0, 2, false, true, "1 / 2"},
    };
    for (const Case& c : cases) {
        bar->setPage(c.page, c.pages);
        // The loop above left the bar hidden, so the first case also proves that two or more pages
        // bring it back.
        EXPECT_TRUE(bar->isVisible());
        EXPECT_EQ(bar->indicator()->text(), QLatin1String(c.text));
        EXPECT_EQ(bar->previousButton()->isEnabled(), c.prevEnabled) << c.text;
        EXPECT_EQ(bar->nextButton()->isEnabled(), c.nextEnabled) << c.text;
        // Compared exactly and without waiting: the opacity has to be right as soon as setPage
        // returns.
        EXPECT_EQ(bar->previousButton()->drawnOpacity(), c.prevEnabled ? 1.0 : 0.35) << c.text;
        EXPECT_EQ(bar->nextButton()->drawnOpacity(), c.nextEnabled ? 1.0 : 0.35) << c.text;
    }
    // On the first of three pages the same click must give no signal from the previous button and
    // one from the next button.
    bar->setPage(0, 3);
    QTest::mouseClick(bar->previousButton(), Qt::LeftButton);
    QTest::mouseClick(bar->nextButton(), Qt::LeftButton);
    EXPECT_EQ(previous.count(), 0);
    EXPECT_EQ(next.count(), 1);
    EXPECT_EQ(bar->page(), 0); // the owner moves the page
}

TEST(SelectionBar, CountInItsTextAndInTheDeleteLabel) {
    SelectionBar bar(3, u"history-delete-selected"_s);
    QSignalSpy cancel(&bar, &SelectionBar::cancelClicked);
    QSignalSpy remove(&bar, &SelectionBar::deleteClicked);
    EXPECT_EQ(bar.countLabel()->text(), u"3 selected"_s);
    EXPECT_EQ(bar.deleteButton()->objectName(), u"history-delete-selected"_s);
    // The count is in the accessible name only; the button's own text stays "Delete".
    EXPECT_EQ(bar.deleteButton()->accessibleName(), u"Delete 3"_s);
    EXPECT_EQ(bar.deleteButton()->text(), u"Delete"_s);
    // Zero is an accepted count: both texts follow it, and the two buttons still emit on the
    // clicks below.
    bar.setCount(0);
    EXPECT_EQ(bar.countLabel()->text(), u"0 selected"_s);
    EXPECT_EQ(bar.deleteButton()->accessibleName(), u"Delete 0"_s);
    bar.cancelButton()->click();
    bar.deleteButton()->click();
    EXPECT_EQ(cancel.count(), 1);
    EXPECT_EQ(remove.count(), 1);
}

TEST(PillFilter, ChoosingAPillSetsTheSelectionAndAnUnknownOneSelectsNone) {
    // The last argument selects by value, not by index: 14 checks pill 0. The third part of an
    // entry becomes the pill's object name.
    PillFilter filter({{14, u"14d"_s, u"home-range-14"_s}, {30, u"30d"_s, u"home-range-30"_s}}, 14);
    QSignalSpy changed(&filter, &PillFilter::selectionChanged);
    EXPECT_TRUE(filter.pill(0)->isChecked());
    EXPECT_EQ(filter.pill(1)->objectName(), u"home-range-30"_s);
    filter.pill(1)->click();
    EXPECT_EQ(filter.selection(), QVariant(30));
    EXPECT_FALSE(filter.pill(0)->isChecked());
    EXPECT_TRUE(filter.pill(1)->isChecked());
    // One click gives one signal, although two pills change their checked state.
    EXPECT_EQ(changed.count(), 1);
    // 7 matches neither value, so the check on 30 must go rather than stay as the last good
    // choice.
    filter.setSelection(7);
    EXPECT_FALSE(filter.pill(0)->isChecked());
    EXPECT_FALSE(filter.pill(1)->isChecked());
}

TEST(PageHelpers, SplitPhrasesDropsEmptyPiecesAndKeepsSpaces) {
    // ASCII and full-width commas and semicolons and the ideographic comma all separate. In the
    // first case the empty piece between the two adjacent commas is dropped, leaving three; spaces
    // around a piece are kept.
    const std::pair<QString, QStringList> cases[] = {
        {u"one、two,，three"_s, {u"one"_s, u"two"_s, u"three"_s}},
        {u"、,，;；"_s, {}},
        {u""_s, {}},
        {u" a ; b "_s, {u" a "_s, u" b "_s}},
        {u"no separators"_s, {u"no separators"_s}},
        {u"；lead,trail;"_s, {u"lead"_s, u"trail"_s}},
    };
    for (const auto& [text, pieces] : cases) {
        EXPECT_EQ(splitPhrases(text), pieces) << text.toStdString();
    }
}

TEST(PageHelpers, CopyRecordsTheCharacterCountOnlyAndReplacesTheClipboard) {
    TempHome home;
    // The number counts characters as a reader sees them. The third text is 10 UTF-16 units but 3
    // characters: a thumb with its skin tone, a flag made of two code points, and an e with a
    // combining accent.
    const std::pair<QString, qint64> cases[] = {
        {u""_s, 0},
        {u"héllo"_s, 5},
        {u"👍🏽🇨🇳e\u0301"_s, 3},
        {u"a\nb"_s, 3},
    };
    // Gives the first case, an empty text, something to replace.
    QApplication::clipboard()->setText(u"before"_s);
    for (const auto& [text, chars] : cases) {
        copyToPasteboard(text);
        EXPECT_EQ(QApplication::clipboard()->text(), text);
    }
    // Even the empty copy leaves a record. The size is asserted because the loop indexes all four.
    const QList<QJsonObject> records = loggedRecords(u"action_copy"_s);
    ASSERT_EQ(records.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].value(u"chars"_s).toInteger(), cases[i].second) << i;
        EXPECT_FALSE(records[i].contains(u"text"_s));
    }
}
