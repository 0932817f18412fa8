/*
 * Checks what ScreenReader::read gathers from the application in front: its name, id and window
 * title, the text on both sides of the caret, and texts near the focused field. The fixture builds
 * one mail window with a focused field on a scripted desktop, and each test changes that scene
 * before reading it. Password fields, password managers and this application itself must give no
 * context at all. The helpers that rank and cut nearby texts are also called directly with small
 * numbers, and the last test runs a read through ScreenFetch.
 */
#include "desktop/ScreenReader.h"
#include "desktop/ScreenFetch.h"

#include "platform/Workspace.h"
#include "support/ScriptedDesktop.h"
#include "support/TestPermissions.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QVariantList>
#include <gtest/gtest.h>

namespace {

constexpr qint64 pid = 5100;

// The members are public because the cases of the secrets test change the scene through a plain
// ScreenReaderTest reference, which protected access would not allow from a derived test class.
class ScreenReaderTest : public ::testing::Test {
public:
    ScreenReaderTest() {
        permissions.accessibility = true;
        // The blanks and the newline around the name are there to be trimmed: the context must say
        // "Mail".
        app = desktop.addApplication(pid, QStringLiteral("  Mail \n"), QStringLiteral("org.example.Mail"));
        window = desktop.addWindow(app, QStringLiteral("Re: plans"));
        // The selection covers the three units from 10, the word "see". What comes before is "Dear
        // Ann, " and what follows is " you at noon.".
        field = desktop.addField(window, QStringLiteral("Dear Ann, see you at noon."), TextRange{10, 3});
        field->roleValue = AccessibleRole::textArea;
        // Spans 0 to 400 across and 100 to 200 down. The label positions in the nearby test are
        // chosen against these edges.
        field->frameRect = QRectF(0, 100, 400, 100);
    }

    std::optional<ScreenContext> read() { return ScreenReader::read(desktop.frontmostApplication(), 1.0); }

    // Appends the label after the window's existing children, so the order of the calls is the
    // order in which the reader finds them.
    std::shared_ptr<ScriptedElement> addLabel(const QString& text,
                                              std::optional<QRectF> rect = std::nullopt) {
        auto label = std::make_shared<ScriptedElement>(pid);
        label->roleValue = AccessibleRole::staticText;
        label->text = text;
        label->frameRect = rect;
        window->childElements.push_back(label);
        return label;
    }

    TestPermissions permissions;
    ScriptedDesktop desktop;
    std::shared_ptr<ScriptedElement> app;
    std::shared_ptr<ScriptedElement> window;
    std::shared_ptr<ScriptedElement> field;
};

TEST_F(ScreenReaderTest, ReadsAroundTheCaretLeavingTheSelectionOut) {
    const std::optional<ScreenContext> context = read();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->app, QStringLiteral("Mail"));
    EXPECT_EQ(context->id, QStringLiteral("org.example.Mail"));
    EXPECT_EQ(context->title, QStringLiteral("Re: plans"));
    EXPECT_EQ(context->before, QStringLiteral("Dear Ann, "));
    EXPECT_EQ(context->after, QStringLiteral(" you at noon."));
    EXPECT_TRUE(context->recognitionFieldCaptured);

    const QVariantMap recognition = context->recognitionContext();
    const QVariantList general = recognition.value(QStringLiteral("general")).toList();
    // Only the name and the title go into the general list, in that order. The id and the text
    // after the caret are found in the prompt fields instead.
    ASSERT_EQ(general.size(), 2);
    EXPECT_EQ(general[0].toMap().value(QStringLiteral("key")), QStringLiteral("app"));
    EXPECT_EQ(general[1].toMap().value(QStringLiteral("value")), QStringLiteral("Re: plans"));
    EXPECT_EQ(recognition.value(QStringLiteral("text")), QStringLiteral("Dear Ann, "));
    const std::optional<QVariantMap> prompt = context->promptFields();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->value(QStringLiteral("id")), QStringLiteral("org.example.Mail"));
    EXPECT_EQ(prompt->value(QStringLiteral("after")), QStringLiteral(" you at noon."));
}

TEST_F(ScreenReaderTest, LimitsTheTextBeforeAndAfterTheCaretInCharacters) {
    // Each round is 4 characters but 6 UTF-16 units, so a limit counted in units would cut far too
    // early and could split an emoji.
    QString document;
    for (int i = 0; i < 2000; ++i) {
        document += QStringLiteral("e\u0301\U0001F600x\n"); // combining mark, emoji: one character, two units
    }
    field->text = document;
    field->selection = TextRange{0, 0};
    std::optional<ScreenContext> context = read();
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->before.isEmpty());
    // 500 / 4 is 125 rounds, or 750 units, taken from the start of the text after the caret.
    EXPECT_EQ(context->after, document.left(500 / 4 * 6)); // 4 characters of 6 units each round
    field->selection = TextRange{document.size(), 0};
    context = read();
    ASSERT_TRUE(context);
    // The limit before the caret is three times as large: 1500 / 4 is 375 rounds, or 2250 units,
    // and the part nearest the caret is kept.
    EXPECT_EQ(context->before, document.right(1500 / 4 * 6));
}

