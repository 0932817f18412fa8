/*
 * Runs the two permission pages, microphone and accessibility. On both, a button asks the platform
 * for the permission, and a PermissionWatcher polls the platform's own answer and moves the flow
 * on, so a permission turned on outside the application counts as well. The pages keep just enough
 * state to choose their texts and buttons, and refresh() applies it. The exception is an
 * accessibility block, where the button itself advances.
 */
#include "ui/onboarding/PermissionSteps.h"

#include "base/Clock.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "platform/Permissions.h"
#include "ui/kit/PageControls.h"
#include "ui/onboarding/AccessibilityDemo.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/onboarding/OnboardingKit.h"

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

// The watcher is a child of the page and goes with it, which is why the pages create one without
// keeping the pointer.
PermissionWatcher::PermissionWatcher(QWidget* page, std::function<bool()> granted,
                                     std::function<void()> onGranted)
    : QObject(page)
    , m_granted(std::move(granted))
    , m_onGranted(std::move(onGranted)) {
    // Once when the page comes on screen (after the page change that made it has finished), then every tick.
    QTimer::singleShot(0, this, &PermissionWatcher::check);
    scheduleTick();
}

// Each tick books the next one only after its check has failed, so polling ends by itself once the
// permission is there.
void PermissionWatcher::scheduleTick() {
    Clock::current().schedule(tickMs, this, [this] {
        check();
        if (!m_done) {
            scheduleTick();
        }
    });
}

void PermissionWatcher::check() {
    if (m_done || !m_granted()) {
        return;
    }
    // Set before the callback, which changes the step: a check that runs again during or after it
    // returns early, and the flow advances once, not twice.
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
    // The button starts without text because its label depends on m_denied; refresh() fills it in,
    // and needs m_frame to exist by then.
    m_frame = new AskStep(
        0, VelmoraIconKind::mic, InterfaceLanguage::localized(u"Allow the microphone"_s, u"允许使用麦克风"_s),
        QString(), [this] { press(); }, nullptr, this);
    layout->addWidget(m_frame);
    refresh();
    new PermissionWatcher(
        this,
        [] { return Permissions::current().microphoneStatus() == Permissions::MicrophoneStatus::authorized; },
        [] {
            // The application state is refreshed before the step changes, so what follows the
            // change finds the new permission already noted.
            AppState::shared().refreshPermissions();
            Onboarding::shared().advance();
        });
}

YellowButton* MicStep::button() const {
    return m_frame->button();
}

void MicStep::refresh() {
    m_frame->button()->setText(m_denied ? InterfaceLanguage::localized(u"Open Settings"_s, u"去设置打开"_s)
                                        : InterfaceLanguage::localized(u"Allow"_s, u"允许"_s));
}

// After a refusal the button leads to the settings instead of asking again. m_denied is not
// cleared on this page; a later grant is noticed by the watcher, which queries the platform
// directly.
void MicStep::press() {
    if (m_denied) {
        // Where the desktop has no settings page to open, a message says what to turn on.
        openPrivacySettings(u"Privacy_Microphone"_s, window());
        return;
    }
    // The answer may arrive after the page has been replaced, so the callback holds a guarded
    // pointer that turns null with the page.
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
            u"On Wayland the talk key is heard only in apps that run through XWayland, Velmora's own windows "
            u"among them: Wayland keeps other apps' keys private. The next page shows how to give Velmora a "
            u"key that works everywhere, or choose an Xorg session when you log in. Continue turns on the "
            u"desktop's accessibility, through which the text reaches the app you type in."_s,
            u"在 Wayland 下，说话键只在通过 XWayland 运行的应用里有效，Velmora 自己的窗口也在其中："
            u"Wayland 不让应用读取其他应用的按键。下一页会告诉你怎样设置一个在所有应用里都有效的键，"
            u"或者在登录时选择 Xorg 会话。点「继续」会打开桌面辅助功能，文字经由它写进你正在输入的应用。"_s),
        12, this);
    layout->addWidget(m_blocked);
    layout->addStretch(1);
    m_button = new YellowButton(QString(), this);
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
    // Comes after all the widgets are made, since it sets the visibility of four of them.
    refresh();
    new PermissionWatcher(
        this, [] { return Permissions::current().accessibilityTrusted(); },
        [] {
            // The application state notices the change and restarts the global shortcuts (once).
            AppState::shared().refreshPermissions();
            Onboarding::shared().advance();
        });
}

// Asked afresh at each use instead of being stored, so refresh() and press() each go by the
// current answer.
bool AccessibilityStep::blocked() {
    return Permissions::current().accessibilityBlock() != Permissions::AccessibilityBlock::none;
}

void AccessibilityStep::refresh() {
    // Trust that no setting can give would leave nothing to wait for: the page says what works and goes on.
    const bool blocked = AccessibilityStep::blocked();
    m_blocked->setVisible(blocked);
    m_button->setText(
        blocked ? InterfaceLanguage::localized(u"Continue"_s, u"继续"_s)
                : InterfaceLanguage::localized(u"Turn On Desktop Accessibility"_s, u"打开桌面辅助功能"_s));
    // Three states result. Blocked: the explanation with Continue. Not blocked and not yet
    // pressed: the turn-on button alone. Not blocked and pressed: the waiting text and the "Open
    // again" link in place of the button.
    m_button->setVisible(blocked || !m_went);
    m_waiting->setVisible(m_went && !blocked);
    m_again->setVisible(m_went && !blocked);
}

// Serves both the main button and the "Open again" link, so a repeated press makes the same
// request again.
void AccessibilityStep::press() {
    if (blocked()) {
        // The keys stay private whatever is turned on; the text goes through the accessibility bus.
        Permissions::current().requestAccessibility();
        // Advances without looking at the request's result, because the watcher might never see
        // trust here and the page would hold the user back.
        Onboarding::shared().advance();
        return;
    }
    // The waiting state is shown before the request is made. Nothing advances from here: that is
    // left to the watcher, and the settings open only when the request returns false.
    m_went = true;
    refresh();
    if (!Permissions::current().requestAccessibility()) {
        openPrivacySettings(u"Privacy_Accessibility"_s, window());
    }
}
