#include "platform/Defaults.h"
#include "platform/linux/AtspiBus.h"
#include "platform/linux/X11SelectionReader.h"
#include "round/DictationResultPanel.h"
#include "round/SubtitlePanel.h"
#include "round/VoiceLevel.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <future>

#include "support/X11TestDesktop.h"

#include <X11/Xatom.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The names of the atoms a window carries in an ATOM-list property.
QStringList atomNames(Display* display, Window window, const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    QStringList names;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, XA_ATOM,
                           &type, &format, &count, &remaining, &data) == Success &&
        data) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            names << QString::fromLatin1(name);
            XFree(name);
        }
        XFree(data);
    }
    return names;
}

// Asks from a thread of its own while this thread goes on answering: the toolkit's accessibility bridge
// answers on the main thread, as it does for a screen reader in another process.
template <typename Work>
auto meanwhile(Work&& work) {
    auto answer = std::async(std::launch::async, std::forward<Work>(work));
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return answer.get();
}

// One object on the accessibility bus, as a screen reader sees it.
struct BusObject {
    QString path;
    QString role; // the role's name: "push button", "label"...
    QString name;
};

const QString accessibleInterface = u"org.a11y.atspi.Accessible"_s;
const QString actionInterface = u"org.a11y.atspi.Action"_s;
// A hang guard: the bridge answers at its next turn of the loop.
constexpr int busTimeoutMs = 30'000;

// Every object of this process's application on the accessibility bus, from its root down (at most 200).
std::vector<BusObject> objectsOfThisProcess() {
    std::vector<BusObject> found;
    const std::optional<QString> service =
        AtspiBus::serviceOf(QCoreApplication::applicationPid(), busTimeoutMs);
    if (!service) {
        return found;
    }
    QStringList pending{u"/org/a11y/atspi/accessible/root"_s};
    while (!pending.isEmpty() && found.size() < 200) {
        const QString path = pending.takeFirst();
        const auto role =
            AtspiBus::call(*service, path, accessibleInterface, u"GetRoleName"_s, {}, busTimeoutMs);
        const auto name = AtspiBus::property(*service, path, accessibleInterface, u"Name"_s, busTimeoutMs);
        found.push_back({path, role && !role->isEmpty() ? role->first().toString() : QString(),
                         name ? name->toString() : QString()});
        const auto children =
            AtspiBus::call(*service, path, accessibleInterface, u"GetChildren"_s, {}, busTimeoutMs);
        if (!children || children->isEmpty() || !children->first().canConvert<QDBusArgument>()) {
            continue;
        }
        const QDBusArgument list = children->first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString owner;
            QDBusObjectPath child;
            list.beginStructure();
            list >> owner >> child;
            list.endStructure();
            if (owner == *service) {
                pending.append(child.path());
            }
        }
        list.endArray();
    }
    return found;
}

// The object named `name` with the role `role`, once the bus shows it (the bridge registers the application
// and learns of a shown window as its events arrive).
std::optional<BusObject> waitForObject(const QStringList& roles, const QString& name) {
    QDeadlineTimer guard(60'000);
    std::vector<BusObject> objects;
    while (!guard.hasExpired()) {
        objects = meanwhile(objectsOfThisProcess);
        for (const BusObject& object : objects) {
            if (roles.contains(object.role) && object.name == name) {
                return object;
            }
        }
        processEventsFor(50);
    }
    QStringList seen;
    for (const BusObject& object : objects) {
        seen << object.role + u" \""_s + object.name + u'"';
    }
    ADD_FAILURE() << "no " << roles.join(u'/').toStdString() << " \"" << name.toStdString()
                  << "\" on the bus; it shows: " << seen.join(u", "_s).toStdString();
    return std::nullopt;
}

// Presses `object` through its accessible action "Press", as a screen reader's user does; false when it has
// no such action or the press was refused.
bool pressOnTheBus(const BusObject& object) {
    return meanwhile([path = object.path] {
        const std::optional<QString> service =
            AtspiBus::serviceOf(QCoreApplication::applicationPid(), busTimeoutMs);
        if (!service) {
            return false;
        }
        const auto count = AtspiBus::property(*service, path, actionInterface, u"NActions"_s, busTimeoutMs);
        for (int i = 0; count && i < count->toInt(); ++i) {
            const auto name =
                AtspiBus::call(*service, path, actionInterface, u"GetName"_s, {i}, busTimeoutMs);
            if (name && !name->isEmpty() &&
                name->first().toString().compare(u"press"_s, Qt::CaseInsensitive) == 0) {
                const auto done =
                    AtspiBus::call(*service, path, actionInterface, u"DoAction"_s, {i}, busTimeoutMs);
                return done && !done->isEmpty() && done->first().toBool();
            }
        }
        return false;
    });
}

bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer guard(60'000);
    while (!done()) {
        if (guard.hasExpired()) {
            return false;
        }
        processEventsFor(20);
    }
    return true;
}

} // namespace

