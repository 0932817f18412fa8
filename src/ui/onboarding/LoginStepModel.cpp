/*
 * Signs a user in by e-mailed code, keeping the page's state in plain fields and announcing
 * changes by signal. sendCode and verifyCode check their preconditions and set m_busy on the main
 * thread, then hand over to a coroutine that awaits the backend and turns its answer into the next
 * state. m_busy admits one request at a time, and both coroutines clear it on each path where the
 * model still exists. The resend countdown is a deadline in m_cooldown, from which refreshWait
 * derives the seconds shown. A finished verification ends in Onboarding, which picks the next
 * step.
 */
#include "ui/onboarding/LoginStepModel.h"

#include "backend/MaintenanceLoop.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "base/PersonalCryptoFailure.h"
#include "base/ThreadCheck.h"
#include "core/AppLanguage.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "platform/Keychain.h"
#include "ui/onboarding/Onboarding.h"

#include <QCoroTask>
#include <QGuiApplication>
#include <QPointer>
#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace {

// The product web site; its legal pages sit at "/terms" and "/privacy".
const QString siteAddress = u"https://velmora.app"_s;
// Longer than any deliverable address (RFC 5321 allows 254): refused before it reaches the backend.
constexpr qsizetype maxEmailLength = 254;

// Separator_Space takes in the no-break space and the ideographic space U+3000 that an input
// method may leave. Line breaks are control characters, not in this set, so they survive trimming
// and isValidEmail refuses the address.
bool isTrimmedSpace(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString unavailableText() {
    return InterfaceLanguage::localized(u"Velmora is temporarily unavailable. Try again later."_s,
                                        u"Velmora 暂时不可用，稍后再试。"_s);
}

} // namespace

LoginStepModel::LoginStepModel(QObject* parent)
    : QObject(parent) {
    // Returning to the foreground recounts the wait at once instead of at the next tick. Without a
    // QGuiApplication the cast gives null and the countdown relies on its ticks alone.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) {
                refreshWait();
            }
        });
    }
}

LoginStepModel::~LoginStepModel() = default;

// Keeps at most one chain of one-second ticks alive: a second call while one is pending returns at
// once, and the pending tick picks up whatever deadline is set by then.
void LoginStepModel::scheduleTick() {
    // The tick has nothing to count without a countdown, so it runs only while one does: an idle page sleeps.
    if (m_ticking || !m_cooldown.availableAtMs) {
        return;
    }
    m_ticking = true;
    Clock::current().schedule(1000, this, [this] {
        // Cleared first, or the scheduleTick below would return at its guard and the countdown
        // would stop after one second. refreshWait goes before it because it drops a deadline that
        // has passed, which is what ends the chain.
        m_ticking = false;
        refreshWait();
        scheduleTick();
    });
}

void LoginStepModel::setEmail(const QString& email) {
    if (email != m_email) {
        m_email = email;
        Q_EMIT changed();
    }
}

void LoginStepModel::setConsent(bool consent) {
    if (consent != m_consent) {
        m_consent = consent;
        Q_EMIT changed();
    }
}

void LoginStepModel::setCode(const QString& code) {
    const QString filtered = filterCode(code);
    const bool differs = filtered != m_code;
    m_code = filtered;
    if (differs) {
        Q_EMIT changed();
    }
    // Tested even when the digits did not change, so entering the same six again starts another
    // verification. While one is running, verifyCode ignores the call.
    if (filtered.size() == codeLength) {
        verifyCode();
    }
}

QString LoginStepModel::filterCode(const QString& code) {
    QString digits;
    // Goes by code point rather than QChar, since some scripts have their digits outside the basic
    // plane, where one digit takes two QChars.
    for (const char32_t c : code.toUcs4()) {
        if (QChar::category(c) == QChar::Number_DecimalDigit) {
            digits.append(QChar(u'0' + QChar::digitValue(c)));
            if (digits.size() == codeLength) {
                break;
            }
        }
    }
    return digits;
}

