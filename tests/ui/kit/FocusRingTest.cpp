/*
 * Compares pictures of controls with and without the keyboard focus to prove that a focus ring is
 * drawn and where it lands. A table of builders supplies the controls, and the fixture supplies an
 * active window, already in keyboard mode, with a spare widget that holds the focus for the
 * picture without a ring. The first test goes through the whole table in light and dark and asks
 * that the picture change with the focus and change back after it. The second works pixel by pixel
 * on text buttons: it finds the box of the text and the box of the changed pixels, and checks that
 * the ring surrounds the text without touching it.
 */
#include "ui/kit/FocusRing.h"

#include "core/AppearanceService.h"
#include "history/HistoryEntry.h"
#include "support/TempHome.h"
#include "ui/dictionary/WordCard.h"
#include "ui/history/HistoryRows.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/PageControls.h"
#include "ui/onboarding/OnboardingKit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QUuid>
#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

// What one row of the table puts in the window: the widget whose picture is compared and the one that
// takes the focus (the same, or a field inside a painted box, or a list around its card).
struct Made {
    QWidget* shown;
    QWidget* focused;
};

struct KitControl {
    const char* name;
    std::function<Made(QWidget* parent)> make;
};

// For controls that draw their own ring: the widget pictured is also the one that takes the focus.
Made same(QWidget* widget) {
    return {widget, widget};
}

HistoryEntry someEntry() {
    HistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.raw = u"hello there"_s;
    entry.clean = u"Hello there."_s;
    return entry;
}

const std::vector<KitControl>& kitControls() {
    static const std::vector<KitControl> table = {
        {"circle button",
         [](QWidget* p) {
             return same(new CircleButton(u"xmark"_s, 28, 12, p));
         }},
        {"text button",
         [](QWidget* p) {
             return same(new TextButton(u"Cancel"_s, p));
         }},
        {"primary pill button",
         [](QWidget* p) {
             return same(new PillButton(PillButton::Style::primary, u"Add"_s, 30, p));
         }},
        {"secondary pill button",
         [](QWidget* p) {
             return same(new PillButton(PillButton::Style::secondary, u"Sign out"_s, 30, p));
         }},
        {"selected filter pill",
         [](QWidget* p) {
             // The filter as a whole is pictured, while the focus goes to the pill inside it. The
             // selected and the unselected pill have rows of their own, since a ring that shows on
             // one look could be lost on the other.
             auto* filter = new PillFilter(
                 {{u"a"_s, u"All"_s, u"pill-a"_s}, {u"b"_s, u"Mine"_s, u"pill-b"_s}}, u"a"_s, {}, p);
             return Made{filter, filter->pill(0)};
         }},
        {"filter pill",
         [](QWidget* p) {
             auto* filter = new PillFilter(
                 {{u"a"_s, u"All"_s, u"pill-a"_s}, {u"b"_s, u"Mine"_s, u"pill-b"_s}}, u"a"_s, {}, p);
             return Made{filter, filter->pill(1)};
         }},
        {"selected segment",
         [](QWidget* p) {
             auto* seg = new Seg({{1, u"Light"_s}, {2, u"Dark"_s}}, 1, p);
             return Made{seg, seg->segment(0)};
         }},
        {"segment",
         [](QWidget* p) {
             auto* seg = new Seg({{1, u"Light"_s}, {2, u"Dark"_s}}, 1, p);
             return Made{seg, seg->segment(1)};
         }},
        {"switch off",
         [](QWidget* p) {
             return same(new Switch(p));
         }},
        {"switch on",
         [](QWidget* p) {
             auto* control = new Switch(p);
             control->setChecked(true);
             return same(control);
         }},
        {"brand button",
         [](QWidget* p) {
             return same(new BrandButton(u"Add"_s, p));
         }},
        {"onboarding button",
         [](QWidget* p) {
             return same(new YellowButton(u"Continue"_s, p));
         }},
        {"word card",
         [](QWidget* p) {
             auto* card = new WordCard(nullptr, p);
             card->setWord({QUuid::createUuid(), u"Velmora"_s, false}, false);
             card->setFixedSize(200, WordCard::cardHeight);
             return same(card);
         }},
        {"search field",
         [](QWidget* p) {
             auto* header = new PageHeader(u"History"_s, true, p);
             header->setSearchText(u"x"_s);
             header->openSearch();
             // A picture taken during the fade would differ from the next one without any ring,
             // and the comparison would prove nothing.
             QTest::qWait(200); // the field's fade-in
             return Made{header, header->searchField()};
         }},
        {"selected history card in its list",
         [](QWidget* p) {
             // Here the focus belongs to the list and not to the card, so the picture can change
             // just if something inside the list draws differently when the list has the focus.
             auto* list = new QWidget(p);
             list->setFocusPolicy(Qt::StrongFocus);
             auto* column = new QHBoxLayout(list);
             auto* row = new HistoryListRow(someEntry(), true, nullptr, list);
             row->setFixedSize(280, 64);
             column->addWidget(row);
             return Made{list, list};
         }},
    };
    return table;
}

class FocusRingTest : public ::testing::Test {
protected:
    FocusRingTest() {
        auto* layout = new QHBoxLayout(&window);
        layout->addWidget(&dummy);
        dummy.setFocusPolicy(Qt::StrongFocus);
        window.resize(700, 120);
        window.show();
        window.activateWindow();
        // Focus changes need an active window. EXPECT is used because GoogleTest's fatal ASSERT
        // macros do not work in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window, 60'000));
        // The user pressed Tab: from then on the window shows where the focus is.
        dummy.setFocus();
        QTest::keyClick(&dummy, Qt::Key_Tab);
        EXPECT_TRUE(window.testAttribute(Qt::WA_KeyboardFocusChange));
    }
    // The appearance service is shared by the whole process, so the choice is put back for the
    // tests that follow. A destructor does this even when an ASSERT has ended the test early, and
    // its body runs while the temporary home still exists.
    ~FocusRingTest() override { AppearanceService::shared().setChoice(AppearanceService::Choice::system); }