TEST_F(ScreenReaderTest, AnUnreadableSelectionFallsBackToTheWholeValueWithoutText) {
    // Without a selection the caret's place is unknown, so the whole value is given as the text
    // before it. The captured flag stays false, which keeps that guess out of the recognition
    // context.
    field->selection.reset();
    const std::optional<ScreenContext> context = read();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->before, QStringLiteral("Dear Ann, see you at noon."));
    EXPECT_TRUE(context->after.isEmpty());
    EXPECT_FALSE(context->recognitionFieldCaptured);
    EXPECT_FALSE(context->recognitionContext().contains(QStringLiteral("text")));
}

TEST_F(ScreenReaderTest, AnOutOfRangeSelectionLeavesTheFieldTextOut) {
    // The range would end at 60 in a text of 26 units. Such a range is not clamped: the field's
    // text is dropped, while the title is still read.
    field->selection = TextRange{20, 40};
    const std::optional<ScreenContext> context = read();
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->before.isEmpty());
    EXPECT_EQ(context->title, QStringLiteral("Re: plans"));
}

TEST_F(ScreenReaderTest, NothingIsReadFromSecretsOrFromThisApplication) {
    struct Case {
        const char* what;
        std::function<void(ScreenReaderTest&)> arrange;
    };
    const Case cases[] = {
        {"password field",
         [](ScreenReaderTest& t) {
             t.field->subroleValue = AccessibleSubrole::secureTextField;
         }},
        {"protected content",
         [](ScreenReaderTest& t) {
             t.field->protectedContent = true;
         }},
        {"untrusted",
         [](ScreenReaderTest& t) {
             t.permissions.accessibility = false;
         }},
        {"KeePassXC by its Linux id",
         [](ScreenReaderTest& t) {
             t.desktop.addApplication(5200, QStringLiteral("KeePassXC"),
                                      QStringLiteral("org.keepassxc.KeePassXC"));
             t.desktop.activate(5200);
         }},
        {"Bitwarden by WM_CLASS",
         [](ScreenReaderTest& t) {
             t.desktop.addApplication(5201, QStringLiteral("Bitwarden"), QStringLiteral("Bitwarden"));
             t.desktop.activate(5201);
         }},
        {"this application",
         [](ScreenReaderTest& t) {
             t.desktop.addApplication(QCoreApplication::applicationPid(), QStringLiteral("Velmora"),
                                      QString());
             t.desktop.activate(QCoreApplication::applicationPid());
         }},
    };
    for (const Case& c : cases) {
        // Undoes what the previous case arranged, so that each case is refused for its own reason
        // alone. Applications added earlier stay registered, but activating the mail application
        // puts them in the background.
        field->subroleValue = AccessibleSubrole::none;
        field->protectedContent = false;
        permissions.accessibility = true;
        desktop.activate(pid);
        c.arrange(*this);
        EXPECT_FALSE(read().has_value()) << c.what;
    }
    // With no application in front there is nothing to read, and that is no error.
    EXPECT_FALSE(ScreenReader::read(std::nullopt, 1.0).has_value());
}

TEST_F(ScreenReaderTest, NearbyTextsAreChosenByDistanceAndListedInDiscoveryOrder) {
    addLabel(QStringLiteral("far below"), QRectF(0, 900, 100, 20));
    addLabel(QStringLiteral("just above"), QRectF(0, 80, 100, 20));
    addLabel(QStringLiteral("just above"), QRectF(0, 60, 100, 20)); // duplicate: collected once
    addLabel(QStringLiteral("beside"), QRectF(420, 100, 100, 20));
    auto secret = addLabel(QStringLiteral("hunter2"), QRectF(0, 0, 10, 10));
    secret->subroleValue = AccessibleSubrole::secureTextField;
    const std::optional<ScreenContext> context = read();
    ASSERT_TRUE(context);
    // Distance decides which texts are taken, but the result keeps the order they were found in,
    // so "far below" leads although it is the farthest. The label marked as a password field is
    // left out.
    EXPECT_EQ(context->nearby, QStringLiteral("far below\njust above\nbeside"));
    // The focused field itself is not a nearby text.
    EXPECT_FALSE(context->nearby.contains(QStringLiteral("Dear Ann")));

    // The first number is the order of discovery; the list itself is already sorted by distance,
    // as selectWithin expects.
    std::vector<ScreenReader::Item> byDistance{{1, QStringLiteral("just above"), {}},
                                               {2, QStringLiteral("beside"), {}},
                                               {0, QStringLiteral("far below"), {}}};
    // "just above", a newline and "beside" make 17 characters. The 9 of "far below" no longer fit
    // into 18, so it is left out.
    EXPECT_EQ(ScreenReader::selectWithin(byDistance, 18), QStringLiteral("just above\nbeside"));
}

