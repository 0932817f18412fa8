#include "desktop/PasteWriter.h"

#include "platform/linux/X11KeyEvents.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"
#include "support/X11SelectionOwner.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMimeData>
#include <gtest/gtest.h>

#include "support/GtkTerminalWindow.h"
#include "support/X11TestDesktop.h"

namespace {

using Kind = GtkTerminalWindow::Kind;

// Whether any X client owns the selection `name`.
bool owned(const char* name) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, name, False));
    XCloseDisplay(display);
    return owner != 0;
}

// Pastes `text` into the terminal in front and waits until the selections got their previous contents back,
// which follows the terminal's fetch of the text (or the writer's bound for it): the text is there.
void pasteAndRestore(GtkTerminalWindow& terminal, X11KeyEvents& keys, const QString& text) {
    auto receipt = std::make_shared<PasteWriter::Receipt>();
    ASSERT_TRUE(PasteWriter::paste(text, terminal.pid(), {}, keys, receipt));
    ASSERT_TRUE(processEventsUntil([&] { return receipt->told.has_value(); }, 30'000));
    ASSERT_EQ(PasteWriter::served(*receipt), PasteWriter::Served::fetched) << "the terminal never fetched it";
    EXPECT_TRUE(QString::fromUtf8(terminal.receivedUntil(text.toUtf8())).endsWith(text))
        << terminal.received().toStdString();
}

// GNOME Terminal and MATE Terminal enable their Paste only once they have asked the clipboard's new owner
// what it offers: the text reaches them in each round, whether or not another application owned the
// clipboard before, and what the selections held comes back (nothing where nobody owned them). Xfce Terminal,
// the same terminal widget without that check, for comparison. The selections need X windows of this
// process, so each terminal's rounds run in a child started on xcb.
class GtkTerminalPaste : public ::testing::TestWithParam<Kind> {};

TEST_P(GtkTerminalPaste, EveryRoundLandsWithOrWithoutAnOwnerBefore) {
    if (!X11TestDesktop::available() || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
        GTEST_SKIP() << "needs the X11 test desktop";
    }
    if (!GtkTerminalWindow::installed(GetParam())) {
        GTEST_SKIP() << "needs " << GtkTerminalWindow::name(GetParam()) << " (scripts/install-deps.sh test)";
    }
    const std::string testName = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                                 std::string(".") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (!isChildRun()) {
        const ChildRun run = runTestInChild(QString::fromStdString(testName),
                                            {{QStringLiteral("VELMORA_TEST_QPA"), QStringLiteral("xcb")}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    TempHome home;
    QClipboard* board = QGuiApplication::clipboard();
    // Nobody owns the selections at first.
    board->setText(QStringLiteral("left over"), QClipboard::Clipboard);
    board->setText(QStringLiteral("left over"), QClipboard::Selection);
    board->clear(QClipboard::Clipboard);
    board->clear(QClipboard::Selection);
    ASSERT_FALSE(owned("CLIPBOARD"));
    ASSERT_FALSE(owned("PRIMARY"));
    GtkTerminalWindow terminal(GetParam(), QDir::homePath() + QStringLiteral("/typed"));
    ASSERT_TRUE(terminal.focus());
    X11KeyEvents keys;

    {
        SCOPED_TRACE("nobody owned the clipboard before");
        ASSERT_NO_FATAL_FAILURE(pasteAndRestore(terminal, keys, QStringLiteral("first w\u00F6rds ")));
        EXPECT_FALSE(owned("CLIPBOARD"));
        EXPECT_FALSE(owned("PRIMARY"));
    }
    {
        SCOPED_TRACE("the next round, nobody owning the clipboard again");
        ASSERT_NO_FATAL_FAILURE(pasteAndRestore(terminal, keys, QStringLiteral("second round ")));
        EXPECT_FALSE(owned("CLIPBOARD"));
        EXPECT_FALSE(owned("PRIMARY"));
    }
    {
        SCOPED_TRACE("another application owned the clipboard before");
        bool seen = false;
        const QMetaObject::Connection watch =
            QObject::connect(board, &QClipboard::changed,
                             [&](QClipboard::Mode mode) { seen |= mode == QClipboard::Clipboard; });
        const X11SelectionOwner owner({{"UTF8_STRING", "copied before"}}, {"CLIPBOARD"},
                                      X11SelectionOwner::Behaviour::answers);
        ASSERT_TRUE(owner.ownsAll());
        // The copy came before the round, as the user's own would: this process has seen it.
        ASSERT_TRUE(processEventsUntil([&] { return seen; }, 30'000));
        QObject::disconnect(watch);
        ASSERT_NO_FATAL_FAILURE(pasteAndRestore(terminal, keys, QStringLiteral("third round ")));
        EXPECT_TRUE(processEventsUntil(
            [&] { return board->text(QClipboard::Clipboard) == QStringLiteral("copied before"); }, 30'000));
        EXPECT_FALSE(owned("PRIMARY"));
    }
    {
        SCOPED_TRACE("the previous contents put back by the last round");
        ASSERT_NO_FATAL_FAILURE(pasteAndRestore(terminal, keys, QStringLiteral("fourth \u4F60\u597D")));
        EXPECT_TRUE(processEventsUntil(
            [&] { return board->text(QClipboard::Clipboard) == QStringLiteral("copied before"); }, 30'000));
    }
    EXPECT_EQ(QString::fromUtf8(terminal.received()),
              QStringLiteral("first w\u00F6rds second round third round fourth \u4F60\u597D"));
}

INSTANTIATE_TEST_SUITE_P(Terminals, GtkTerminalPaste,
                         ::testing::Values(Kind::gnomeTerminal, Kind::mateTerminal, Kind::xfceTerminal),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             switch (info.param) {
                             case Kind::gnomeTerminal:
                                 return std::string("GnomeTerminal");
                             case Kind::mateTerminal:
                                 return std::string("MateTerminal");
                             case Kind::xfceTerminal:
                                 return std::string("XfceTerminal");
                             }
                             return std::string();
                         });

} // namespace
