#include "app/AppDelegate.h"

#include "app/RoundWiring.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/InterfaceLanguage.h"
#include "core/SoftwareUpdater.h"
#include "history/HistoryStore.h"
#include "ui/MainView.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/settings/PanelState.h"
#include "ui/window/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <QUndoStack>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

QString tr2(const char16_t* english, const char16_t* chinese) {
    return InterfaceLanguage::localized(QString::fromUtf16(english), QString::fromUtf16(chinese));
}

// Each item keeps both of its titles, so a live language change can retitle the menus in place.
constexpr const char* titlesProperty = "velmoraTitles";

void setTitle(QAction* action, const char16_t* english, const char16_t* chinese) {
    action->setProperty(titlesProperty,
                        QStringList{QString::fromUtf16(english), QString::fromUtf16(chinese)});
    action->setText(tr2(english, chinese));
}

void retitle(const QList<QAction*>& actions) {
    for (QAction* action : actions) {
        const QStringList titles = action->property(titlesProperty).toStringList();
        if (titles.size() == 2) {
            action->setText(InterfaceLanguage::localized(titles[0], titles[1]));
        }
        if (QMenu* submenu = action->menu()) {
            retitle(submenu->actions());
        }
    }
}

QMenu* addMenu(QMenuBar* bar, const char16_t* english, const char16_t* chinese) {
    QMenu* menu = bar->addMenu(QString());
    setTitle(menu->menuAction(), english, chinese);
    return menu;
}

// The edit commands go to whatever has the keyboard focus, as the text widgets' own slots.
void sendToFocus(const char* slot) {
    if (QWidget* focus = QApplication::focusWidget()) {
        QMetaObject::invokeMethod(focus, slot);
    }
}

// Undo and Redo belong to the text field that has the focus; elsewhere in the main window they act on the
// window's own undo history (the dictionary's deletions).
void undoOrRedo(bool redo) {
    QWidget* focus = QApplication::focusWidget();
    const char* slot = redo ? "redo" : "undo";
    if (focus && focus->metaObject()->indexOfSlot(redo ? "redo()" : "undo()") >= 0) {
        QMetaObject::invokeMethod(focus, slot);
        return;
    }
    QUndoStack* stack = MainWindow::undoStackOf(focus ? focus : QApplication::activeWindow());
    if (stack) {
        redo ? stack->redo() : stack->undo();
    }
}

// What Undo (or Redo) would act on now: whether there is anything, and the name of the step when it is one of
// the window's own (a text field's edits carry no name).
struct UndoTarget {
    bool available = false;
    QString name;
};

UndoTarget undoTarget(bool redo) {
    QWidget* focus = QApplication::focusWidget();
    if (const auto* line = qobject_cast<QLineEdit*>(focus)) {
        return {!line->isReadOnly() && (redo ? line->isRedoAvailable() : line->isUndoAvailable()), {}};
    }
    const QTextDocument* document = nullptr;
    bool readOnly = false;
    if (const auto* text = qobject_cast<QTextEdit*>(focus)) {
        document = text->document();
        readOnly = text->isReadOnly();
    } else if (const auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
        document = plain->document();
        readOnly = plain->isReadOnly();
    }
    if (document) {
        return {!readOnly && (redo ? document->isRedoAvailable() : document->isUndoAvailable()), {}};
    }
    if (focus && focus->metaObject()->indexOfSlot(redo ? "redo()" : "undo()") >= 0) {
        return {true, {}}; // another editor with its own history: let it decide
    }
    const QUndoStack* stack = MainWindow::undoStackOf(focus ? focus : QApplication::activeWindow());
    if (!stack) {
        return {};
    }
    return redo ? UndoTarget{stack->canRedo(), stack->redoText()}
                : UndoTarget{stack->canUndo(), stack->undoText()};
}

// What Cut, Copy and Paste can do for the widget that has the focus: only a text field or editor takes them
// (its own slots); elsewhere they are off, and their keys reach the focused widget as plain keys (the history
// list copies its entry, a selectable label its selection).
struct ClipboardTarget {
    bool cut = false;
    bool copy = false;
    bool paste = false;
};