// Under the real X server and its accessibility bus: a screen reader reads the capsule's line and its two
// buttons, in both languages, and presses them through their actions, while the keyboard focus stays where
// the user types. Runs in a child process on the xcb platform with the toolkit's accessibility on.
TEST(PanelsOnX11, ChildShowsTheCapsuleToAScreenReader) {
    if (!isChildRun()) {
        GTEST_SKIP() << "runs in a child process";
    }
    TempHome home;
    X11TestDesktop desktop;
    ASSERT_TRUE(desktop.display);
    desktop.openFocusedWindow();
    Window before = 0;
    int revert = 0;
    XGetInputFocus(desktop.display, &before, &revert);
    ASSERT_NE(before, 0u);
    auto focusStayed = [&] {
        Window focused = 0;
        XGetInputFocus(desktop.display, &focused, &revert);
        return focused == before && QApplication::activeWindow() == nullptr;
    };

    struct Language {
        QString code;
        QString text;
        QString message;
        QString line; // what the capsule shows, and says
        QString copy;
        QString copied;
        QString close;
    };
    const Language languages[] = {
        {u"en"_s, u"Hello world."_s, u"Text written, not sent"_s, u"Text written, not sent · Hello world."_s,
         u"Copy"_s, u"Copied"_s, u"Close"_s},
        {u"zh-Hans"_s, u"你好，世界。"_s, u"文字已写入，未发送"_s, u"文字已写入，未发送 · 你好，世界。"_s,
         u"复制"_s, u"已复制"_s, u"关闭"_s},
    };
    const QStringList textRoles{u"label"_s, u"static"_s};
    const QStringList buttonRoles{u"push button"_s};
    for (const Language& language : languages) {
        SCOPED_TRACE(language.code.toStdString());
        Defaults::standard().set(u"language"_s, language.code);
        DictationResultPanel capsule;
        capsule.show(language.text, language.message);

        ASSERT_TRUE(waitForObject(textRoles, language.line));
        const std::optional<BusObject> copy = waitForObject(buttonRoles, language.copy);
        ASSERT_TRUE(copy);
        const std::optional<BusObject> close = waitForObject(buttonRoles, language.close);
        ASSERT_TRUE(close);

        // Copy puts the whole text on the clipboard, as another application reads it, and says so.
        ASSERT_TRUE(pressOnTheBus(*copy));
        const auto pasted = [&] {
            const auto read = meanwhile(
                [] { return X11SelectionReader::read("CLIPBOARD", QDeadlineTimer(busTimeoutMs), 1 << 20); });
            for (const auto& [type, data] : read.value_or(X11SelectionReader::Representations())) {
                if (type == u"text/plain"_s) {
                    return QString::fromUtf8(data);
                }
            }
            return QString();
        };
        EXPECT_TRUE(waitFor([&] { return pasted() == language.text; })) << pasted().toStdString();
        EXPECT_TRUE(waitForObject(buttonRoles, language.copied));
        EXPECT_TRUE(focusStayed());

        // Close takes the capsule away.
        capsule.show(language.text, language.message);
        const std::optional<BusObject> closeAgain = waitForObject(buttonRoles, language.close);
        ASSERT_TRUE(closeAgain);
        ASSERT_TRUE(pressOnTheBus(*closeAgain));
        EXPECT_TRUE(waitFor([&] { return !capsule.shown() && !capsule.window()->isVisible(); }));
        EXPECT_TRUE(focusStayed());
    }
}

