/*
 * Keeps the walk-through's step in the defaults as the name of its enum case, converting both ways
 * through Qt's meta-object, so renaming a case also changes the stored vocabulary. The one
 * instance reads the stored step when it is made; after that `setStep` writes through to the
 * defaults and signals a change. `isNeeded` does not use the instance: it asks the keychain and
 * the defaults each time.
 */
#include "ui/Onboarding.h"

#include "base/ThreadCheck.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"

#include <QGuiApplication>
#include <QMetaEnum>
#include <QScreen>
#include <QWidget>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString stepKey = u"onboardStep"_s;

} // namespace

QString Onboarding::rawValue(Step step) {
    return QString::fromLatin1(QMetaEnum::fromType<Step>().valueToKey(int(step)));
}

std::optional<Onboarding::Step> Onboarding::stepFromRawValue(const QString& raw) {
    bool ok = false;
    const int value = QMetaEnum::fromType<Step>().keyToValue(raw.toLatin1().constData(), &ok);
    if (!ok || raw.isEmpty() || raw.size() > 32) {
        return std::nullopt;
    }
    return Step(value);
}

Onboarding& Onboarding::shared() {
    static Onboarding* onboarding = new Onboarding;
    return *onboarding;
}

Onboarding::Onboarding() {
    m_step =
        stepFromRawValue(Defaults::standard().textValue(stepKey).value_or(QString())).value_or(Step::login);
}

bool Onboarding::isNeeded() {
    if (!AuthKeychain::string(u"session"_s)) {
        return true;
    }
    // An absent entry is a null optional, which differs from "done", so it counts as needed.
    return Defaults::standard().textValue(stepKey) != rawValue(Step::done);
}

void Onboarding::setStep(Step step) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Written even when the step stays the same; only the signal waits for a real change.
    Defaults::standard().set(stepKey, rawValue(step));
    if (step != m_step) {
        m_step = step;
        Q_EMIT stepChanged();
    }
}

void Onboarding::showWindow() {
    VELMORA_ASSERT_MAIN_THREAD();
    // `m_window` is a QPointer: if the window has been destroyed it reads null, and a new one is
    // made here.
    if (!m_window) {
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(u"onboarding"_s);
        window->setWindowTitle(u"Velmora"_s);
        window->resize(560, 640);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            window->move(screen->availableGeometry().center() - window->rect().center());
        }
        m_window = window;
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}
