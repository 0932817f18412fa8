#pragma once

#include "support/StandInBackend.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <functional>
#include <mutex>
#include <optional>

// A stand-in for the backend's personalization endpoints, built from their wire format alone: accounts with
// their key id, policy and revision; one operation log per account with sequence numbers, a cursor (the last
// sequence number seen) and "hasMore"; refusals on demand; the legacy dictionary pages and their import.
// Serves over loopback (install on a StandInBackend) or in process (handle), and is thread-safe.
class StandInPersonalization {
public:
    struct Account {
        QString keyId;
        qint64 revision = 1;
        QJsonObject policy;
    };
    // A refusal of the next sync pushes: status, "error" and extra answer members ("operationId").
    struct Refusal {
        int status = 409;
        QString code;
        QJsonObject extra;
    };
    // One legacy dictionary page, served for a cursor (none: the first page).
    struct LegacyPage {
        QString snapshotId = QStringLiteral("snapshot-1");
        QJsonArray entries;
        std::optional<QString> cursor;
        bool hasMore = false;
        bool complete = false;
    };

    // The token signs in as `owner` on `deviceId`.
    void addAccount(const QString& owner, const Account& account);
    void addToken(const QString& token, const QString& owner, const QString& deviceId);
    void revokeToken(const QString& token); // answered 401 from then on
    void setPolicy(const QString& owner, const QJsonObject& policy, qint64 revision);

    // The next sync pushes are refused in turn, before anything else is looked at.
    void refuseNextPushes(const QList<Refusal>& refusals);
    // Every push whose batch holds one of these ids is refused with `code` and no "operationId".
    void refuseBatchesHolding(const QSet<QString>& ids, const QString& code);
    // Pushed operations are neither stored nor confirmed.
    void setNeverConfirm(bool on);
    // The most operations one pull answer carries.
    void setPageSize(int size);
    // An answer of the sync endpoint passed through this before it is sent (tests plant bad operations).
    void setAnswerFilter(std::function<void(QJsonObject&)> filter);

    // Legacy dictionary: pages by the cursor that asks for them; no pages answer 404.
    void setLegacyPages(const QMap<QString, LegacyPage>& pagesByCursor);
    // Sent ids named under "skipped" in place of "accepted".
    void setSkipped(const QSet<QString>& ids);
    void setSkipAll(bool on);
    // An answer of the import endpoint passed through this before it is sent.
    void setImportFilter(std::function<void(QJsonObject&)> filter);

    // An operation written straight into an account's log, as another device would have pushed it.
    void appendToLog(const QString& owner, const QJsonObject& operation);
    QJsonArray log(const QString& owner) const;
    QList<QJsonArray> legacyImports() const;

    StandInBackend::Reply handle(const StandInBackend::Request& request);
    // Routes the four endpoints of `backend` here.
    void install(StandInBackend& backend);

private:
    struct Identity {
        QString owner;
        QString deviceId;
    };
    StandInBackend::Reply sync(const Identity& identity, const QJsonObject& body);
    StandInBackend::Reply legacyPage(const Identity& identity, const QString& query);
    StandInBackend::Reply legacyImport(const Identity& identity, const QJsonObject& body);

    mutable std::mutex m_lock;
    QMap<QString, Account> m_accounts;
    QMap<QString, Identity> m_tokens;
    QSet<QString> m_revoked;
    QMap<QString, QJsonArray> m_logs;
    qint64 m_nextSeq = 1;
    QList<Refusal> m_refusals;
    QSet<QString> m_refusedIds;
    QString m_refusedCode;
    bool m_neverConfirm = false;
    int m_pageSize = 500;
    std::function<void(QJsonObject&)> m_filter;
    QMap<QString, LegacyPage> m_legacyPages;
    QSet<QString> m_skipped;
    bool m_skipAll = false;
    std::function<void(QJsonObject&)> m_importFilter;
    QList<QJsonArray> m_imports;
    QSet<QString> m_importedIds; // pulled by every device, the importing one included
};
