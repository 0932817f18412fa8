/*
 * Keeps one consent flag per account in Defaults, mirrors the current account's flag in m_enabled
 * and reports changes to the backend. setEnabled stores the choice first and then chains a consent
 * request behind the earlier one. confirmDisable can turn an opt-out into a stored pending
 * deletion, which requestDeletion sends once the consent chain has drained. The pending flag
 * outlives the process, so the constructor and refresh take it up again until the backend
 * confirms. Code that resumes after a wait re-reads the session, because the account or token may
 * have changed meanwhile.
 */
#include "diagnostics/VoiceTextSharing.h"

#include "backend/Backend.h"
#include "base/Crypto.h"
#include "base/NotificationCenter.h"
#include "base/Text.h"
#include "core/AuthKeychain.h"
#include "net/HttpSession.h"
#include "platform/Defaults.h"

#include <QCoro/QCoroTask>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QPointer>

using namespace Qt::Literals::StringLiterals;

namespace {

// Empty text passes too, so accountKey checks the length of 64 beside it.
bool isLowerHex(const QString& text) {
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

// One POST to the backend with the session's token. True only for a 2xx answer whose body is {"ok": true}.
QCoro::Task<bool> postToBackend(QString path, QJsonObject body, QString token) {
    HttpRequest request;
    request.url = Backend::url(path);
    request.method = "POST";
    request.timeoutSeconds = 15;
    request.headers.set("Authorization", "Bearer " + token.toUtf8());
    request.headers.set("Content-Type", "application/json");
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    try {
        const HttpResponse response = co_await *HttpSession::shared().start(std::move(request));
        if (response.status < 200 || response.status > 299) {
            co_return false;
        }
        // A body that is not a JSON object reads as an empty one and gives false. Only the boolean
        // counts: {"ok": 1} is a refusal here.
        const QJsonValue ok = QJsonDocument::fromJson(response.body).object().value(u"ok"_s);
        co_return ok.isBool() && ok.toBool();
    } catch (const HttpTransferError&) {
        co_return false;
    }
}

} // namespace

VoiceTextSharing& VoiceTextSharing::shared() {
    static VoiceTextSharing* store =
        new VoiceTextSharing(Defaults::standard()); // lives for the whole process
    return *store;
}

// The session source must be in place before applySession and requestDeletion call it. A change
// signalled from in here reaches no one, as nobody can be connected yet; callers read enabled()
// for the initial value.
VoiceTextSharing::VoiceTextSharing(Defaults& defaults, SessionSource currentSession, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_currentSession(std::move(currentSession)) {
    if (!m_currentSession) {
        // The lambda refers to the caller's Defaults object, which must outlive the store. The
        // lock covers just this read and is released before any request is awaited.
        m_currentSession = [&defaults] {
            std::lock_guard lock(Backend::authLock());
            return accountKey(defaults);
        };
    }
    applySession(m_currentSession());
    for (const QString& name : {Notifications::sessionChanged, Notifications::personalAccountChanged}) {
        NotificationCenter::instance().observe(name, this, [this](const QVariantMap&) { refresh(); });
    }
    // Without a GUI application the cast gives null, and the store then refreshes on the two
    // notifications alone.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) {
                refresh();
            }
        });
    }
    // A deletion left pending by an earlier run is sent again.
    requestDeletion();
}

VoiceTextSharing::~VoiceTextSharing() = default;

QString VoiceTextSharing::enabledKey(const QString& account) {
    return u"voiceTextSharing.enabled.v2."_s + account;
}

QString VoiceTextSharing::pendingKey(const QString& account) {
    return u"voiceTextSharing.deletePending."_s + account;
}

std::optional<VoiceTextSharing::Session> VoiceTextSharing::accountKey(Defaults& defaults) {
    const std::optional<QString> token = AuthKeychain::string(u"session"_s);
    if (!token || token->isEmpty()) {
        return std::nullopt;
    }
    // Empty parts are kept so that "v2..x" still has three pieces and is refused as malformed.
    // Were they skipped, it would have two and fall through to the hashed identity.
    const QStringList pieces = token->split(u'.', Qt::KeepEmptyParts);
    if (pieces.size() == 3 && pieces[0] == u"v2"_s) {
        // Such a token names its account; a malformed one names none, and the e-mail is not tried.
        const QString& middle = pieces[1];
        if (middle.size() != 64 || !isLowerHex(middle)) {
            return std::nullopt;
        }
        return Session{middle, *token};
    }
    // The e-mail is tried only when the ID yields no value at all; an ID that is blank after
    // trimming ends in no session. " AbC " and "abc" give the same account.
    std::optional<QString> identity = defaults.textValue(u"personalAccountID"_s);
    if (!identity) {
        identity = defaults.textValue(u"email"_s);
    }
    if (!identity) {
        return std::nullopt;
    }
    const QString normalized = Text::lowercased(Text::trimmed(*identity));
    if (normalized.isEmpty()) {
        return std::nullopt;
    }
    return Session{Crypto::sha256Hex(normalized.toUtf8()), *token};
}

// Reads the stored flag, not m_enabled, so it needs no store object. It takes no lock itself, and
// a "shareVoiceText" already in `body` is replaced.
QJsonObject VoiceTextSharing::sharesVoiceText(QJsonObject body, Defaults& defaults) {
    const std::optional<Session> session = accountKey(defaults);
    const bool shares = session && defaults.boolValue(enabledKey(session->account)).value_or(false);
    body.insert(u"shareVoiceText"_s, shares);
    return body;
}

