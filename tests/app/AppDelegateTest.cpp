#include "app/AppDelegate.h"
#include "WiredOnce.h"
#include "app/AppWiring.h"
#include "backend/Usage.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/SoftwareUpdater.h"
#include "history/HistoryStore.h"
#include "platform/Defaults.h"
#include "support/ChildProcess.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/window/MainWindow.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>
#include <QUndoCommand>
#include <QUndoStack>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

using namespace Qt::Literals::StringLiterals;

namespace {

// One menu as it shows: each item's title and shortcut ("-" for a separator).
QStringList describe(const QMenu* menu) {
    QStringList items;
    for (const QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            items << u"-"_s;
        } else {
            const QString key = action->shortcut().toString(QKeySequence::PortableText);
            items << (key.isEmpty() ? action->text() : action->text() + u" ["_s + key + u"]"_s);
        }
    }
    return items;
}

QAction* item(const QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions()) {
        if (action->text() == title) {
            return action;
        }
    }
    return nullptr;
}

class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateTest() {
        wireSubsystemsOnce();
        Defaults::standard().set(u"language"_s, u"en"_s);
    }
    ~AppDelegateTest() override {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            window->hide();
        }
        // The launch opened the shared history store, which opens on its own queue with this test's keychain.
        HistoryStore::shared().io().drain();
    }

    void finishOnboarding() {
        AuthKeychain::replace(u"session"_s, u"token-1"_s);
        Defaults::standard().set(u"email"_s, u"user@example.com"_s);
        Onboarding::shared().setStep(Onboarding::Step::done);
    }

    TempHome home;
    InMemoryKeychain keychain;
};

} // namespace

TEST_F(AppDelegateTest, MenusCarryTheirTitlesKeysAndActionsInBothLanguages) {
    for (const QString& language : {u"en"_s, u"zh-Hans"_s}) {
        Defaults::standard().set(u"language"_s, language);
        AppDelegate delegate;
        delegate.installStatusItem();
        ASSERT_TRUE(delegate.statusMenu());
        ASSERT_TRUE(delegate.mainMenu());
        const QList<QAction*> top = delegate.mainMenu()->actions();
        ASSERT_EQ(top.size(), 3);
        if (language == u"en"_s) {
            EXPECT_EQ(
                describe(delegate.statusMenu()),
                (QStringList{u"Open Velmora…"_s, u"Settings…"_s, u"About Velmora"_s, u"Check for Updates…"_s,
                             u"Report a Problem…"_s, u"-"_s, u"Quit Velmora [Ctrl+Q]"_s}));
            EXPECT_EQ(
                describe(top[0]->menu()),
                (QStringList{u"About Velmora"_s, u"Check for Updates…"_s, u"-"_s, u"Settings… [Ctrl+,]"_s,
                             u"-"_s, u"Close Window [Ctrl+W]"_s, u"Quit Velmora [Ctrl+Q]"_s}));
            EXPECT_EQ(top[1]->text(), u"Edit"_s);
            EXPECT_EQ(describe(top[1]->menu()),
                      (QStringList{u"Undo [Ctrl+Z]"_s, u"Redo [Ctrl+Shift+Z]"_s, u"-"_s, u"Cut [Ctrl+X]"_s,
                                   u"Copy [Ctrl+C]"_s, u"Paste [Ctrl+V]"_s, u"Select All [Ctrl+A]"_s}));
            EXPECT_EQ(top[2]->text(), u"Help"_s);
            EXPECT_EQ(describe(top[2]->menu()), QStringList{u"Report a Problem…"_s});
        } else {
            EXPECT_EQ(describe(delegate.statusMenu()),
                      (QStringList{u"打开 Velmora…"_s, u"设置…"_s, u"关于 Velmora"_s, u"检查更新…"_s,
                                   u"反馈问题…"_s, u"-"_s, u"退出 Velmora [Ctrl+Q]"_s}));
            EXPECT_EQ(describe(top[0]->menu()),
                      (QStringList{u"关于 Velmora"_s, u"检查更新…"_s, u"-"_s, u"设置… [Ctrl+,]"_s, u"-"_s,
                                   u"关闭窗口 [Ctrl+W]"_s, u"退出 Velmora [Ctrl+Q]"_s}));
            EXPECT_EQ(top[1]->text(), u"编辑"_s);
            EXPECT_EQ(describe(top[1]->menu()),
                      (QStringList{u"撤销 [Ctrl+Z]"_s, u"重做 [Ctrl+Shift+Z]"_s, u"-"_s, u"剪切 [Ctrl+X]"_s,
                                   u"拷贝 [Ctrl+C]"_s, u"粘贴 [Ctrl+V]"_s, u"全选 [Ctrl+A]"_s}));
            EXPECT_EQ(top[2]->text(), u"帮助"_s);
            EXPECT_EQ(describe(top[2]->menu()), QStringList{u"反馈问题…"_s});
        }
    }
}