ClipboardTarget clipboardTarget() {
    QWidget* focus = QApplication::focusWidget();
    if (const auto* line = qobject_cast<QLineEdit*>(focus)) {
        // A password's characters never go to the clipboard.
        const bool shown = line->echoMode() == QLineEdit::Normal;
        const bool selection = line->hasSelectedText() && shown;
        // Asked only here: another program may own the clipboard, and asking it takes a round trip.
        const QMimeData* data = line->isReadOnly() ? nullptr : QApplication::clipboard()->mimeData();
        return {selection && !line->isReadOnly(), selection, data && data->hasText()};
    }
    if (const auto* text = qobject_cast<QTextEdit*>(focus)) {
        const bool selection = text->textCursor().hasSelection();
        return {selection && !text->isReadOnly(), selection, !text->isReadOnly() && text->canPaste()};
    }
    if (const auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
        const bool selection = plain->textCursor().hasSelection();
        return {selection && !plain->isReadOnly(), selection, !plain->isReadOnly() && plain->canPaste()};
    }
    return {};
}

QAction* addItem(QMenu* menu, std::pair<const char16_t*, const char16_t*> title, QObject* receiver,
                 std::function<void()> action, const QKeySequence& key = {}) {
    QAction* item = menu->addAction(QString());
    setTitle(item, title.first, title.second);
    if (!key.isEmpty()) {
        item->setShortcut(key);
    }
    QObject::connect(item, &QAction::triggered, receiver, std::move(action));
    return item;
}

} // namespace

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent) {
    // The round controller is made here and lives as long as the delegate (RoundController::init).
}

AppDelegate::~AppDelegate() {
    // The menus and the window move the focus and clear the undo history as they go, and each of those would
    // call back into the delegate: the tray menu keeps the focus after its Quit was chosen when no window is
    // active to take it back. Nothing reaches the delegate once it is going, and what it owns goes here,
    // while every member is still whole.
    if (qApp) {
        qApp->removeEventFilter(this);
        disconnect(qApp, nullptr, this, nullptr);
        disconnect(QApplication::clipboard(), nullptr, this, nullptr);
    }
    if (m_mainWindow) {
        disconnect(m_mainWindow->undoStack(), nullptr, this, nullptr);
    }
    m_statusItem.reset();
    m_statusMenu.reset();
    if (m_mainMenu && !m_mainMenu->parent()) {
        delete m_mainMenu;
    }
    delete m_mainWindow;
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
    askKeychainAgain();
    showMainWindow();
    return true;
}

void AppDelegate::openMainAction() {
    askKeychainAgain();
    showMainWindow();
}

// The user opens the window that shows the account and the history: when the keyring was locked and its
// prompt refused, it may ask once more now, and the history opens again once it can.
void AppDelegate::askKeychainAgain() {
    HistoryStore& history = HistoryStore::shared();
    if (!AuthKeychain::sessionUnavailable() && !history.storageFailed()) {
        return;
    }
    AuthKeychain::askAgain();
    history.ensureOwner();
}

void AppDelegate::openSettingsAction() {
    openSettings(std::nullopt);
}

void AppDelegate::openAboutAction() {
    openSettings(u"about"_s);
}

void AppDelegate::openFeedbackAction() {
    openSettings(u"about"_s);
}

void AppDelegate::checkForUpdatesAction() {
    VELMORA_ASSERT_MAIN_THREAD();
    SoftwareUpdater::shared().checkForUpdates();
}

void AppDelegate::openSettings(const std::optional<QString>& section) {
    SettingsPanelState& panel = SettingsPanelState::shared();
    if (!panel.showMainWindow) {
        panel.showMainWindow = [self = QPointer<AppDelegate>(this)] {
            if (self) {
                self->showMainWindow();
            }
        };
    }
    panel.open(section ? SettingsPage::sectionFromRawValue(*section) : std::nullopt);
}

void AppDelegate::showStatusItem() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (std::exchange(m_statusItemTried, true) || !QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    m_statusItem = std::make_unique<QSystemTrayIcon>();
    if (const QIcon icon = statusIcon(); !icon.isNull()) {
        m_statusItem->setIcon(icon);
    }
    m_statusItem->setToolTip(m_statusToolTip);
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    applicationShouldHandleReopen(false);
                }
            });
    m_statusItem->show();
}