TEST(PanelsOnX11, AScreenReaderReadsTheCapsuleAndPressesItsButtons) {
    if (!X11TestDesktop::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the window tests on the X server of scripts/with-desktop.sh";
        }
        GTEST_SKIP() << "no test desktop";
    }
    const ChildRun child =
        runTestInChild(u"PanelsOnX11.ChildShowsTheCapsuleToAScreenReader"_s,
                       {{u"VELMORA_TEST_QPA"_s, u"xcb"_s}, {u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON"_s, u"1"_s}});
    EXPECT_EQ(child.exitCode, 0) << qPrintable(child.output);
    EXPECT_TRUE(child.output.contains(u"[  PASSED  ] 1 test"_s)) << qPrintable(child.output);
}

// Under the real X server: showing the panels leaves the keyboard focus where it was. Runs in a child process
// on the xcb platform.
TEST(PanelsOnX11, ChildShowsPanelsWithoutTakingFocus) {
    if (!isChildRun()) {
        GTEST_SKIP() << "runs in a child process";
    }
    X11TestDesktop desktop;
    ASSERT_TRUE(desktop.display);
    desktop.openFocusedWindow();
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(desktop.display, &focused, &revert);
    const Window before = focused;
    ASSERT_NE(before, 0u);

    SubtitlePanel pill;
    pill.showRecording();
    DictationResultPanel capsule;
    capsule.show(u"text"_s, u"Text preserved"_s);
    processEventsFor(300);
    ASSERT_TRUE(pill.isVisible());
    ASSERT_TRUE(capsule.window()->isVisible());
    XGetInputFocus(desktop.display, &focused, &revert);
    EXPECT_EQ(focused, before);
    EXPECT_EQ(QApplication::activeWindow(), nullptr);
    // Neither panel is a window of its own to the taskbar or the pager; both stay shown again after a hide.
    const std::initializer_list<QWidget*> panels{&pill, capsule.window()};
    for (int shown = 0; shown < 2; ++shown) {
        for (QWidget* panel : panels) {
            const Window window = panel->winId();
            const QStringList state = atomNames(desktop.display, window, "_NET_WM_STATE");
            EXPECT_TRUE(state.contains(u"_NET_WM_STATE_SKIP_TASKBAR"_s))
                << panel->objectName().toStdString() << ": " << state.join(u' ').toStdString();
            EXPECT_TRUE(state.contains(u"_NET_WM_STATE_SKIP_PAGER"_s))
                << panel->objectName().toStdString() << ": " << state.join(u' ').toStdString();
            EXPECT_TRUE(atomNames(desktop.display, window, "_NET_WM_WINDOW_TYPE")
                            .contains(u"_NET_WM_WINDOW_TYPE_UTILITY"_s));
        }
        if (shown == 0) {
            // A window manager drops the state of a window it unmaps: it must come back with the next show.
            for (QWidget* panel : panels) {
                panel->hide();
                XDeleteProperty(desktop.display, panel->winId(),
                                XInternAtom(desktop.display, "_NET_WM_STATE", False));
                XSync(desktop.display, False);
                panel->show();
            }
            XSync(desktop.display, False);
            processEventsFor(200);
        }
    }
    // Keys still go to the window that had the focus.
    desktop.tap(XK_a);
    EXPECT_EQ(desktop.receivedPresses().size(), 1);
    capsule.showRetry(u"failed"_s, [] {});
    pill.showStatus(VoiceLevel::shared(), false, true, false);
    processEventsFor(300);
    XGetInputFocus(desktop.display, &focused, &revert);
    EXPECT_EQ(focused, before);
}

TEST(PanelsOnX11, ShowingPanelsKeepsTheFocusOfAnotherWindow) {
    if (!X11TestDesktop::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the window tests on the X server of scripts/with-desktop.sh";
        }
        GTEST_SKIP() << "no test desktop";
    }
    const ChildRun child = runTestInChild(u"PanelsOnX11.ChildShowsPanelsWithoutTakingFocus"_s,
                                          {{u"VELMORA_TEST_QPA"_s, u"xcb"_s}});
    EXPECT_EQ(child.exitCode, 0) << qPrintable(child.output);
    EXPECT_TRUE(child.output.contains(u"[  PASSED  ] 1 test"_s)) << qPrintable(child.output);
}