TEST_F(AppDelegateTest, ALiveLanguageChangeRetitlesTheMenuBarAndTheTrayMenu) {
    finishOnboarding();
    AppState::shared().setLanguage(AppLanguage::en);
    AppDelegate delegate;
    delegate.installStatusItem();
    delegate.showMainWindow();
    ASSERT_TRUE(delegate.mainWindow());
    QMenuBar* bar = delegate.mainWindow()->menuBar();
    ASSERT_EQ(bar, delegate.mainMenu());

    AppState::shared().setLanguage(AppLanguage::zh);
    const QList<QAction*> top = bar->actions();
    ASSERT_EQ(top.size(), 3);
    EXPECT_EQ(top[0]->text(), u"Velmora"_s);
    EXPECT_EQ(top[1]->text(), u"编辑"_s);
    EXPECT_EQ(top[2]->text(), u"帮助"_s);
    EXPECT_EQ(describe(top[0]->menu()),
              (QStringList{u"关于 Velmora"_s, u"检查更新…"_s, u"-"_s, u"设置… [Ctrl+,]"_s, u"-"_s,
                           u"关闭窗口 [Ctrl+W]"_s, u"退出 Velmora [Ctrl+Q]"_s}));
    EXPECT_EQ(describe(top[2]->menu()), QStringList{u"反馈问题…"_s});
    EXPECT_EQ(describe(delegate.statusMenu()),
              (QStringList{u"打开 Velmora…"_s, u"设置…"_s, u"关于 Velmora"_s, u"检查更新…"_s, u"反馈问题…"_s,
                           u"-"_s, u"退出 Velmora [Ctrl+Q]"_s}));

    // And back: the items still act after being retitled.
    AppState::shared().setLanguage(AppLanguage::en);
    EXPECT_EQ(top[1]->text(), u"Edit"_s);
    EXPECT_EQ(item(delegate.statusMenu(), u"Open Velmora…"_s)->text(), u"Open Velmora…"_s);
    AppState::shared().setSettingsSection(u"general"_s);
    item(top[2]->menu(), u"Report a Problem…"_s)->trigger();
    EXPECT_EQ(AppState::shared().settingsSection(), u"about"_s);
}

TEST_F(AppDelegateTest, UndoAndRedoNameTheirStepAndCloseWindowClosesTheMainWindow) {
    finishOnboarding();
    AppDelegate delegate;
    delegate.installStatusItem();
    delegate.showMainWindow();
    MainWindow* window = delegate.mainWindow();
    ASSERT_TRUE(window);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 60'000));
    if (QWidget* focus = QApplication::focusWidget()) {
        focus->clearFocus(); // away from any text field: the window's own history is what Undo acts on
    }
    QMenu* edit = delegate.mainMenu()->actions()[1]->menu();
    QAction* undo = edit->actions()[0];
    QAction* redo = edit->actions()[1];
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_FALSE(redo->isEnabled());
    EXPECT_EQ(undo->text(), u"Undo"_s);

    bool undone = false;
    auto* step = new QUndoCommand(u"Delete Word"_s);
    window->undoStack()->push(step);
    EXPECT_TRUE(undo->isEnabled());
    EXPECT_EQ(undo->text(), u"Undo Delete Word"_s);
    EXPECT_FALSE(redo->isEnabled());
    QObject::connect(window->undoStack(), &QUndoStack::indexChanged, [&] { undone = true; });
    undo->trigger();
    EXPECT_TRUE(undone);
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_EQ(undo->text(), u"Undo"_s);
    EXPECT_TRUE(redo->isEnabled());
    EXPECT_EQ(redo->text(), u"Redo Delete Word"_s);
    window->undoStack()->clear();
    EXPECT_FALSE(redo->isEnabled());

    // A text field's own history decides while it has the focus.
    auto* field = new QLineEdit(window->centralWidget());
    field->show();
    field->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(field->hasFocus());
    Q_EMIT edit->aboutToShow();
    EXPECT_FALSE(undo->isEnabled());
    field->insert(u"word"_s);
    Q_EMIT edit->aboutToShow();
    EXPECT_TRUE(undo->isEnabled());
    EXPECT_EQ(undo->text(), u"Undo"_s);
    undo->trigger();
    EXPECT_TRUE(field->text().isEmpty());

    QAction* close = item(delegate.mainMenu()->actions()[0]->menu(), u"Close Window"_s);
    ASSERT_TRUE(close);
    close->trigger();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(delegate.mainWindow(), window); // kept, as when closed by its title bar
}

