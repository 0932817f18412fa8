#pragma once

#include <QCoro/QCoroFwd>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

class Defaults;

// The user's consent, per account, to share dictated transcripts with the backend so it can improve clean-up.
// The consent lives in user defaults under a key derived from the signed-in account, is reported to the
// backend, and rides along as "shareVoiceText" in every clean-up request. Withdrawing it may ask for the
// collected text to be deleted; that deletion stays pending (and consent locked) until the backend confirms.
// The store lives on the main thread.
class VoiceTextSharing : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
public:
    struct Session {
        QString account; // 64 lower-case hexadecimal characters
        QString token;
        bool operator==(const Session&) const = default;
    };
    struct DisableConfirmation {
        QUuid id;
        Session session;
        bool operator==(const DisableConfirmation&) const = default;
    };
    using SessionSource = std::function<std::optional<Session>()>;

    static VoiceTextSharing& shared();
    // A store over `defaults`; without a source the current session is read under Backend::authLock.
    explicit VoiceTextSharing(Defaults& defaults, SessionSource currentSession = {},
                              QObject* parent = nullptr);
    ~VoiceTextSharing() override;

    bool enabled() const { return m_enabled; }
    // The opt-out question still open; none once answered or when the account changed since.
    const std::optional<DisableConfirmation>& disableConfirmation() const { return m_disableConfirmation; }

    // The user's choice. Returns the opt-out question when consent was withdrawn. Changes nothing without an
    // account, while a deletion is pending, or when the value is already stored.
    std::optional<DisableConfirmation> setEnabled(bool enabled);
    // The answer to the opt-out question: delete the collected text or keep it. Completes when the resulting
    // requests have finished; an answer to a question that is no longer open does nothing.
    QCoro::Task<void> confirmDisable(DisableConfirmation confirmation, bool deleteCollected);
    // Re-reads the account (after a session or account change, or the application becoming active) and sends
    // a pending deletion.
    QCoro::Task<void> refresh();

    // `body` with "shareVoiceText" set to the current account's consent (false without an account).
    static QJsonObject sharesVoiceText(QJsonObject body, Defaults& defaults);
    // Moves an older release's consent to the current account, once per launch; the caller holds
    // Backend::authLock.
    static void migrateLegacyConsent(Defaults& defaults);
    // The current account key and session token: the middle of a "v2.<key>.<...>" token, else the SHA-256 of
    // the trimmed, lower-cased "personalAccountID" or "email"; none without a usable token.
    static std::optional<Session> accountKey(Defaults& defaults);

    static QString enabledKey(const QString& account);
    static QString pendingKey(const QString& account);
    static inline const QString legacyKey = QStringLiteral("voiceTextSharing.enabled.v1");

Q_SIGNALS:
    void enabledChanged(bool enabled);

private:
    void applySession(const std::optional<Session>& session);
    QCoro::Task<void> requestDeletion();
    QCoro::Task<void> postConsent(std::shared_ptr<QCoro::Task<void>> previous, bool enabled, QString token);
    QCoro::Task<void> awaitPendingConsent();
    bool isPending(const Session& session) const;

    Defaults& m_defaults;
    SessionSource m_currentSession;
    bool m_enabled = false;
    std::shared_ptr<QCoro::Task<void>> m_pendingConsent;
    std::optional<DisableConfirmation> m_disableConfirmation;
    QSet<QString> m_deletingAccounts;
};
