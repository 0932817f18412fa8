/*
 * Works out what to tell the user about the talk key, by the route the shared ShortcutMonitor
 * reports. On the command route commandOnly is true, and command and bindingHelp supply what to
 * bind and how. On the portal route portalKey has the words instead; on any other, commandOnly is
 * false and portalKey is empty.
 */
#include "ui/kit/WaylandTalkKey.h"

#include "core/InterfaceLanguage.h"
#include "desktop/ShortcutMonitor.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

using namespace Qt::Literals::StringLiterals;

bool WaylandTalkKey::commandOnly() {
    return ShortcutMonitor::shared().route() == ShortcutMonitor::Route::command;
}

QString WaylandTalkKey::command(ShortcutAction action) {
    const QString option =
        action == ShortcutAction::translate ? u"--toggle-translation"_s : u"--toggle-dictation"_s;
    const QString self = QCoreApplication::applicationFilePath();
    const QString found = QStandardPaths::findExecutable(u"velmora"_s);
    QString program = u"velmora"_s;
    // The own path is used when the search path finds nothing (an empty path, which differs) or
    // another copy. Canonical paths resolve symlinks, so a /usr/bin/velmora that links to this
    // file counts as the same and the bare name stays. It also stays when this program runs under
    // another file name.
    if (!self.isEmpty() && QFileInfo(self).fileName() == program &&
        QFileInfo(found).canonicalFilePath() != QFileInfo(self).canonicalFilePath()) {
        program = self;
    }
    // A path with spaces is quoted, as both desktops split the command line like a shell.
    if (program.contains(u' ')) {
        program = u'"' + program + u'"';
    }
    // The option follows the closing quote, so it remains an argument of its own: "/opt/my
    // apps/velmora" --toggle-dictation.
    return program + u' ' + option;
}

std::optional<QString> WaylandTalkKey::portalKey(ShortcutAction action) {
    const ShortcutMonitor& monitor = ShortcutMonitor::shared();
    if (monitor.route() != ShortcutMonitor::Route::portal) {
        return std::nullopt;
    }
    const QString trigger = monitor.portalTrigger(action);
    if (!trigger.isEmpty()) {
        return trigger;
    }
    return InterfaceLanguage::localized(u"your desktop's shortcut"_s, u"桌面设置的快捷键"_s);
}

QString WaylandTalkKey::bindingHelp() {
    return InterfaceLanguage::localized(
        u"On Wayland, Velmora hears its talk key only while one of its own windows is in front. To dictate "
        u"into any app, bind a key to the command below in your desktop's settings. GNOME: Settings → "
        u"Keyboard → View and Customize Shortcuts → Custom Shortcuts. KDE Plasma: System Settings → "
        u"Shortcuts → Custom Shortcuts (Plasma 6: Add New → Command or Script). Press that key to start and "
        u"again to stop. Velmora never takes Esc from other apps there: Esc cancels a round only while a "
        u"Velmora window is in front."_s,
        u"在 Wayland 下，只有 Velmora 自己的窗口在前台时它才听得到说话键。想在任何应用里听写，请在桌面设置里"
        u"给下面的命令绑定一个键。GNOME：设置 → 键盘 → 查看及自定义快捷键 → 自定义快捷键。KDE "
        u"Plasma：系统设置 "
        u"→ 快捷键 → 自定义快捷键（Plasma 6：添加新的 → 命令或脚本）。按一下开始，再按一下结束。Velmora "
        u"在那里不会抢走其他应用的 Esc：只有 Velmora 的窗口在前台时，Esc 才能取消这一轮。"_s);
}