TEST_F(ScreenReaderTest, ABudgetCutsALongTextToItsEndOrSkipsIt) {
    const QString longText = QString(2000, QLatin1Char('a')) + QStringLiteral("END");
    std::vector<ScreenReader::Item> items{
        {0, QStringLiteral("x"), {}}, {1, longText, {}}, {2, QStringLiteral("y"), {}}};
    // 100 characters left after "x": the long text's last 98 are taken and the choice ends.
    const QString taken = ScreenReader::selectWithin(items, 100);
    // The "x" and its newline use 2 of the 100, and the remaining 98 go to the end of the long
    // text: 95 times "a" and "END". Nothing is left for "y".
    EXPECT_EQ(taken, QStringLiteral("x\n") + longText.right(98));
    // Only 30 left: the long text is skipped and the short one after it still fits.
    EXPECT_EQ(ScreenReader::selectWithin(items, 32), QStringLiteral("x\ny"));
}

TEST_F(ScreenReaderTest, ItemsWithoutPositionsPutLaterFindsFirst) {
    // Without rectangles the order of discovery stands in for distance: of three items the last
    // one found counts as nearer than the first.
    EXPECT_LT(ScreenReader::distance({2, {}, {}}, QRectF(), 3),
              ScreenReader::distance({0, {}, {}}, QRectF(), 3));
    const QRectF focused(0, 100, 400, 100);
    // Inside the field the distance is 0. Below it the gap counts in full, 240 - 200 = 40. To the
    // side it counts a quarter, (440 - 400) / 4 = 10, so a text beside the field ranks ahead of
    // one equally far below.
    EXPECT_EQ(ScreenReader::distance({0, {}, QRectF(10, 120, 10, 10)}, focused, 1), 0.0);
    EXPECT_EQ(ScreenReader::distance({0, {}, QRectF(0, 240, 10, 10)}, focused, 1), 40.0);
    EXPECT_EQ(ScreenReader::distance({0, {}, QRectF(440, 100, 10, 10)}, focused, 1), 10.0);
}

TEST_F(ScreenReaderTest, AnApplicationWithoutAccessibilityGivesOnlyItsName) {
    // Workspace knows it, the accessibility service does not (a Qt application started without it).
    desktop.addApplication(5300, QStringLiteral("Plain"), QStringLiteral("org.example.Plain"));
    auto front = desktop.frontmostApplication();
    // The front application keeps its name but gets a process id the scripted desktop does not
    // know. The name comes with that description and survives; the title and the field text need
    // the accessibility service and stay empty.
    front->pid = 5301;
    const std::optional<ScreenContext> context = ScreenReader::read(front, 1.0);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->app, QStringLiteral("Mail"));
    EXPECT_TRUE(context->title.isEmpty());
    EXPECT_TRUE(context->before.isEmpty());
}

TEST_F(ScreenReaderTest, PromptFieldsNeedMoreThanAnIdentifier) {
    ScreenContext context;
    // An id alone says nothing about what the user is writing, so neither form of the context is
    // filled from it.
    context.id = QStringLiteral("org.example.Mail");
    EXPECT_FALSE(context.promptFields().has_value());
    EXPECT_TRUE(context.recognitionContext().isEmpty());
}

TEST_F(ScreenReaderTest, AFetchStoresItsResultForLaterWaits) {
    auto fetch = ScreenFetch::start(desktop.frontmostApplication(), 0.15);
    // Once this returns true the result is stored in the fetch, and the value can be read
    // repeatedly.
    ASSERT_TRUE(fetch->waitFor(5.0));
    ASSERT_TRUE(fetch->value());
    EXPECT_EQ(fetch->value()->title, QStringLiteral("Re: plans"));

    QObject context;
    bool resumed = false;
    // The fetch has already finished, yet a wait that starts now must still call back. Events are
    // processed below until it does, and the deadline turns a lost callback into a failed check
    // instead of a hang.
    ScreenFetch::wait(fetch, 0.1, &context, [&resumed] { resumed = true; });
    QDeadlineTimer deadline(30'000);
    while (!resumed && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(resumed);
}

} // namespace
