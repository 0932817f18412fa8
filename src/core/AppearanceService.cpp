/*
 * Resolves the user's choice and the desktop's settings into one dark flag and one reduced-motion
 * flag, and keeps both cached. Desktop changes and setChoice both go through resolve, which
 * updates the flag, then the application palette, then tells listeners. The constructor only reads
 * the settings, so the palette is first applied by setChoice or by a later change of scheme.
 */
#include "core/AppearanceService.h"

#include "platform/DesktopSettings.h"

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <atomic>

namespace {
std::atomic<AppearanceService*> installed{nullptr};
}

AppearanceService& AppearanceService::shared() {
    // The acquire load pairs with the release store in setShared, so a thread that sees the
    // pointer also sees the object built before it was stored.
    if (AppearanceService* service = installed.load(std::memory_order_acquire)) {
        return *service;
    }
    // Built only when nothing is installed, and never deleted. After setShared(nullptr) the same
    // object is returned again, with the choice it had.
    static auto* desktop = new AppearanceService(DesktopSettings::current());
    return *desktop;
}

void AppearanceService::setShared(AppearanceService* service) {
    // Takes no ownership: the service replaced is not deleted, and an installed one must stay
    // alive until another pointer is stored.
    installed.store(service, std::memory_order_release);
}

AppearanceService::AppearanceService(DesktopSettings& desktop, QObject* parent)
    : QObject(parent)
    , m_desktop(desktop)
    , m_reduceMotion(desktop.reduceMotion()) {
    // Set directly instead of through resolve, so construction neither touches the palette nor
    // emits a signal.
    m_dark = m_desktop.colorScheme() == DesktopSettings::ColorScheme::dark;
    // Passing this as the context ends the connection when the service is destroyed, so the lambda
    // never runs on a dead object.
    connect(&m_desktop, &DesktopSettings::changed, this, [this] {
        // Under a fixed light or dark choice this finds no difference and does nothing; reduced
        // motion below follows the desktop whatever the choice.
        resolve(false);
        const bool reduce = m_desktop.reduceMotion();
        if (reduce != m_reduceMotion) {
            // Stored before the signal, so a slot that calls reduceMotion() reads the new value.
            m_reduceMotion = reduce;
            Q_EMIT reduceMotionChanged();
        }
    });
}

bool AppearanceService::reduceMotion() const {
    return m_reduceMotion;
}

void AppearanceService::setChoice(Choice choice) {
    m_choice = choice;
    resolve(true);
}

void AppearanceService::resolve(bool applyAlways) {
    bool dark = false;
    switch (m_choice) {
    case Choice::system:
        // Any scheme other than dark counts as light.
        dark = m_desktop.colorScheme() == DesktopSettings::ColorScheme::dark;
        break;
    case Choice::light:
        dark = false;
        break;
    case Choice::dark:
        dark = true;
        break;
    }
    const bool changed = dark != m_dark;
    // The flag and the palette are both in place before darkChanged, so slots can read either one.
    m_dark = dark;
    // qGuiApp is a plain cast: under a QCoreApplication (the command-line tools) it is not null either.
    if ((changed || applyAlways) && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QGuiApplication::setPalette(schemePalette(dark));
    }
    if (changed) {
        Q_EMIT darkChanged();
    }
}

QPalette AppearanceService::schemePalette(bool dark) {
    QPalette p;
    const auto set = [&p](QPalette::ColorRole role, QColor active, QColor disabled) {
        // QPalette::All also writes the disabled group, so the disabled colour has to be set
        // second or it would be overwritten.
        p.setColor(QPalette::All, role, active);
        p.setColor(QPalette::Disabled, role, disabled);
    };
    if (dark) {
        set(QPalette::Window, QColor(0x2b, 0x2b, 0x2b), QColor(0x2b, 0x2b, 0x2b));
        set(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf2), QColor(0x80, 0x80, 0x80));
        set(QPalette::Base, QColor(0x1e, 0x1e, 0x1e), QColor(0x2b, 0x2b, 0x2b));
        set(QPalette::AlternateBase, QColor(0x26, 0x26, 0x26), QColor(0x26, 0x26, 0x26));
        set(QPalette::Text, QColor(0xf2, 0xf2, 0xf2), QColor(0x80, 0x80, 0x80));
        set(QPalette::PlaceholderText, QColor(0x8c, 0x8c, 0x8c), QColor(0x66, 0x66, 0x66));
        set(QPalette::Button, QColor(0x3a, 0x3a, 0x3a), QColor(0x33, 0x33, 0x33));
        set(QPalette::ButtonText, QColor(0xf2, 0xf2, 0xf2), QColor(0x80, 0x80, 0x80));
        set(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3a), QColor(0x3a, 0x3a, 0x3a));
        set(QPalette::ToolTipText, QColor(0xf2, 0xf2, 0xf2), QColor(0x80, 0x80, 0x80));
        set(QPalette::Highlight, QColor(0x2f, 0x7d, 0xe1), QColor(0x50, 0x50, 0x50));
        set(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff), QColor(0xa0, 0xa0, 0xa0));
        set(QPalette::Link, QColor(0x5a, 0xa9, 0xff), QColor(0x5a, 0xa9, 0xff));
    } else {
        set(QPalette::Window, QColor(0xf2, 0xf2, 0xf2), QColor(0xf2, 0xf2, 0xf2));
        set(QPalette::WindowText, QColor(0x1d, 0x1d, 0x1f), QColor(0xa0, 0xa0, 0xa0));
        set(QPalette::Base, QColor(0xff, 0xff, 0xff), QColor(0xf2, 0xf2, 0xf2));
        set(QPalette::AlternateBase, QColor(0xf7, 0xf7, 0xf7), QColor(0xf7, 0xf7, 0xf7));
        set(QPalette::Text, QColor(0x1d, 0x1d, 0x1f), QColor(0xa0, 0xa0, 0xa0));
        set(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93), QColor(0xb0, 0xb0, 0xb0));
        set(QPalette::Button, QColor(0xfb, 0xfb, 0xfb), QColor(0xf2, 0xf2, 0xf2));
        set(QPalette::ButtonText, QColor(0x1d, 0x1d, 0x1f), QColor(0xa0, 0xa0, 0xa0));
        set(QPalette::ToolTipBase, QColor(0xff, 0xff, 0xff), QColor(0xff, 0xff, 0xff));
        set(QPalette::ToolTipText, QColor(0x1d, 0x1d, 0x1f), QColor(0xa0, 0xa0, 0xa0));
        set(QPalette::Highlight, QColor(0x0a, 0x64, 0xd6), QColor(0xc8, 0xc8, 0xc8));
        set(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff), QColor(0xff, 0xff, 0xff));
        set(QPalette::Link, QColor(0x0a, 0x64, 0xd6), QColor(0x0a, 0x64, 0xd6));
    }
    return p;
}