void AppDelegate::installStatusItem() {
    VELMORA_ASSERT_MAIN_THREAD();
    showStatusItem();
    // Makes the round controller (and opens the history store) on first use: after the icon is up.
    RoundWiring::setStatusCallback([self = QPointer<AppDelegate>(this)](const std::optional<QString>& text) {
        if (self) {
            self->setStatus(text);
        }
    });
    buildMainMenu();
    connect(&AppState::shared(), &AppState::languageChanged, this, &AppDelegate::retranslateMenus,
            Qt::UniqueConnection);
    Q_EMIT statusItemInstalled();
}

QIcon AppDelegate::statusIcon() {
    // A template image has no meaning on Linux panels, which may be light or dark: the icon carries its own
    // dark badge under a light glyph, so it reads on both.
    const QString path = u":/icons/MenuBarIcon.png"_s;
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

void AppDelegate::setStatus(const std::optional<QString>& text) {
    m_statusToolTip = text.value_or(u"Velmora"_s);
    if (m_statusItem) {
        m_statusItem->setToolTip(m_statusToolTip);
    }
}

std::unique_ptr<QMenu> AppDelegate::buildStatusMenu() {
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(u"status-menu"_s);
    addItem(menu.get(), {u"Open Velmora…", u"打开 Velmora…"}, this, [this] { openMainAction(); });
    addItem(menu.get(), {u"Settings…", u"设置…"}, this, [this] { openSettingsAction(); });
    addItem(menu.get(), {u"About Velmora", u"关于 Velmora"}, this, [this] { openAboutAction(); });
    addItem(menu.get(), {u"Check for Updates…", u"检查更新…"}, this, [this] { checkForUpdatesAction(); });
    addItem(menu.get(), {u"Report a Problem…", u"反馈问题…"}, this, [this] { openFeedbackAction(); });
    menu->addSeparator();
    addItem(
        menu.get(), {u"Quit Velmora", u"退出 Velmora"}, qApp, [] { QApplication::quit(); },
        QKeySequence(Qt::CTRL | Qt::Key_Q));
    return menu;
}

void AppDelegate::buildMainMenu() {
    m_statusMenu = buildStatusMenu();
    if (m_statusItem) {
        m_statusItem->setContextMenu(m_statusMenu.get());
    }

    auto* bar = new QMenuBar;
    bar->setObjectName(u"main-menu"_s);
    // The application menu carries the product's name, as a menu bar here needs a title.
    QMenu* application = bar->addMenu(u"Velmora"_s);
    addItem(application, {u"About Velmora", u"关于 Velmora"}, this, [this] { openAboutAction(); });
    addItem(application, {u"Check for Updates…", u"检查更新…"}, this, [this] { checkForUpdatesAction(); });
    application->addSeparator();
    addItem(
        application, {u"Settings…", u"设置…"}, this, [this] { openSettingsAction(); },
        QKeySequence(Qt::CTRL | Qt::Key_Comma));
    application->addSeparator();
    addItem(
        application, {u"Close Window", u"关闭窗口"}, this,
        [this] {
            if (QWidget* window = QApplication::activeWindow()) {
                window->close();
                // As closing it by its title bar does.
                QTimer::singleShot(0, this, [this] { quitWhenNothingIsLeftToShow(); });
            }
        },
        QKeySequence(Qt::CTRL | Qt::Key_W));
    addItem(
        application, {u"Quit Velmora", u"退出 Velmora"}, qApp, [] { QApplication::quit(); },
        QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* edit = addMenu(bar, u"Edit", u"编辑");
    m_undoItem = addItem(
        edit, {u"Undo", u"撤销"}, this, [] { undoOrRedo(false); }, QKeySequence(Qt::CTRL | Qt::Key_Z));
    m_redoItem = addItem(
        edit, {u"Redo", u"重做"}, this, [] { undoOrRedo(true); },
        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    connect(edit, &QMenu::aboutToShow, this, &AppDelegate::refreshEditItems);
    edit->addSeparator();
    m_cutItem = addItem(
        edit, {u"Cut", u"剪切"}, this, [] { sendToFocus("cut"); }, QKeySequence(Qt::CTRL | Qt::Key_X));
    m_copyItem = addItem(
        edit, {u"Copy", u"拷贝"}, this, [] { sendToFocus("copy"); }, QKeySequence(Qt::CTRL | Qt::Key_C));
    m_pasteItem = addItem(
        edit, {u"Paste", u"粘贴"}, this, [] { sendToFocus("paste"); }, QKeySequence(Qt::CTRL | Qt::Key_V));
    addItem(
        edit, {u"Select All", u"全选"}, this, [] { sendToFocus("selectAll"); },
        QKeySequence(Qt::CTRL | Qt::Key_A));

    QMenu* help = addMenu(bar, u"Help", u"帮助");
    addItem(help, {u"Report a Problem…", u"反馈问题…"}, this, [this] { openFeedbackAction(); });

    if (m_mainMenu && !m_mainMenu->parent()) {
        delete m_mainMenu;
    }
    m_mainMenu = bar;
    if (m_mainWindow) {
        m_mainWindow->setMenuBar(bar);
    }
    // The items' state matters to their keys too, so it follows the focus and the window's history, not only
    // the opening of the menu.
    connect(qApp, &QApplication::focusChanged, this, &AppDelegate::refreshEditItems, Qt::UniqueConnection);
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this, &AppDelegate::refreshEditItems,
            Qt::UniqueConnection);
    refreshEditItems();
}

void AppDelegate::refreshEditItems() {
    const auto refresh = [](QAction* item, bool redo) {
        if (!item) {
            return;
        }
        const UndoTarget target = undoTarget(redo);
        const QString title = redo ? tr2(u"Redo", u"重做") : tr2(u"Undo", u"撤销");
        item->setText(target.available && !target.name.isEmpty() ? title + u' ' + target.name : title);
        item->setEnabled(target.available);
    };
    refresh(m_undoItem, false);
    refresh(m_redoItem, true);
    const ClipboardTarget clipboard = clipboardTarget();
    for (const auto& [item, enabled] :
         {std::pair{m_cutItem.data(), clipboard.cut}, std::pair{m_copyItem.data(), clipboard.copy},
          std::pair{m_pasteItem.data(), clipboard.paste}}) {
        if (item) {
            item->setEnabled(enabled);
        }
    }
}

void AppDelegate::retranslateMenus() {
    if (m_statusMenu) {
        retitle(m_statusMenu->actions());
    }
    if (m_mainMenu) {
        retitle(m_mainMenu->actions());
    }
    refreshEditItems();
}

// Without a tray icon a closed window leaves nothing on screen to come back through: when the user closes the
// last of them (the main window, the onboarding window), the program quits. Windows closed by the program
// itself (the onboarding making way for the main window) do not count.
bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && event->spontaneous() && !m_statusItem && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
        QTimer::singleShot(0, this, [this] { quitWhenNothingIsLeftToShow(); });
    }
    return QObject::eventFilter(watched, event);
}

