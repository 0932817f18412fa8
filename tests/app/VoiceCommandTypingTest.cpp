#include "cleanup/VoiceCommand.h"
#include "platform/linux/X11KeyEvents.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include <X11/Xlib.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const char windowTest[] = "VoiceCommandTyping.TestWindow";

// A real X window in a process of its own (this one renders offscreen): a line edit that prints READY once
// it has the keyboard focus and, when Return reaches it, its text (as UTF-8 hex) and quits.
class TestWindow {
public:
    bool start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORA_TEST_CHILD"_s, u"1"_s);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationFilePath(),
                        {u"--gtest_filter="_s + QLatin1StringView(windowTest), u"-platform"_s, u"xcb"_s});
        // A hang guard only: the window's process starts and takes the focus late on a loaded desktop.
        return readLine(u"READY"_s, 60'000).has_value();
    }

    // The next line starting with `prefix` (the rest of it), waiting up to `ms` while the event loop runs.
    std::optional<QString> readLine(const QString& prefix, int ms) {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith(prefix)) {
                    return line.mid(prefix.size());
                }
            }
            if (m_process.state() == QProcess::NotRunning && !m_process.canReadLine()) {
                return std::nullopt;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            m_process.waitForReadyRead(10);
        }
        return std::nullopt;
    }

    std::optional<QString> typedText() {
        const auto hex = readLine(u"TEXT:"_s, 30'000);
        if (!hex) {
            return std::nullopt;
        }
        return QString::fromUtf8(QByteArray::fromHex(hex->toLatin1()));
    }

    ~TestWindow() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
};

// The keycodes whose first symbol is `keysym` in the display's keyboard map now.
int keycodesWith(unsigned long keysym) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return -1;
    }
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    int count = 0;
    for (int code = minCode; map && code <= maxCode; ++code) {
        count += map[(code - minCode) * perCode] == keysym ? 1 : 0;
    }
    XFree(map);
    XCloseDisplay(display);
    return count;
}

bool onTestDesktop() {
    return qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP") && qEnvironmentVariableIsSet("DISPLAY");
}

} // namespace

// The child's side: the window itself.
TEST(VoiceCommandTyping, TestWindow) {
    if (!isChildRun()) {
        GTEST_SKIP() << "runs as the window of the typing test";
    }
    QLineEdit edit;
    edit.resize(400, 40);
    QObject::connect(&edit, &QLineEdit::returnPressed, [&edit] {
        std::printf("TEXT:%s\n", edit.text().toUtf8().toHex().constData());
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    edit.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit, 60'000));
    // No window manager runs: activating sets the X input focus on the window directly.
    edit.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&edit, 60'000));
    edit.setFocus();
    std::printf("READY\n");
    std::fflush(stdout);
    QTimer::singleShot(20'000, &QCoreApplication::quit);
    QCoreApplication::exec();
}

TEST(VoiceCommandTyping, RuleTextAndReturnReachAnXWindow) {
    if (!onTestDesktop()) {
        GTEST_SKIP() << "needs the test desktop (VELMORA_TEST_DESKTOP)";
    }
    X11KeyEvents keys;
    KeyEvents::setCurrent(&keys);
    const auto restore = qScopeGuard([] { KeyEvents::setCurrent(nullptr); });
    // Keys of the map, Shift for capitals, borrowed keycodes for what the map lacks (Latin-1, CJK, an emoji
    // outside the Basic Multilingual Plane), and a character typed twice on its borrowed key.
    const QList<QString> texts = {u"/clear"_s, u"Ab ü 新😀 新!"_s};
    for (const QString& text : texts) {
        TestWindow window;
        ASSERT_TRUE(window.start()) << "the test window did not have the focus within 60 s";
        VoiceCommand::perform(VoiceCommand(CommandRule{QUuid::createUuid(), {u"x"_s}, text, true}));
        EXPECT_EQ(window.typedText(), text);
    }
    EXPECT_EQ(keys.heldModifiers(), 0u);
    // The borrowed keycodes go back to having no symbols.
    const unsigned long emoji = 0x1000000 + U'😀';
    EXPECT_EQ(keycodesWith(emoji), 1);
    keys.restoreBorrowedKeys();
    EXPECT_EQ(keycodesWith(emoji), 0);
}

TEST(VoiceCommandTyping, KeysGoOutWithExactlyTheModifiersAsked) {
    if (!onTestDesktop()) {
        GTEST_SKIP() << "needs the test desktop (VELMORA_TEST_DESKTOP)";
    }
    X11KeyEvents keys;
    KeyEvents::setCurrent(&keys);
    const auto restore = qScopeGuard([&keys] {
        keys.restoreBorrowedKeys();
        KeyEvents::setCurrent(nullptr);
    });
    TestWindow window;
    ASSERT_TRUE(window.start()) << "the test window did not have the focus within 60 s";
    constexpr int shiftKey = 56, aKey = 0;
    ASSERT_TRUE(keys.postKey(shiftKey, true, 0));
    EXPECT_EQ(keys.heldModifiers(), KeyEvents::shiftFlag);
    // A held Shift changes no typed character.
    VoiceCommand::typeText(u"ab1"_s);
    // Command-A (Control on this desktop) selects all, the held Shift lifted meanwhile; typing replaces it.
    ASSERT_TRUE(keys.postKey(aKey, true, KeyEvents::commandFlag));
    ASSERT_TRUE(keys.postKey(aKey, false, KeyEvents::commandFlag));
    EXPECT_EQ(keys.heldModifiers(), KeyEvents::shiftFlag);
    VoiceCommand::typeText(u"z"_s);
    ASSERT_TRUE(keys.postKey(shiftKey, false, 0));
    EXPECT_EQ(keys.heldModifiers(), 0u);
    VoiceCommand::typeText(u"!"_s);
    VoiceCommand::pressReturn();
    EXPECT_EQ(window.typedText(), u"z!"_s);
    EXPECT_FALSE(keys.postKey(999, true, 0)); // no such key
}
