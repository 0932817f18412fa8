#pragma once

#include "base/PersonalCryptoFailure.h"
#include "personal/PersonalSyncState.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInPersonalization.h"
#include "support/TempHome.h"
#include "sync/PersonalSyncRun.h"

#include <gtest/gtest.h>

#include <QList>
#include <mutex>

// One signed-in account with its sync session and sync key, served by an in-process stand-in backend.
class SyncFixture : public ::testing::Test {
public:
    SyncFixture();
    ~SyncFixture() override;

    // Every category on (or the given ones) at revision 1.
    static QJsonObject policy(bool on = true);

    // A "words" operation of this device, queued in the owner's inbox or only built.
    PersonalLocalOperation local(const QString& text, qint64 clock = 0,
                                 PersonalCategory category = PersonalCategory::Words) const;
    void queue(const PersonalLocalOperation& operation) const;
    // The stored state after flushing the inbox (no session check).
    PersonalSyncState state() const;
    PersonalSyncState change(const PersonalSync::Change& change) const;

    // The requests the in-process transport carried, as the stand-in saw them.
    QList<StandInBackend::Request> requests() const;
    QList<StandInBackend::Request> pushes() const; // POST v1/personalization/sync
    void clearRequests();

    TempHome home;
    InMemoryKeychain keychain;
    StandInPersonalization server;
    QString owner = QStringLiteral("acct-1");
    QString token = QStringLiteral("token-a");
    QByteArray key;
    PersonalSyncSession session;

private:
    mutable std::mutex m_lock;
    QList<StandInBackend::Request> m_requests;
};

// The transport that hands requests to a stand-in in process, shaped as the backend client sends them.
PersonalSync::Transport inProcessTransport(StandInPersonalization& server,
                                           std::function<void(const StandInBackend::Request&)> record = {});

// The JSON body of a request; the ids of its "operations".
QStringList sentIds(const StandInBackend::Request& request);

// A lower-case UUID.
QString newId();

// The kind of PersonalCrypto::Failure a call throws, if any.
template <typename Fn>
std::optional<PersonalCrypto::Failure::Kind> failureOf(Fn&& fn) {
    try {
        fn();
    } catch (const PersonalCrypto::Failure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}
