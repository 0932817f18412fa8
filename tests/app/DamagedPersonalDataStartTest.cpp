#include "backend/AccountBinding.h"
#include "base/Paths.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Accessibility.h"
#include "platform/Defaults.h"
#include "support/SignedInProgram.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "support/X11TestDesktop.h"

#include <X11/extensions/XTest.h>

using namespace Qt::Literals::StringLiterals;

// The whole program started signed in to an account whose personal data cannot be opened: the dictionary page
// and the "Dictionary & settings" note say so, whatever order the start's work ran in.
namespace {

const QString account = u"acct-damaged"_s;
const QString failure = u"Personal data could not be opened. Existing data was preserved."_s;

using Elements = std::vector<std::shared_ptr<AccessibleElement>>;

// Whether the element is on screen: the toolkit gives a widget that is not shown no extent.
bool shown(AccessibleElement& element) {
    const std::optional<QRectF> frame = element.frame();
    return frame && !frame->isEmpty();
}

// Walks the program's accessible tree (bounded), calling `visit` with each element and its children.
void walk(qint64 pid, const std::function<void(AccessibleElement&, const Elements&)>& visit) {
    const std::shared_ptr<AccessibleElement> application = Accessibility::current().application(pid);
    if (!application) {
        return;
    }
    int visited = 0;
    const std::function<void(AccessibleElement&, int)> step = [&](AccessibleElement& element, int depth) {
        if (++visited > 5'000 || depth > 40) {
            return;
        }
        const Elements children = element.children().value_or(Elements{});
        visit(element, children);
        for (const auto& child : children) {
            if (child) {
                step(*child, depth + 1);
            }
        }
    };
    step(*application, 0);
}

// What the program shows now: whether the failure is on screen, whether a "Loading" indicator is, and the
// note of the "Dictionary & settings" row (none while that row is not shown, empty while it has no note).
struct Shown {
    bool failureShown = false;
    bool loadingShown = false;
    std::optional<QString> dictionaryNote;
};

Shown readShown(qint64 pid) {
    Shown screen;
    walk(pid, [&](AccessibleElement& element, const Elements& children) {
        const QString title = element.title().value_or(QString());
        if (title == failure && shown(element)) {
            screen.failureShown = true;
        }
        if (title == u"Loading"_s && shown(element)) {
            screen.loadingShown = true;
        }
        // The row: its title and its switch, both named "Dictionary & settings", and its note while it has
        // one to show.
        const QString row = u"Dictionary & settings"_s;
        const bool isRow = std::any_of(children.cbegin(), children.cend(), [&](const auto& child) {
            return child && child->title() == row && shown(*child);
        });
        if (isRow) {
            screen.dictionaryNote = QString();
            for (const auto& child : children) {
                const QString text = child ? child->title().value_or(QString()) : QString();
                if (!text.isEmpty() && text != row && shown(*child)) {
                    screen.dictionaryNote = text;
                }
            }
        }
    });
    return screen;
}

// Clicks the centre of the element named `title` that is on screen, as a user would; false while none is.
bool clickShown(X11TestDesktop& desktop, qint64 pid, const QString& title) {
    std::optional<QRectF> target;
    walk(pid, [&](AccessibleElement& element, const Elements&) {
        if (!target && element.title() == title && shown(element)) {
            target = element.frame();
        }
    });
    if (!target) {
        return false;
    }
    const QPointF centre = target->center();
    XTestFakeMotionEvent(desktop.display, -1, int(centre.x()), int(centre.y()), 0);
    desktop.click();
    return true;
}

class DamagedPersonalDataStart : public ::testing::Test, protected SignedInProgram {
protected:
    void SetUp() override {
        const QString missing = signIn(u"v2.damaged-start"_s, u"damaged@example.com"_s);
        if (!missing.isEmpty()) {
            GTEST_SKIP() << missing.toStdString();
        }
        // Bound to this device already, as after an earlier start: the account opens at once.
        Defaults::standard().set(u"personalAccountID"_s, account);
        PersonalKeychain::set(u"personal-binding-token"_s,
                              Backend::bindingTokenValue(u"v2.damaged-start"_s, PersonalStorage::deviceID()));
        // Damaged in a way that stops root too: a file stands where the account's folder belongs.
        const QString folder = Paths::appSupport() + u"/accounts/"_s + PersonalStorage::ownerHash(account) +
                               u"/personalization"_s;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).absolutePath()));
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }

    // The suite's keyring outlives the test: the binding goes with the session.
    void TearDown() override { PersonalKeychain::set(u"personal-binding-token"_s, std::nullopt); }

    X11TestDesktop desktop;
};

} // namespace

TEST_F(DamagedPersonalDataStart, TheDictionaryAndTheSyncNoteSayTheDataCouldNotBeOpened) {
    launch({{u"QT_LINUX_ACCESSIBILITY_ALWAYS_ON"_s, u"1"_s}});
    const qint64 pid = program.processId();
    // A second start shows the window of the one running.
    std::unique_ptr<QProcess> second = startCommand({});
    ASSERT_TRUE(second->waitForFinished(waitCapMs));

    // The dictionary page: the failure in place of the words, no "Loading" for good.
    ASSERT_TRUE(processEventsUntil([&] { return clickShown(desktop, pid, u"Dictionary"_s); }, waitCapMs))
        << "the window shows no sidebar";
    Shown screen;
    const bool said = processEventsUntil(
        [&] {
            screen = readShown(pid);
            return screen.failureShown && !screen.loadingShown;
        },
        waitCapMs);
    EXPECT_TRUE(said) << "the dictionary page shows " << (screen.loadingShown ? "Loading" : "no failure");

    // Settings, on Data & Privacy: the row of the dictionary's sync says the same, never "Synced".
    ASSERT_TRUE(clickShown(desktop, pid, u"Settings"_s));
    ASSERT_TRUE(processEventsUntil([&] { return clickShown(desktop, pid, u"Data & Privacy"_s); }, waitCapMs))
        << "the settings did not open";
    processEventsUntil(
        [&] {
            screen = readShown(pid);
            return screen.dictionaryNote == failure;
        },
        waitCapMs);
    EXPECT_EQ(screen.dictionaryNote, failure);
    EXPECT_EQ(program.state(), QProcess::Running) << program.readAll().toStdString();
}
