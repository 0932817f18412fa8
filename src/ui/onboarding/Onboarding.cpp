#include "ui/onboarding/Onboarding.h"

#include "backend/BackendEvents.h"
#include "base/NotificationCenter.h"
#include "base/ThreadCheck.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"
#include "ui/onboarding/OnboardingView.h"

#include <QApplication>
#include <QMetaEnum>
#include <QScreen>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString stepKey = u"onboardStep"_s;
const QString onceKey = u"onboardedOnce"_s;

bool hasSession() {
    return AuthKeychain::string(u"session"_s).has_value();
}

Onboarding*& instance() {
    static Onboarding* onboarding = nullptr;
    return onboarding;
}

} // namespace

QString Onboarding::rawValue(Step step) {
    return QString::fromLatin1(QMetaEnum::fromType<Step>().valueToKey(int(step)));
}

std::optional<Onboarding::Step> Onboarding::stepFromRawValue(const QString& raw) {
    if (raw.isEmpty() || raw.size() > 32) {
        return std::nullopt;
    }
    bool ok = false;
    const int value = QMetaEnum::fromType<Step>().keyToValue(raw.toLatin1().constData(), &ok);
    if (!ok) {
        return std::nullopt;
    }
    return Step(value);
}

std::optional<Onboarding::Step> Onboarding::restoredStep(const QString& stored) {
    if (stored == u"intro"_s) {
        return Step::mic;
    }
    if (stored == u"voice"_s) {
        return Step::accessibility;
    }
    return stepFromRawValue(stored);
}

Onboarding& Onboarding::shared() {
    Onboarding*& onboarding = instance();
    if (!onboarding) {
        onboarding = new Onboarding;
    }
    return *onboarding;
}

void Onboarding::resetForTesting() {
    delete std::exchange(instance(), nullptr);
}

Onboarding::Onboarding() {
    m_step = restoredStep(Defaults::standard().textValue(stepKey).value_or(QString())).value_or(Step::login);
    // A stored step holds only while somebody is signed in.
    if (!hasSession()) {
        requireSignIn();
    }
    // A session the keyring gave only after it was read as none (a keyring that was slow to start, or
    // unlocked late) is announced as a sign-in is: the step held back then comes back. After the turn that
    // posted it, so that a sign-in on the page finishes its own steps first.
    NotificationCenter::instance().observe(Notifications::sessionChanged, this, [this](const QVariantMap&) {
        QTimer::singleShot(0, this, [this] { sessionAnswered(); });
    });
}

void Onboarding::requireSignIn() {
    if (!AuthKeychain::sessionUnavailable()) {
        setStep(Step::login);
        return;
    }
    // The keyring has not said whether it holds a session (still starting, not answering, locked): nobody is
    // known to be signed out, so the sign-in page shows but the step stored stays for when it answers.
    if (!m_heldStep) {
        m_heldStep = m_step;
    }
    if (m_step != Step::login) {
        m_step = Step::login;
        Q_EMIT stepChanged();
    }
}

void Onboarding::sessionAnswered() {
    if (!m_heldStep || AuthKeychain::sessionUnavailable()) {
        return;
    }
    const Step held = *std::exchange(m_heldStep, std::nullopt);
    if (!hasSession()) {
        setStep(Step::login);
    } else if (held == Step::done) {
        // The start goes on as a signed-in one: the sign-in page shown meanwhile makes way.
        setStep(Step::done);
        if (m_view) {
            m_view->close();
        }
        if (onSessionFound) {
            onSessionFound();
        }
    } else {
        setStep(held);
    }
}

Onboarding::~Onboarding() {
    delete m_view.data();
}

bool Onboarding::isNeeded() {
    return !hasSession() || shared().step() != Step::done;
}

bool Onboarding::allowsDictation() {
    if (!hasSession()) {
        return false;
    }
    const Step step = shared().step();
    return step == Step::trial || step == Step::done;
}

bool Onboarding::onboardedOnce() {
    return Defaults::standard().boolValue(onceKey).value_or(false);
}

void Onboarding::setStep(Step step) {
    VELMORA_ASSERT_MAIN_THREAD();
    m_heldStep.reset();
    Defaults::standard().set(stepKey, rawValue(step));
    if (step != m_step) {
        m_step = step;
        Q_EMIT stepChanged();
    }
}

void Onboarding::advance() {
    switch (m_step) {
    case Step::login:
        setStep(Step::mic);
        break;
    case Step::mic:
        setStep(Step::accessibility);
        break;
    case Step::accessibility:
        setStep(Step::shortcut);
        break;
    case Step::shortcut:
        setStep(Step::trial);
        break;
    case Step::trial:
    case Step::done:
        finish();
        break;
    }
}

void Onboarding::finish() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!onboardedOnce()) {
        Backend::emitEvent(u"onboarding_done"_s);
    }
    setStep(Step::done);
    Defaults::standard().set(onceKey, true);
    onShortcut = nullptr;
    if (m_view) {
        m_view->close();
    }
    if (onFinish) {
        onFinish();
    }
}

void Onboarding::didSignIn() {
    if (onboardedOnce()) {
        finish();
    } else {
        setStep(Step::mic);
    }
}

QWidget* Onboarding::window() const {
    return m_view.data();
}

void Onboarding::showWindow() {
    VELMORA_ASSERT_MAIN_THREAD();
    // A session that went away without a sign-out (refused by the backend, removed from the keyring) would
    // otherwise leave a page after sign-in that cannot work without one.
    if (m_step != Step::login && !hasSession()) {
        requireSignIn();
    }
    if (!m_view) {
        m_view = new OnboardingView(*this);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            m_view->move(screen->availableGeometry().center() - m_view->rect().center());
        }
    }
    // A window the user minimized comes back: shown alone it would stay minimized.
    if (m_view->isMinimized()) {
        m_view->setWindowState(m_view->windowState() & ~Qt::WindowMinimized);
    }
    m_view->show();
    m_view->raise();
    m_view->activateWindow();
}
