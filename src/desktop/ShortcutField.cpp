/*
 * Wraps one recorder box and keeps a copy of its shortcut. A recorded chord returns through onSave
 * into setShortcut, the same path other callers take, so both announce a change alike.
 */
#include "desktop/ShortcutField.h"

#include "desktop/ShortcutMonitor.h"
#include "desktop/ShortcutRecorderBox.h"
#include "desktop/ShortcutRecorderCoordinator.h"

#include <QVBoxLayout>

ShortcutField::ShortcutField(const Shortcut& shortcut, QWidget* parent)
    : ShortcutField(shortcut, ShortcutMonitor::shared(), ShortcutRecorderCoordinator::shared(), parent) {}

ShortcutField::ShortcutField(const Shortcut& shortcut, ShortcutMonitor& monitor,
                             ShortcutRecorderCoordinator& coordinator, QWidget* parent)
    : QWidget(parent)
    , m_shortcut(shortcut) {
    ShortcutRecorderBox::Options options;
    options.shortcut = shortcut;
    options.onSave = [this](const Shortcut& recorded) {
        setShortcut(recorded);
    };
    m_box = new ShortcutRecorderBox(std::move(options), monitor, coordinator, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_box);
}

void ShortcutField::setShortcut(const Shortcut& shortcut) {
    // The box is refreshed even for an equal value, but the signal is not sent again. Since the
    // copy is updated before the signal, a listener that sets the same value back does not loop.
    m_box->setShortcut(shortcut);
    if (shortcut == m_shortcut) {
        return;
    }
    m_shortcut = shortcut;
    Q_EMIT shortcutChanged(shortcut);
}