TEST_F(AppDelegateTest, CutCopyAndPasteAreOnOnlyWhereTheFocusedTextCanTakeThem) {
    finishOnboarding();
    AppDelegate delegate;
    delegate.installStatusItem();
    delegate.showMainWindow();
    MainWindow* window = delegate.mainWindow();
    ASSERT_TRUE(window);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 60'000));
    QMenu* edit = delegate.mainMenu()->actions()[1]->menu();
    QAction* cut = item(edit, u"Cut"_s);
    QAction* copy = item(edit, u"Copy"_s);
    QAction* paste = item(edit, u"Paste"_s);
    ASSERT_TRUE(cut && copy && paste);
    const auto shown = [&] {
        Q_EMIT edit->aboutToShow();
        return std::tuple{cut->isEnabled(), copy->isEnabled(), paste->isEnabled()};
    };
    QApplication::clipboard()->setText(u"pasted"_s);

    auto* field = new QLineEdit(window->centralWidget());
    auto* readOnly = new QPlainTextEdit(u"fixed text"_s, window->centralWidget());
    readOnly->setReadOnly(true);
    auto* password = new QLineEdit(u"secret"_s, window->centralWidget());
    password->setEchoMode(QLineEdit::Password);
    for (QWidget* widget :
         {static_cast<QWidget*>(field), static_cast<QWidget*>(readOnly), static_cast<QWidget*>(password)}) {
        widget->show();
    }

    // Not in a text field (a sidebar tab): nothing to cut, copy or paste; the keys stay the widget's.
    auto* tab = window->findChild<QAbstractButton*>(u"sidebar-tab-home"_s);
    ASSERT_TRUE(tab);
    tab->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(shown(), std::tuple(false, false, false));

    field->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(shown(), std::tuple(false, false, true)); // an empty field takes a paste
    field->insert(u"word"_s);
    field->selectAll();
    EXPECT_EQ(shown(), std::tuple(true, true, true));
    cut->trigger();
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(QApplication::clipboard()->text(), u"word"_s);
    paste->trigger();
    EXPECT_EQ(field->text(), u"word"_s);
    QApplication::clipboard()->clear();
    field->deselect();
    EXPECT_EQ(shown(), std::tuple(false, false, false)); // nothing selected, nothing to paste

    readOnly->setFocus();
    QCoreApplication::processEvents();
    readOnly->selectAll();
    EXPECT_EQ(shown(), std::tuple(false, true, false)); // read only: copy only

    password->setFocus();
    QCoreApplication::processEvents();
    password->selectAll();
    EXPECT_EQ(std::get<1>(shown()), false); // a password is never copied
}