QString LoginStepModel::trimEmail(const QString& email) {
    qsizetype begin = 0;
    qsizetype end = email.size();
    while (begin < end && isTrimmedSpace(email.at(begin))) {
        ++begin;
    }
    while (end > begin && isTrimmedSpace(email.at(end - 1))) {
        --end;
    }
    return email.mid(begin, end - begin);
}

QString LoginStepModel::trimmedEmail() const {
    return trimEmail(m_email);
}

bool LoginStepModel::isValidEmail(const QString& trimmed) {
    static const QRegularExpression pattern(u"^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"_s,
                                            QRegularExpression::UseUnicodePropertiesOption);
    if (trimmed.size() > maxEmailLength) {
        return false;
    }
    // Control and invisible formatting characters (NUL, right-to-left marks) belong in no address.
    for (const QChar c : trimmed) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            return false;
        }
    }
    return pattern.match(trimmed).hasMatch();
}

bool LoginStepModel::isValidEmail() const {
    return isValidEmail(trimmedEmail());
}

bool LoginStepModel::chinese() {
    return AppState::shared().language().isChinese();
}

QString LoginStepModel::resendLabel() const {
    // A verification is busy too, but one started by setCode holds six digits, so an empty code
    // tells a send apart.
    if (m_busy && m_code.isEmpty()) {
        return InterfaceLanguage::localized(u"Sending…"_s, u"发送中…"_s);
    }
    if (m_wait < 1) {
        return InterfaceLanguage::localized(u"Resend code"_s, u"重新发送验证码"_s);
    }
    return InterfaceLanguage::localized(u"Resend code (%@s)"_s, u"%@ 秒后可重新发送"_s)
        .replace(u"%@"_s, QString::number(m_wait));
}

// Asks the keyring as it is now, not as it was when the storage failure arose. Absence is tested
// before responsiveness, because each calls for different advice; a keyring that is present and
// answering leaves the advice to unlock it.
QString LoginStepModel::errorText(const Error& error) {
    if (const auto* auth = dynamic_cast<const Backend::AuthError*>(&error)) {
        return auth->userText();
    }
    if (const auto* failure = dynamic_cast<const PersonalCrypto::Failure*>(&error);
        failure && failure->kind() == PersonalCrypto::Failure::Kind::Storage) {
        // The session is kept only in the keyring; without one the sign-in does not stick.
        if (Keychain::current().servicePresence() == Keychain::Presence::absent) {
            return noKeyringText();
        }
        if (!Keychain::current().serviceResponsive()) {
            return keyringNotAnsweringText();
        }
        return InterfaceLanguage::localized(
            u"Velmora could not keep your sign-in safely: no keyring answered. Unlock your keyring and try again."_s,
            u"无法安全保存登录信息：钥匙环没有响应。请解锁钥匙环后再试。"_s);
    }
    return unavailableText();
}

QUrl LoginStepModel::legalURL(const QString& page, bool chinese) {
    return QUrl(siteAddress + u"/"_s + page + (chinese ? u".zh"_s : QString()));
}

void LoginStepModel::showSessionEnded() {
    m_error = InterfaceLanguage::localized(
        u"You were signed out: your session is no longer valid. Sign in again."_s,
        u"你已退出登录：登录已失效，请重新登录。"_s);
    Q_EMIT changed();
}

QString LoginStepModel::noKeyringText() {
    return InterfaceLanguage::localized(
        u"No keyring service is available, so Velmora can't keep your sign-in. Install or start one that "
        u"works with Velmora: GNOME Keyring, KWallet with its Secret Service, or KeePassXC with Secret "
        u"Service integration."_s,
        u"没有可用的钥匙环服务，Velmora 无法保存登录信息。请安装或启动一个可用的钥匙环："
        u"GNOME Keyring、开启 Secret Service 的 KWallet，或开启 Secret Service 集成的 KeePassXC。"_s);
}

QString LoginStepModel::keyringNotAnsweringText() {
    return InterfaceLanguage::localized(
        u"Your keyring is not answering, so Velmora can't keep your sign-in. Restart your keyring (or log "
        u"out "
        u"of your desktop and back in), then try again."_s,
        u"钥匙环没有响应，Velmora 无法保存登录信息。请重新启动钥匙环（或注销桌面后重新登录），然后再试。"_s);
}