    TempHome home;
    QWidget window;
    // Becomes a child of the window through the layout, although it is a member. Declared after
    // the window, it is destroyed first and leaves its parent in time; the other way round the
    // window would try to delete it.
    QWidget dummy; // holds the focus while a control is drawn without it
};

} // namespace

TEST_F(FocusRingTest, EveryKitControlDrawsARingWhileItHasTheKeyboardFocus) {
    for (const bool dark : {false, true}) {
        // Set before the controls are built, so they are made and drawn under the appearance being
        // tested.
        AppearanceService::shared().setChoice(dark ? AppearanceService::Choice::dark
                                                   : AppearanceService::Choice::light);
        for (const KitControl& row : kitControls()) {
            SCOPED_TRACE(std::string(row.name) + (dark ? " dark" : " light"));
            const Made made = row.make(&window);
            window.layout()->addWidget(made.shown);
            made.shown->show();
            // Lets the layout settle first: a control that still changed size between two pictures
            // would make them differ for the wrong reason.
            QCoreApplication::processEvents();

            dummy.setFocus(Qt::TabFocusReason);
            // The picture without a ring is worth something just if the focus has really moved
            // away.
            ASSERT_FALSE(made.focused->hasFocus());
            const QImage without = made.shown->grab().toImage();
            made.focused->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            ASSERT_TRUE(made.focused->hasFocus());
            const QImage with = made.shown->grab().toImage();
            EXPECT_NE(with, without);

            // Losing the focus takes the ring away again.
            dummy.setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            // This also guards the check above: had the difference come from an animation or a
            // late layout, the picture would not return to exactly what it was.
            EXPECT_EQ(made.shown->grab().toImage(), without);
            // The focused widget is the shown one or lies inside it, so one delete removes both.
            delete made.shown;
        }
    }
}

// Text buttons get a stricter test, because a ring drawn close around a small label can cross a
// descender, an underline or a trailing symbol.
TEST_F(FocusRingTest, TheRingOfATextButtonGoesAroundItsTextNeverOverIt) {
    struct Row {
        const char* name;
        std::function<void(TextButton*)> dress;
        QString text;
    };
    const std::vector<Row> rows = {
        {"a link with a descender", [](TextButton* b) { b->setFont(Fonts::system(12)); }, u"Skip"_s},
        {"a link with a trailing chevron",
         [](TextButton* b) {
             b->setFont(Fonts::system(12));
             b->setTrailingSymbol(u"chevron.right"_s, 10, 2);
         },
         u"All"_s},
        {"an underlined link",
         [](TextButton* b) {
             b->setFont(Fonts::system(11.5, QFont::Medium));
             b->setUnderline(true);
         },
         u"Check for updates"_s},
        {"a bold link", [](TextButton* b) { b->setFont(Fonts::system(13, QFont::DemiBold)); },
         u"Check for updates"_s},
        {"a Chinese link", [](TextButton* b) { b->setFont(Fonts::system(12)); }, u"跳过"_s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto* button = new TextButton(row.text, &window);
        // Font, symbol and underline are set before the button is laid out, so both pictures show
        // it at its final size.
        row.dress(button);
        window.layout()->addWidget(button);
        button->show();
        QCoreApplication::processEvents();
        dummy.setFocus(Qt::TabFocusReason);
        const QImage without = button->grab().toImage();
        button->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        const QImage with = button->grab().toImage();
        // The loops below read both pictures at the same coordinates, which needs equal sizes.
        ASSERT_EQ(with.size(), without.size());

        // The text's ink: what differs from the background, read at a corner, without the ring.
        const QRgb background = without.pixel(0, 0);
        // Both boxes start out null. Uniting a null rectangle with a pixel gives that pixel, so
        // they grow to the smallest box around what was found.
        QRect ink;
        QRect ring;
        for (int y = 0; y < without.height(); ++y) {
            for (int x = 0; x < without.width(); ++x) {
                if (without.pixel(x, y) != background) {
                    ink |= QRect(x, y, 1, 1);
                }
                if (with.pixel(x, y) != without.pixel(x, y)) {
                    ring |= QRect(x, y, 1, 1);
                }
            }
        }
        // Without ink there would be no text box to protect, and the checks below would say
        // nothing.
        ASSERT_FALSE(ink.isEmpty());
        ASSERT_FALSE(ring.isEmpty()) << "no ring drawn";
        // Nothing of the ring lands on the text or next to it; the ring is on every side of it.
        const QRect clear = ink.adjusted(-1, -1, 1, 1);
        for (int y = clear.top(); y <= clear.bottom(); ++y) {
            for (int x = clear.left(); x <= clear.right(); ++x) {
                ASSERT_EQ(with.pixel(x, y), without.pixel(x, y))
                    << "the ring covers the text at " << x << "," << y << " of " << with.width() << "x"
                    << with.height() << ", text " << ink.left() << "," << ink.top() << " to " << ink.right()
                    << "," << ink.bottom();
            }
        }
        // Needed beside the loop above, which a line drawn on one side alone would also pass. The
        // changed pixels must reach past the text at the left, right, top and bottom.
        EXPECT_LT(ring.left(), ink.left());
        EXPECT_GT(ring.right(), ink.right());
        EXPECT_LT(ring.top(), ink.top());
        EXPECT_GT(ring.bottom(), ink.bottom());
        delete button;
    }
}
