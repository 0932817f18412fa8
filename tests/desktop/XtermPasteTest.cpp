#include "desktop/PasteWriter.h"

#include "platform/linux/X11KeyEvents.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"
#include "support/X11SelectionOwner.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "support/X11TestDesktop.h"

namespace {

// A real xterm, which has nothing on the accessibility bus and pastes on Shift+Insert only (Ctrl+Shift+V
// types ^V there): the text reaches it, and the clipboard and the primary selection hold what they held
// before. The selections need X windows of this process, so the paste runs in a child started on xcb.
TEST(XtermPaste, TextReachesXtermAndBothSelectionsComeBack) {
    if (!X11TestDesktop::available() || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
        GTEST_SKIP() << "needs the X11 test desktop";
    }
    if (!XtermWindow::installed()) {
        GTEST_SKIP() << "needs xterm (scripts/install-deps.sh test)";
    }
    if (!isChildRun()) {
        const ChildRun run =
            runTestInChild(QStringLiteral("XtermPaste.TextReachesXtermAndBothSelectionsComeBack"),
                           {{QStringLiteral("VELMORA_TEST_QPA"), QStringLiteral("xcb")}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    TempHome home;
    XtermWindow xterm(QDir::homePath() + QStringLiteral("/typed"));
    ASSERT_TRUE(xterm.focus());
    QClipboard* board = QGuiApplication::clipboard();
    board->setText(QStringLiteral("copied before"), QClipboard::Clipboard);
    board->setText(QStringLiteral("selected before"), QClipboard::Selection);

    X11KeyEvents keys;
    const QString text = QStringLiteral("Hello w\u00F6rld \u4F60\u597D");
    auto receipt = std::make_shared<PasteWriter::Receipt>();
    ASSERT_TRUE(PasteWriter::paste(text, xterm.pid(), {}, keys, receipt));
    EXPECT_EQ(QString::fromUtf8(xterm.receivedUntil(text.toUtf8())), text);
    EXPECT_TRUE(processEventsUntil(
        [&] { return PasteWriter::served(*receipt) != PasteWriter::Served::waiting; }, 30'000));
    EXPECT_EQ(PasteWriter::served(*receipt), PasteWriter::Served::fetched);
    EXPECT_TRUE(processEventsUntil(
        [&] {
            return board->text(QClipboard::Clipboard) == QStringLiteral("copied before") &&
                   board->text(QClipboard::Selection) == QStringLiteral("selected before");
        },
        30'000));
}

// Another application owns both selections and no longer answers, or sends its data only after the save's
// bound: the paste goes on without their contents, which are not put back (nobody owns the selections after
// the paste). Had the late data been waited for, it would have been put back.
TEST(XtermPaste, ThePasteGoesOnPastAnOwnerThatDoesNotAnswerInTime) {
    if (!X11TestDesktop::available() || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
        GTEST_SKIP() << "needs the X11 test desktop";
    }
    if (!XtermWindow::installed()) {
        GTEST_SKIP() << "needs xterm (scripts/install-deps.sh test)";
    }
    if (!isChildRun()) {
        const ChildRun run =
            runTestInChild(QStringLiteral("XtermPaste.ThePasteGoesOnPastAnOwnerThatDoesNotAnswerInTime"),
                           {{QStringLiteral("VELMORA_TEST_QPA"), QStringLiteral("xcb")}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    TempHome home;
    XtermWindow xterm(QDir::homePath() + QStringLiteral("/typed"));
    ASSERT_TRUE(xterm.focus());
    X11KeyEvents keys;
    const struct {
        const char* name;
        X11SelectionOwner::Behaviour behaviour;
        QString text;
    } cases[] = {
        {"hangs", X11SelectionOwner::Behaviour::hangs, QStringLiteral("past a hung owner ")},
        {"stalls on its data", X11SelectionOwner::Behaviour::stallsOnData, QStringLiteral("past a slow one")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const X11SelectionOwner owner({{"UTF8_STRING", "the owner's words"}}, {"CLIPBOARD", "PRIMARY"},
                                      c.behaviour, 3000);
        ASSERT_TRUE(owner.ownsAll());
        // A window of ours shows after the copy, as the round's panel does: the toolkit takes a selection
        // with the time of the latest X event it saw, and the server refuses a time older than the copy.
        QWidget panel;
        panel.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel, 60'000));
        ASSERT_TRUE(xterm.focus());
        auto receipt = std::make_shared<PasteWriter::Receipt>();
        ASSERT_TRUE(PasteWriter::paste(c.text, xterm.pid(), {}, keys, receipt));
        EXPECT_TRUE(QString::fromUtf8(xterm.receivedUntil(c.text.toUtf8())).endsWith(c.text));
        EXPECT_TRUE(processEventsUntil(
            [&] { return PasteWriter::served(*receipt) != PasteWriter::Served::waiting; }, 30'000));
        EXPECT_EQ(PasteWriter::served(*receipt), PasteWriter::Served::fetched);
        EXPECT_TRUE(processEventsUntil(
            [&] { return owner.nobodyOwns("CLIPBOARD") && owner.nobodyOwns("PRIMARY"); }, 30'000));
    }
}

} // namespace
