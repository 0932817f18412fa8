#include "platform/linux/ClipboardPasteboard.h"
#include "platform/linux/X11SelectionReader.h"
#include "support/ChildProcess.h"
#include "support/X11SelectionOwner.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QRandomGenerator>
#include <algorithm>
#include <atomic>
#include <thread>

#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

namespace {

using Representations = std::vector<std::pair<QString, QByteArray>>;
using Behaviour = X11SelectionOwner::Behaviour;

bool hasX11Desktop() {
    return X11TestDesktop::available() && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

// The selections belong to X windows of the process, so each case runs again in a child on xcb.
void runOnX11(const QString& test) {
    const ChildRun run = runTestInChild(test, {{u"VELMORA_TEST_QPA"_s, u"xcb"_s}});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(u"[       OK ] "_s + test)) << run.output.toStdString();
}

Representations savedTypes(ClipboardPasteboard& board) {
    const std::vector<Pasteboard::Item> items = board.items();
    EXPECT_LE(items.size(), 1u);
    return items.empty() ? Representations{} : items.front().representations;
}

// What another application reads from `selection` now. Our own contents are served by the toolkit on this
// thread, so the reading happens on another one meanwhile.
Representations readAsAnotherApplication(const QByteArray& selection) {
    std::atomic<bool> done{false};
    std::optional<X11SelectionReader::Representations> read;
    std::thread reader([&] {
        read = X11SelectionReader::read(selection, QDeadlineTimer(20'000), 64 << 20);
        done = true;
    });
    processEventsUntil([&] { return done.load(); });
    reader.join();
    return read.value_or(Representations{});
}

QByteArray noise(qsizetype size) {
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(7);
    for (char& byte : bytes) {
        byte = char(generator.bounded(256));
    }
    return bytes;
}

} // namespace

// Another application's contents are saved as the toolkit names them: X's text targets as one plain text in
// UTF-8 (from Latin-1 where only STRING is offered), large data taken in increments, refused types and the
// toolkit's own image type left out. Put back, they are what other applications read again.
TEST(ClipboardPasteboard, SavesAnotherApplicationsContentsAndPutsThemBack) {
    if (!hasX11Desktop()) {
        GTEST_SKIP() << "needs the X11 test desktop";
    }
    if (!isChildRun()) {
        runOnX11(u"ClipboardPasteboard.SavesAnotherApplicationsContentsAndPutsThemBack"_s);
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), u"xcb"_s);
    const QString words = u"Grüße, 你好"_s;
    const QByteArray html = "<b>Gr\xc3\xbc\xc3\x9f"
                            "e</b>";
    const QByteArray picture = noise(5 * X11SelectionOwner::incrementBytes + 123);
    {
        const X11SelectionOwner owner({{"UTF8_STRING", words.toUtf8()},
                                       {"STRING", "Gr\xfc\xdf"
                                                  "e"},
                                       {"text/html", html},
                                       {"application/x-refused", "never sent", true},
                                       {"image/png", picture},
                                       {"application/x-qt-image", "the toolkit's own"}},
                                      {"CLIPBOARD"}, Behaviour::answers);
        ASSERT_TRUE(owner.ownsAll());
        ClipboardPasteboard board;
        const Representations saved = savedTypes(board);
        const Representations expected = {
            {u"text/plain"_s, words.toUtf8()}, {u"text/html"_s, html}, {u"image/png"_s, picture}};
        EXPECT_EQ(saved, expected);

        board.clearContents();
        ASSERT_TRUE(board.writeItems({Pasteboard::Item{saved}}));
        const Representations again = readAsAnotherApplication("CLIPBOARD");
        for (const auto& representation : expected) {
            EXPECT_NE(std::find(again.cbegin(), again.cend(), representation), again.cend())
                << representation.first.toStdString();
        }
    }
    {
        // Latin-1 text alone, in the primary selection.
        const X11SelectionOwner owner({{"STRING", "Gr\xfc\xdf"
                                                  "e"}},
                                      {"PRIMARY"}, Behaviour::answers);
        ASSERT_TRUE(owner.ownsAll());
        ClipboardPasteboard primary(ClipboardPasteboard::Selection::primary);
        EXPECT_EQ(savedTypes(primary), (Representations{{u"text/plain"_s, u"Grüße"_s.toUtf8()}}));
    }
}

// An owner that stopped answering, or sends its data only after the save's bound (1.5 s), is not waited for:
// nothing is saved. The toolkit's own read would have waited up to five seconds for each answer and kept the
// late data.
TEST(ClipboardPasteboard, SavesNothingOfAnOwnerThatDoesNotAnswerInTime) {
    if (!hasX11Desktop()) {
        GTEST_SKIP() << "needs the X11 test desktop";
    }
    if (!isChildRun()) {
        runOnX11(u"ClipboardPasteboard.SavesNothingOfAnOwnerThatDoesNotAnswerInTime"_s);
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), u"xcb"_s);
    const struct {
        const char* name;
        Behaviour behaviour;
    } cases[] = {{"hangs", Behaviour::hangs}, {"stalls on its data", Behaviour::stallsOnData}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const X11SelectionOwner owner({{"UTF8_STRING", "the owner's words"}, {"text/html", "<p>words</p>"}},
                                      {"CLIPBOARD"}, c.behaviour, 3000);
        ASSERT_TRUE(owner.ownsAll());
        ClipboardPasteboard board;
        EXPECT_TRUE(board.items().empty());
    }
}