void LoginStepModel::noteKeyringState(bool askBus) {
    // These texts double as the mark of a message set here: an error equal to neither came from
    // elsewhere and is left standing.
    const std::optional<QString> missing = noKeyringText();
    const std::optional<QString> silent = keyringNotAnsweringText();
    if (m_error && m_error != missing && m_error != silent) {
        return;
    }
    // A bus that did not say whether a keyring exists is asked again at the next check.
    askBus = askBus || m_keyringUnknown;
    if (!askBus && m_error == missing) {
        return;
    }
    Keychain& keychain = Keychain::current();
    // With the bus not asked, a service is taken to be present, so only its responsiveness is
    // tested. An earlier unknown cannot be lost this way, since it has already forced askBus on.
    const Keychain::Presence presence = askBus ? keychain.servicePresence() : Keychain::Presence::present;
    m_keyringUnknown = presence == Keychain::Presence::unknown;
    std::optional<QString> said;
    // Not answering outranks an unknown presence. If no branch sets a text, `said` stays empty and
    // the message given earlier is withdrawn.
    if (presence == Keychain::Presence::absent) {
        said = missing;
    } else if (!keychain.serviceResponsive()) {
        said = silent;
    } else if (m_keyringUnknown) {
        said = m_error; // neither there nor absent: what was said stays
    }
    if (said != m_error) {
        m_error = said;
        Q_EMIT changed();
    }
}

void LoginStepModel::sendCode() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!isValidEmail() || !m_consent || m_busy) {
        return;
    }
    // Being in the code phase is what makes a request a resend, and only a resend has to wait out
    // the countdown.
    const bool resend = m_codePhase;
    if (resend && m_wait > 0) {
        return;
    }
    // Set before the coroutine starts, so a second click finds the model busy and sends nothing.
    m_busy = true;
    m_error.reset();
    Q_EMIT changed();
    runSendCode(resend);
}

QCoro::Task<void> LoginStepModel::runSendCode(bool resend) {
    // The page can be destroyed while the request is under way. After the co_await no member may
    // be touched until this pointer has been checked; the catch blocks use only locals and static
    // functions.
    QPointer<LoginStepModel> self(this);
    const QString email = trimmedEmail();
    const QString lang = chinese() ? u"zh"_s : u"en"_s;
    std::optional<Backend::AuthError> refused;
    std::optional<QString> failure;
    try {
        co_await Backend::startSignIn(email, lang);
    } catch (const Backend::AuthError& error) {
        refused = error;
    } catch (const Error& error) {
        failure = errorText(error);
    } catch (...) {
        failure = unavailableText();
    }
    if (!self) {
        co_return;
    }
    const qint64 now = Clock::current().nowMs();
    if (!refused && !failure) {
        m_codePhase = true;
        m_code.clear();
        m_expired = false;
        m_resent = resend;
        // Counted from the answer, not from the click. m_wait is filled in directly because the
        // first tick comes a second later, and the label would otherwise show the old value until
        // then.
        m_cooldown.availableAtMs = now + qint64(resendSeconds) * 1000;
        m_wait = resendSeconds;
        m_busy = false;
        scheduleTick();
        Q_EMIT changed();
        Q_EMIT focusCode();
        co_return;
    }
    // Too soon still opens the code phase, and digits already typed are kept. With 30 seconds the
    // deadline is now + 30,000 ms and the wait 30; with zero or less there is no deadline and
    // resending is open at once. Only a resend shows the refusal as an error.
    if (refused && refused->kind() == Backend::AuthError::Kind::TooSoon) {
        const int seconds = refused->seconds();
        m_codePhase = true;
        m_expired = false;
        m_cooldown.availableAtMs =
            seconds >= 1 ? std::optional<qint64>(now + qint64(seconds) * 1000) : std::nullopt;
        m_wait = std::max(seconds, 0);
        m_busy = false;
        scheduleTick();
        if (resend) {
            m_error = errorText(*refused);
        }
        Q_EMIT changed();
        co_return;
    }
    // Success has returned above, so whenever `refused` is empty `failure` holds a text and can be
    // dereferenced. Phase and countdown stay as they were.
    m_error = refused ? errorText(*refused) : *failure;
    m_busy = false;
    Q_EMIT changed();
}