TEST_F(AppDelegateTest, WhileOnboardingIsNeededTheOnboardingShowsInstead) {
    AppDelegate delegate;
    delegate.installStatusItem();
    for (const QString& title :
         {u"Open Velmora…"_s, u"Settings…"_s, u"About Velmora"_s, u"Report a Problem…"_s}) {
        item(delegate.statusMenu(), title)->trigger();
    }
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));
    EXPECT_EQ(delegate.mainWindow(), nullptr);
    ASSERT_TRUE(Onboarding::shared().window());
    EXPECT_TRUE(Onboarding::shared().window()->isVisible());

    // Signed in but the walk-through unfinished still counts as needed.
    AuthKeychain::replace(u"session"_s, u"token-1"_s);
    Onboarding::shared().setStep(Onboarding::Step::shortcut);
    delegate.showMainWindow();
    EXPECT_EQ(delegate.mainWindow(), nullptr);
}

TEST_F(AppDelegateTest, TheMainWindowIsKeptWhenClosedAndTheMenusOpenTheirSections) {
    finishOnboarding();
    AppDelegate delegate;
    delegate.installStatusItem();
    item(delegate.statusMenu(), u"Open Velmora…"_s)->trigger();
    MainWindow* window = delegate.mainWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->objectName(), u"main"_s);
    EXPECT_EQ(window->windowTitle(), u"Velmora"_s);
    EXPECT_EQ(window->size(), QSize(960, 640));
    EXPECT_EQ(window->menuBar(), delegate.mainMenu());

    window->setGeometry(40, 50, 700, 500);
    const QRect geometry = window->geometry();
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(true));
    EXPECT_EQ(delegate.mainWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->geometry(), geometry);

    AppState::shared().setSettingsSection(u"general"_s);
    item(delegate.statusMenu(), u"Report a Problem…"_s)->trigger();
    EXPECT_EQ(AppState::shared().settingsSection(), u"about"_s);
    AppState::shared().setSettingsSection(u"general"_s);
    item(delegate.mainMenu()->actions()[0]->menu(), u"About Velmora"_s)->trigger();
    EXPECT_EQ(AppState::shared().settingsSection(), u"about"_s);
    item(delegate.statusMenu(), u"Settings…"_s)->trigger(); // the panel's own default section stays
    EXPECT_EQ(AppState::shared().settingsSection(), u"about"_s);
}

TEST_F(AppDelegateTest, StatusTextsAndTheUpdateCheck) {
    AppDelegate delegate;
    delegate.installStatusItem();
    delegate.setStatus(u"Recording"_s);
    EXPECT_EQ(delegate.statusToolTip(), u"Recording"_s);
    delegate.setStatus(std::nullopt);
    EXPECT_EQ(delegate.statusToolTip(), u"Velmora"_s);

    // Nothing is downloaded: the check says where updates come from, in the interface language.
    for (const QString& language : {u"en"_s, u"zh-Hans"_s}) {
        Defaults::standard().set(u"language"_s, language);
        delegate.checkForUpdatesAction();
        auto* box = qApp->findChild<QMessageBox*>(u"update-check"_s);
        if (!box) {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (window->objectName() == u"update-check"_s) {
                    box = qobject_cast<QMessageBox*>(window);
                }
            }
        }
        ASSERT_TRUE(box);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->text(), SoftwareUpdater::packagedUpdatesText());
        EXPECT_TRUE(box->text().contains(language == u"en"_s ? u"package manager"_s : u"软件包管理器"_s));
    }
}

// Panels come light and dark and the icon is drawn as it is (no template image on Linux): at tray sizes, a
// good share of it must stand out from either kind of panel.
TEST(StatusIcon, ReadsOnLightAndDarkPanels) {
    const QIcon icon = AppDelegate::statusIcon();
    ASSERT_FALSE(icon.isNull());
    const auto luminance = [](QRgb c) {
        return (0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c)) / 255;
    };
    for (const int size : {16, 22, 24, 32}) {
        const QImage drawn = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        for (const QRgb panel :
             {qRgb(0, 0, 0), qRgb(0x2d, 0x2d, 0x2d), qRgb(0xf0, 0xf0, 0xf0), qRgb(255, 255, 255)}) {
            QImage onPanel(drawn.size(), QImage::Format_ARGB32);
            onPanel.fill(panel);
            QPainter painter(&onPanel);
            painter.drawImage(0, 0, drawn);
            painter.end();
            int distinct = 0;
            for (int y = 0; y < onPanel.height(); ++y) {
                for (int x = 0; x < onPanel.width(); ++x) {
                    distinct += std::abs(luminance(onPanel.pixel(x, y)) - luminance(panel)) >= 0.4;
                }
            }
            EXPECT_GE(distinct, onPanel.width() * onPanel.height() / 8)
                << "size " << size << " on panel #" << std::hex << (panel & 0xffffff);
        }
    }
}