void AppDelegate::quitWhenNothingIsLeftToShow() {
    if (m_statusItem) {
        return;
    }
    const QWidgetList windows = QApplication::topLevelWidgets();
    const bool windowShown = std::any_of(windows.cbegin(), windows.cend(), [](const QWidget* window) {
        const Qt::WindowType type = window->windowType();
        return window->isVisible() && (type == Qt::Window || type == Qt::Dialog);
    });
    if (!windowShown) {
        QApplication::quit();
    }
}

void AppDelegate::showMainWindow() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (Onboarding::isNeeded()) {
        Onboarding::shared().showWindow();
        return;
    }
    AppState::shared().refreshPermissions();
    AppState::shared().refreshAccount();
    if (!m_mainWindow) {
        m_mainWindow = new MainWindow;
        SettingsPanelState& panel = SettingsPanelState::shared();
        panel.showMainWindow = [self = QPointer<AppDelegate>(this)] {
            if (self) {
                self->showMainWindow();
            }
        };
        m_mainWindow->setCentralWidget(
            new MainView(AppState::shared(), panel, &HistoryStore::shared(), m_mainWindow));
        if (m_mainMenu) {
            m_mainWindow->setMenuBar(m_mainMenu);
        }
        QUndoStack* stack = m_mainWindow->undoStack();
        connect(stack, &QUndoStack::indexChanged, this, &AppDelegate::refreshEditItems);
        connect(stack, &QUndoStack::cleanChanged, this, &AppDelegate::refreshEditItems);
    }
    // A window the user minimized comes back as it was before, maximized or not.
    if (m_mainWindow->isMinimized()) {
        m_mainWindow->setWindowState(m_mainWindow->windowState() & ~Qt::WindowMinimized);
    }
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
}
