/*
 * Two pages of the walk-through, for the microphone and for accessibility, that ask for their
 * permission and wait until the system reports it. A watcher belonging to the page polls the
 * status; once it is granted, the application's permissions are refreshed and the flow advances.
 * The buttons only ask or open the system settings and never advance the flow themselves, so a
 * permission granted outside the application counts just the same.
 */
#include "ui/PermissionSteps.h"

#include "base/Clock.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "platform/Permissions.h"
#include "platform/UrlOpener.h"
#include "ui/AccessibilityDemo.h"
#include "ui/Onboarding.h"
#include "ui/OnboardingKit.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

PermissionWatcher::PermissionWatcher(QWidget* page, std::function<bool()> granted,
                                     std::function<void()> onGranted)
    : QObject(page)
    , m_granted(std::move(granted))
    , m_onGranted(std::move(onGranted)) {
    // Once when the page comes on screen (after the page change that made it has finished), then every tick.
    QTimer::singleShot(0, this, &PermissionWatcher::check);
    scheduleTick();
}

void PermissionWatcher::scheduleTick() {
    Clock::current().schedule(tickMs, this, [this] {
        check();
        if (!m_done) {
            scheduleTick();
        }
    });
}

void PermissionWatcher::check() {
    // Both the deferred first check and the ticks come through here; once `m_done` is set the
    // status is no longer asked for.
    if (m_done || !m_granted()) {
        return;
    }
    // Set before the callback, so that a check arriving while the callback runs returns at once
    // and the flow cannot advance twice.
    m_done = true;
    m_onGranted();
}

// ---- microphone

MicStep::MicStep(QWidget* parent)
    : QWidget(parent)
    , m_denied(Permissions::current().microphoneStatus() == Permissions::MicrophoneStatus::denied) {
    setObjectName(u"onboarding-mic"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_frame = new AskStep(
        0, VelmoraIconKind::mic, InterfaceLanguage::localized(u"Allow the microphone"_s, u"允许使用麦克风"_s),
        QString(), [this] { press(); }, nullptr, this);
    layout->addWidget(m_frame);
    refresh();
    new PermissionWatcher(
        this,
        [] { return Permissions::current().microphoneStatus() == Permissions::MicrophoneStatus::authorized; },
        [] {
            // Refreshed before the step changes, so that whatever the change sets off already
            // finds the new status in the application state.
            AppState::shared().refreshPermissions();
            Onboarding::shared().advance();
        });
}

YellowButton* MicStep::button() const {
    return m_frame->button();
}

// The text has to match what `press` will do, so this runs again whenever `m_denied` changes.
void MicStep::refresh() {
    m_frame->button()->setText(m_denied ? InterfaceLanguage::localized(u"Open Settings"_s, u"去设置打开"_s)
                                        : InterfaceLanguage::localized(u"Allow"_s, u"允许"_s));
}

void MicStep::press() {
    // `m_denied` comes from the status at construction or from a refusal below, and is not cleared
    // again: from then on each press opens the settings until the page is made anew.
    if (m_denied) {
        UrlOpener::current().openPrivacySettings(UrlOpener::PrivacyPane::microphone);
        return;
    }
    // The answer comes through a callback that may run after the page is gone; the guarded pointer
    // is null then.
    QPointer<MicStep> self(this);
    Permissions::current().requestMicrophone(this, [self](bool granted) {
        // Granted: the next tick sees it and moves on.
        if (self && !granted) {
            self->m_denied = true;
            self->refresh();
        }
    });
}

// ---- accessibility

AccessibilityStep::AccessibilityStep(QWidget* parent)
    : QWidget(parent) {
    setObjectName(u"onboarding-accessibility"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(new Dots(1, this), 0, Qt::AlignHCenter);
    layout->addStretch(1);
    m_demo = new AccessibilityDemo(this);
    layout->addWidget(m_demo, 0, Qt::AlignHCenter);
    layout->addWidget(onboardingTitle(
        InterfaceLanguage::localized(u"Turn on Accessibility"_s, u"打开「辅助功能」"_s), this));
    m_blocked = onboardingText(
        InterfaceLanguage::localized(
            u"Velmora needs an X11 session to type into other apps: Wayland keeps their keys and text "
            u"private. "
            u"Choose an Xorg session when you log in."_s,
            u"Velmora 需要 X11 会话才能在其他应用里输入：Wayland 不让应用读取别的窗口的按键和文字。请在登录时选择 Xorg 会话。"_s),
        12, this);
    layout->addWidget(m_blocked);
    layout->addStretch(1);
    m_button = new YellowButton(
        InterfaceLanguage::localized(u"Turn On Desktop Accessibility"_s, u"打开桌面辅助功能"_s), this);
    m_button->setObjectName(u"onboarding-accessibility-button"_s);
    connect(m_button, &QAbstractButton::clicked, this, &AccessibilityStep::press);
    layout->addWidget(m_button);
    m_waiting =
        onboardingText(InterfaceLanguage::localized(u"Waiting for the desktop to turn on accessibility…"_s,
                                                    u"等桌面把辅助功能打开…"_s),
                       14, this);
    layout->addWidget(m_waiting);
    m_again = onboardingLinkButton(InterfaceLanguage::localized(u"Open again"_s, u"再打开一次"_s), this);
    m_again->setObjectName(u"onboarding-accessibility-again"_s);
    connect(m_again, &QAbstractButton::clicked, this, &AccessibilityStep::press);
    layout->addWidget(m_again, 0, Qt::AlignHCenter);
    // Sets the first visibility: only the main button, and the Wayland text if access is blocked.
    refresh();
    new PermissionWatcher(
        this, [] { return Permissions::current().accessibilityTrusted(); },
        [] {
            // The application state notices the change and restarts the global shortcuts (once).
            AppState::shared().refreshPermissions();
            Onboarding::shared().advance();
        });
}

// Before the first press the main button shows; after it, "Open again" takes its place together
// with the waiting text. When the session blocks accessibility the waiting text stays hidden, and
// the explanation shows in its stead, before and after the press.
void AccessibilityStep::refresh() {
    const bool blocked = Permissions::current().accessibilityBlock() != Permissions::AccessibilityBlock::none;
    m_blocked->setVisible(blocked);
    m_button->setVisible(!m_went);
    m_waiting->setVisible(m_went && !blocked);
    m_again->setVisible(m_went);
}

// Serves both the main button and "Open again", so a further press repeats the whole request.
void AccessibilityStep::press() {
    m_went = true;
    refresh();
    // A request that returns false falls back to the accessibility pane of the system settings.
    if (!Permissions::current().requestAccessibility()) {
        UrlOpener::current().openPrivacySettings(UrlOpener::PrivacyPane::accessibility);
    }
}