TEST_F(AppDelegateTest, SigningOutClosesTheMainWindowAndOpensTheSignInStep) {
    finishOnboarding();
    AppState::shared().refreshAccount();
    AppDelegate delegate;
    delegate.installStatusItem();
    delegate.showMainWindow();
    MainWindow* window = delegate.mainWindow();
    ASSERT_TRUE(window && window->isVisible());

    bool finished = false;
    AppState::shared().signOut([&] { finished = true; });
    QElapsedTimer waited;
    waited.start();
    while (!finished && waited.elapsed() < 30'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(finished);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(AppState::shared().email(), QString());
    EXPECT_FALSE(AuthKeychain::string(u"session"_s));
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::login);
    EXPECT_EQ(Defaults::standard().textValue(u"onboardStep"_s), u"login"_s);
    EXPECT_TRUE(Onboarding::shared().window() && Onboarding::shared().window()->isVisible());

    // The kept window comes back after the next sign-in.
    finishOnboarding();
    delegate.showMainWindow();
    EXPECT_EQ(delegate.mainWindow(), window);
    EXPECT_TRUE(window->isVisible());
}

// Quitting flushes the usage counts on a thread of its own while the main thread waits: signed out nothing
// is flushed; counts to send are sent, and the flush ends while the main thread is blocked; with nothing to
// send no request is made, so there is nothing to wait for; a backend that never answers holds termination
// only for the wait's bound. In a process of its own, since a flush left running belongs to nobody
// afterwards. How long quitting waits is measured in bench/app_bench.cpp.
TEST(AppTermination, SendsPendingUsageAndEndsThoughTheBackendNeverAnswers) {
    if (!isChildRun()) {
        const ChildRun run =
            runTestInChild(u"AppTermination.SendsPendingUsageAndEndsThoughTheBackendNeverAnswers"_s);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
    backend.serveAsBackend();

    // Signed out with no invite: no flush.
    Backend::recordDictationUsage(700, false);
    {
        AppDelegate delegate;
        delegate.applicationWillTerminate();
    }
    EXPECT_EQ(backend.requestCount(), 0);

    // A backend that answers at once: the flush completes while the main thread waits.
    Defaults::standard().set(u"invite"_s, u"invite-1"_s);
    backend.on("POST", u"v1/usage"_s, StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    Backend::recordDictationUsage(1200, false);
    {
        AppDelegate delegate;
        delegate.applicationWillTerminate();
        delegate.applicationWillTerminate(); // once only
    }
    ASSERT_EQ(backend.requests(u"v1/usage"_s).size(), 1);
    EXPECT_EQ(backend.lastRequest().json().value(u"audio_ms"_s).toInteger(), 1200);

    // Nothing left to send: no request, even to a backend that would never answer it, and no flush left in
    // flight (the next quit's flush below is sent).
    backend.on("POST", u"v1/usage"_s, StandInBackend::Reply::hang());
    {
        AppDelegate delegate;
        delegate.applicationWillTerminate();
    }
    EXPECT_EQ(backend.requests(u"v1/usage"_s).size(), 1);

    // A backend that never answers: termination goes on after its wait. The upper bound only tells that wait
    // from waiting for ever, with room for a loaded machine.
    Backend::recordDictationUsage(800, true);
    QElapsedTimer clock;
    clock.start();
    {
        AppDelegate delegate;
        delegate.applicationWillTerminate();
    }
    const qint64 elapsed = clock.elapsed();
    EXPECT_GE(elapsed, AppDelegate::usageFlushWaitMs - 100);
    EXPECT_LT(elapsed, 30'000);
    EXPECT_EQ(backend.requests(u"v1/usage"_s).size(), 2);

    // The flush still in flight belongs to nobody: end here as a quitting application does.
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}