void LoginStepModel::verifyCode(const QStringList& replaceDeviceIds) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_busy) {
        return;
    }
    m_busy = true;
    m_error.reset();
    Q_EMIT changed();
    // The coroutine takes its arguments by value: it outlives this call, so references to the
    // temporary address or to m_code could dangle or change under it.
    runVerify(trimmedEmail(), m_code, replaceDeviceIds);
}

QCoro::Task<void> LoginStepModel::runVerify(QString email, QString code, QStringList replaceDeviceIds) {
    QPointer<LoginStepModel> self(this);
    std::optional<Backend::AuthError> refused;
    std::optional<QString> failure;
    try {
        co_await Backend::verifySignInCode(email, code, replaceDeviceIds);
    } catch (const Backend::AuthError& error) {
        refused = error;
    } catch (const Error& error) {
        failure = errorText(error);
    } catch (...) {
        failure = unavailableText();
    }
    if (!self) {
        co_return;
    }
    if (!refused && !failure) {
        m_busy = false;
        m_deviceLimit.reset();
        Q_EMIT changed();
        // didSignIn comes last because it moves onboarding on, closing the window if onboarding
        // was completed once before. Nothing after signedIn reads a member, so a slot may dispose
        // of the page.
        AppState::shared().refreshAccount();
        Backend::prewarmSpeechAccess();
        Q_EMIT signedIn();
        Onboarding::shared().didSignIn();
        co_return;
    }
    // The digits are kept here, so that verifyCode can be called again with the devices to replace
    // and send the same code. A refusal without limit details falls through to the plain error.
    if (refused && refused->kind() == Backend::AuthError::Kind::DeviceLimit && refused->limit()) {
        m_deviceLimit = *refused->limit();
        m_busy = false;
        Q_EMIT changed();
        co_return;
    }
    m_deviceLimit.reset();
    m_error = refused ? errorText(*refused) : *failure;
    m_code.clear();
    // An expired code lifts the wait, so a new one can be requested as soon as m_busy clears. A
    // tick still pending finds no deadline and ends.
    if (refused && refused->kind() == Backend::AuthError::Kind::Expired) {
        m_expired = true;
        m_cooldown.availableAtMs.reset();
        m_wait = 0;
    }
    Q_EMIT focusCode();
    m_busy = false;
    Q_EMIT changed();
}

// Works from the deadline instead of counting down, so late or missed ticks cause no drift.
// Seconds round up: 59,001 ms left shows 60, 59,000 shows 59, and 1 ms still shows 1, so zero
// appears only once the deadline is reached. The cap keeps the value within int.
void LoginStepModel::refreshWait() {
    int remaining = 0;
    if (m_cooldown.availableAtMs) {
        const qint64 left = *m_cooldown.availableAtMs - Clock::current().nowMs();
        remaining = left <= 0 ? 0 : int(std::min<qint64>((left + 999) / 1000, 1 << 30));
    }
    bool differs = false;
    if (remaining != m_wait) {
        m_wait = remaining;
        differs = true;
    }
    if (remaining == 0 && m_cooldown.availableAtMs) {
        m_cooldown.availableAtMs.reset();
        differs = true;
    }
    if (differs) {
        Q_EMIT waitChanged();
    }
}

// The address and consent stay for editing. With the deadline gone the next send is not held back
// here; if the backend finds it too soon, its answer sets the wait again.
void LoginStepModel::changeEmail() {
    m_codePhase = false;
    m_code.clear();
    m_error.reset();
    m_resent = false;
    m_expired = false;
    m_cooldown.availableAtMs.reset();
    m_wait = 0;
    Q_EMIT changed();
}

// The code phase and the countdown carry on; only the sheet's data and the digits go.
void LoginStepModel::cancelDeviceLimit() {
    m_deviceLimit.reset();
    m_code.clear();
    Q_EMIT changed();
}