// A value already stored for the account wins, even when it is false. The old key is removed in
// every case where it exists, so an old consent found without a usable session is dropped, not
// kept for the next account.
void VoiceTextSharing::migrateLegacyConsent(Defaults& defaults) {
    if (!defaults.hasStoredValue(legacyKey)) {
        return;
    }
    if (defaults.boolValue(legacyKey).value_or(false)) {
        if (const std::optional<Session> session = accountKey(defaults);
            session && !defaults.hasStoredValue(enabledKey(session->account))) {
            defaults.set(enabledKey(session->account), true);
        }
    }
    defaults.remove(legacyKey);
}

bool VoiceTextSharing::isPending(const Session& session) const {
    return m_defaults.boolValue(pendingKey(session.account)).value_or(false);
}

// The member changes before the signal goes out, so a handler that calls enabled() sees the new
// value.
void VoiceTextSharing::applySession(const std::optional<Session>& session) {
    const bool enabled = session && m_defaults.boolValue(enabledKey(session->account)).value_or(false);
    if (enabled != m_enabled) {
        m_enabled = enabled;
        Q_EMIT enabledChanged(enabled);
    }
}

// A flag that was never stored counts as false, so switching off a fresh account does nothing and
// asks nothing.
std::optional<VoiceTextSharing::DisableConfirmation> VoiceTextSharing::setEnabled(bool enabled) {
    const std::optional<Session> session = m_currentSession();
    if (!session || isPending(*session) ||
        m_defaults.boolValue(enabledKey(session->account)).value_or(false) == enabled) {
        return std::nullopt;
    }
    // The choice is stored before the backend hears of it and stays stored even if that request
    // fails.
    m_defaults.set(enabledKey(session->account), enabled);
    std::optional<DisableConfirmation> confirmation;
    if (!enabled) {
        // The fresh UUID tells this question from an earlier one of the same session, so a late
        // answer to the old one does not match.
        confirmation = DisableConfirmation{QUuid::createUuid(), *session};
    }
    // Switching consent on puts an empty value here, which closes a question still open.
    m_disableConfirmation = confirmation;
    applySession(session);
    // Each consent request waits for the one before, so the backend hears the changes in order.
    m_pendingConsent =
        std::make_shared<QCoro::Task<void>>(postConsent(m_pendingConsent, enabled, session->token));
    return confirmation;
}

// Uses its parameters and no member, so it can run on after the store is gone. The outcome of the
// request is ignored; a failed one is not repeated.
QCoro::Task<void> VoiceTextSharing::postConsent(std::shared_ptr<QCoro::Task<void>> previous, bool enabled,
                                                QString token) {
    if (previous) {
        co_await *previous;
        // Lets go of the finished task, so the chain does not keep its predecessors alive.
        previous.reset();
    }
    QJsonObject body;
    body.insert(u"enabled"_s, enabled); // built apart: g++ 12 cannot keep a braced list across co_await
    co_await postToBackend(u"v1/corpus/consent"_s, body, token);
}

QCoro::Task<void> VoiceTextSharing::awaitPendingConsent() {
    // The local copy keeps the awaited task alive if setEnabled replaces m_pendingConsent during
    // the wait. Requests chained after this point are not waited for.
    if (std::shared_ptr<QCoro::Task<void>> pending = m_pendingConsent) {
        co_await *pending;
    }
}

QCoro::Task<void> VoiceTextSharing::confirmDisable(DisableConfirmation confirmation, bool deleteCollected) {
    if (m_disableConfirmation != confirmation) {
        co_return;
    }
    // Closed before the first suspension, so a second answer to the same question returns at the
    // check above.
    m_disableConfirmation.reset();
    if (deleteCollected) {
        const std::optional<Session> session = m_currentSession();
        // The deletion needs the very session that was asked, token included, and consent that is
        // still off. Otherwise nothing is deleted and only the consent requests are awaited.
        if (session == confirmation.session &&
            !m_defaults.boolValue(enabledKey(session->account)).value_or(false)) {
            // Stored before sending, so a deletion cut short by quitting is found again at the
            // next start.
            m_defaults.set(pendingKey(session->account), true);
            co_await requestDeletion();
            co_return;
        }
    }
    co_await awaitPendingConsent();
}

QCoro::Task<void> VoiceTextSharing::requestDeletion() {
    // The store may be destroyed during either wait below, so `self` is checked after each one
    // before a member is touched.
    QPointer<VoiceTextSharing> self(this);
    for (;;) {
        const std::optional<Session> session = m_currentSession();
        if (!session || !isPending(*session) || m_deletingAccounts.contains(session->account)) {
            co_return;
        }
        // Entered before the first suspension: a refresh that arrives during the wait finds the
        // account here and sends no second deletion.
        m_deletingAccounts.insert(session->account);
        applySession(session);
        // The opt-out reaches the backend before the deletion.
        co_await awaitPendingConsent();
        if (!self) {
            co_return;
        }
        // If the session changed during the wait, nothing is sent under the old token. The pending
        // flag stays, as it does after a failed request.
        if (m_currentSession() == session) {
            const bool deleted = co_await postToBackend(u"v1/corpus/delete"_s, QJsonObject(), session->token);
            if (!self) {
                co_return;
            }
            if (deleted) {
                m_defaults.remove(pendingKey(session->account));
            }
        }
        // Must come before the next pass, whose check at the top would otherwise return at once.
        m_deletingAccounts.remove(session->account);
        const std::optional<Session> now = m_currentSession();
        applySession(now);
        // The same account got a new token meanwhile: try again at once under the new token.
        if (!now || now->account != session->account || now->token == session->token) {
            co_return;
        }
    }
}

// Sessions compare by token as well, so a new token for the same account also closes the open
// question.
QCoro::Task<void> VoiceTextSharing::refresh() {
    const std::optional<Session> session = m_currentSession();
    if (m_disableConfirmation && session != m_disableConfirmation->session) {
        m_disableConfirmation.reset();
    }
    applySession(session);
    co_await requestDeletion();
}
