// History cloud sync: the store's gates, the hop to its queue and the run that pushes and pulls operations.
#include "history/HistoryStore.h"

#include "backend/Backend.h"
#include "backend/RecentHistory.h"
#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/SerialQueue.h"
#include "base/Text.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/InterfaceLanguage.h"
#include "history/HistoryFailure.h"
#include "learning/ContextualCorrectionStore.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeychain.h"
#include "platform/Defaults.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString sessionItem = u"session"_s;

QString syncedMessage() {
    return InterfaceLanguage::localized(u"Synced"_s, u"已同步"_s);
}

QString pausedMessage() {
    return InterfaceLanguage::localized(u"Sync paused. Check your connection."_s,
                                        u"同步暂停，请检查网络。"_s);
}

std::optional<QString> sessionToken() {
    return AuthKeychain::string(sessionItem);
}

std::optional<QString> storedKeyText() {
    return AuthKeychain::string(HistoryStore::historyKeyAccount());
}

// Thrown inside a run when its owner check fails: the run ends without publishing anything.
struct StaleRun {};

// Builds the request for both directions: a push carries entries, a pull sends an empty list with
// an optional cursor. The epoch header is added only when both the account id and its epoch are
// stored.
HttpRequest historyRequest(const QString& token, const QJsonObject& body, bool fullScan) {
    HttpRequest request = Backend::authorizedRequest(u"v1/history"_s, "POST", body);
    request.timeoutSeconds = 45;
    request.headers.set("Authorization", "Bearer " + token.toUtf8());
    if (const auto account = Defaults::standard().textValue(u"personalAccountID"_s)) {
        if (const auto epoch = PersonalKeychain::string(u"sync-epoch."_s + *account)) {
            request.headers.set("X-Velmora-Sync-Epoch", epoch->toUtf8());
        }
    }
    if (fullScan) {
        request.headers.set("X-Velmora-History-Scan", "full");
    }
    return request;
}

Backend::SendOptions historySendOptions() {
    Backend::SendOptions options;
    options.signOutOnUnauthorized = true;
    return options;
}

bool within(const std::optional<qint64>& time, qint64 now, qint64 spacing) {
    // True while the time lies less than the spacing in the past. With a spacing of 60,000, a gap
    // of 59,999 is within and 60,000 is not. An unset time, or one in the future after the clock
    // was set back, does not hold anything up.
    return time && now - *time >= 0 && now - *time < spacing;
}

} // namespace

// The hop to the queue

void HistoryStore::dispatchIO(std::function<void()> work, std::shared_ptr<IOStepState> state,
                              std::coroutine_handle<> handle) {
    VELMORA_ASSERT_MAIN_THREAD();
    m_io->async([work = std::move(work), state, handle] {
        work();
        // Resumed through the application object, not the store: a store destroyed meanwhile must still
        // let the awaiting coroutine go (with CancellationError) rather than leave it suspended forever.
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) {
            return;
        }
        runOn(application, [state, handle] {
            // An abandoned step has no coroutine waiting any more, so its handle must not be
            // resumed.
            if (state->abandoned) {
                return;
            }
            // The error is set before resuming, so the coroutine sees the cancellation at its
            // await instead of going on with a store that is gone.
            if (!state->store) {
                state->error = std::make_exception_ptr(CancellationError());
            }
            handle.resume();
        });
    });
}

// Gates

void HistoryStore::scheduleSync(bool forcePull, bool interactive) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (forcePull) {
        m_forcePull = true;
    }
    if (interactive) {
        m_interactivePull = true;
    }
    m_pendingSync.reset();
    if (m_demoOnly || !m_settings.syncHistory() || !sessionToken()) {
        return;
    }
    const std::optional<QString> key = storedKeyText();
    // A key is stored as 64 hexadecimal digits, that is 32 bytes; text of another length cannot be
    // one.
    if (!key || key->size() != 64) {
        return;
    }
    const quint64 ticket = ++m_syncTicket;
    m_pendingSync = ticket;
    Clock::current().schedule(syncDelayMs, this, [this, ticket] {
        // An older timer still fires but does nothing: if ticket 5 was replaced by 6, the timer of
        // 5 finds 6 pending and returns.
        if (m_pendingSync != ticket) {
            return;
        }
        m_pendingSync.reset();
        startSync();
    });
}

void HistoryStore::startSync() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_demoOnly) {
        return;
    }
    ensureOwner();
    // The database is busy, so the wish is only noted; endSync turns the note into a new schedule.
    if (m_openingOwner || m_saving || m_pruning) {
        m_needsSync = true;
        return;
    }
    if (m_storageFailed || !m_settings.syncHistory() || !m_database) {
        return;
    }
    // The keychain answering nothing (missing, locked, unavailable) starts nothing.
    const std::optional<QString> session = sessionToken();
    if (!session) {
        return;
    }
    const std::optional<QByteArray> key = historyKey();
    if (!key) {
        return;
    }
    if (m_syncing) {
        m_needsSync = true;
        return;
    }
    // Set before the call because the coroutine starts running at once, up to its first
    // suspension. endSync clears it.
    m_syncing = true;
    // Dropped at once: the run owns its frame and ends on its own.
    runSync(m_database, m_database->owner(), session, *key, Crypto::sha256Hex(*key));
}

void HistoryStore::adoptHistoryKey(const QString& key) {
    VELMORA_ASSERT_MAIN_THREAD();
    ensureOwner();
    const QString owner = ownerID();
    // A key can only be bound to the open history of a signed-in account, not to the local owner.
    if (owner == u"local"_s || !m_database || m_database->owner() != owner) {
        throw HistoryFailure::account(u"no account history to bind"_s);
    }
    const QByteArray decoded = PersonalCrypto::decodeHexKey(key);
    // Fail closed: a keychain that cannot say whether it holds a key gets none written.
    const Keychain::ReadResult stored = Keychain::current().read(AuthKeychain::service, historyKeyAccount());
    if (stored.status == Keychain::Status::Success) {
        // An item that holds no key (not 64 hexadecimal digits, not even text) is no key stored: nothing
        // could ever read it, so the account's key takes its place.
        const std::optional<QString> text = Text::decodeUtf8(stored.data);
        const std::optional<QByteArray> current = text ? decodeHistoryKey(*text) : std::nullopt;
        // The decoded bytes are compared, not the text. Storing the same key again is allowed;
        // replacing a different valid one is refused.
        if (current && *current != decoded) {
            throw HistoryFailure::key(u"another history key is stored"_s);
        }
    } else if (stored.status != Keychain::Status::NotFound) {
        throw HistoryFailure::key(u"keychain unavailable"_s);
    }
    storeHistoryKey(key.toLower());
}

bool HistoryStore::isCurrentOwner(const QString& owner, const std::optional<QString>& sessionToken,
                                  const HistoryDatabase* database,
                                  const std::optional<QByteArray>& key) const {
    // The in-memory checks come first, so the keychain is asked only when they pass.
    return runStillServes(owner, sessionToken, database) && historyKey() == key;
}

bool HistoryStore::runStillServes(const QString& owner, const std::optional<QString>& sessionToken,
                                  const HistoryDatabase* database) const {
    VELMORA_ASSERT_MAIN_THREAD();
    // All in memory: the session comes from AuthKeychain's copy, the owner from it and the settings.
    return !m_storageFailed && ownerID() == owner && ::sessionToken() == sessionToken && m_database &&
           m_database.get() == database && m_settings.syncHistory();
}

QCoro::Task<void> HistoryStore::requeueAll() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_database) {
        throw HistoryFailure::account(u"no history open"_s);
    }
    // The step holds its own reference to the database, so switching accounts meanwhile cannot
    // close it under the queue.
    auto step = onIOQueue([database = m_database] { database->requeueAll(); });
    co_await step;
}

// The run

QCoro::Task<void> HistoryStore::runSync(std::shared_ptr<HistoryDatabase> database, QString owner,
                                        std::optional<QString> session, QByteArray key, QString keyId) {
    // Parameters are taken by value because the frame outlives the call. This pointer turns null
    // when the store is destroyed, and must be tested before any member is used after an await.
    QPointer<HistoryStore> self(this);
    const QString token = session.value_or(QString());
    // The owner check after each await is all in memory; the key, a keychain call, is read on the queue
    // instead, right before each database step, so a key replaced meanwhile writes and shows nothing.
    const auto current = [&] {
        return self && runStillServes(owner, session, database.get());
    };
    // Holds copies only, since it is run on the queue inside the database steps.
    const auto keyHeld = [account = QString(u"history-key."_s + accountFolderName(owner)), key] {
        if (historyKey(account) != key) {
            throw StaleRun{};
        }
    };
    const auto check = [&] {
        if (!current()) {
            throw StaleRun{};
        }
    };
    // When a merge has removed records, the corrections learned from history are reloaded too.
    const auto removedRecords = [&](bool removed) {
        if (removed) {
            ContextualCorrectionStore::shared().reload(true);
        }
    };

    // C++ does not allow co_await inside a catch handler, so the handlers only set these flags and
    // the recovery below does the waiting.
    bool failed = false;
    bool gone = false;
    try {
        // Read once, so all steps of a run apply the same retention even if the setting changes
        // meanwhile.
        const int days = m_settings.historyDays();
        // Retention is applied before the pending operations are read, so the first batch reflects
        // it.
        auto pruning = onIOQueue([database, days, keyHeld] {
            keyHeld();
            prune(days, *database);
        });
        co_await pruning;
        check();

        // Pushes batch by batch until nothing is pending. Each answer is merged before the batch
        // is marked as synced; a failure in between leaves the batch pending, to be sent again by
        // a later run.
        for (;;) {
            auto reading = onIOQueue([database, key, keyId, keyHeld] {
                keyHeld();
                return database->pendingOperations(key, keyId);
            });
            const QList<HistoryDatabase::Envelope> batch = co_await reading;
            if (batch.isEmpty()) {
                break;
            }
            QJsonArray entries;
            for (const HistoryDatabase::Envelope& envelope : batch) {
                entries.append(envelope.toJson());
            }
            auto pushing = Backend::send(
                historyRequest(token, QJsonObject{{u"keyId"_s, keyId}, {u"entries"_s, entries}}, false),
                historySendOptions());
            const QJsonObject answer = co_await pushing;
            check();
            auto merging = onIOQueue([database, answer, key, keyId, days, keyHeld] {
                keyHeld();
                return database->applyResponse(answer, key, keyId, days);
            });
            const bool removed = co_await merging;
            removedRecords(removed);
            auto acknowledging = onIOQueue([database, batch] { database->markSynced(batch); });
            co_await acknowledging;
            check();
        }

        // The flags are taken only after the push, so a run that fails earlier leaves them for the
        // next. A request arriving from here on sets them again for a later run.
        const bool forced = m_forcePull;
        const bool interactive = m_interactivePull;
        m_forcePull = false;
        m_interactivePull = false;
        // The times belong to one owner; a new owner starts without any, so the first pull is due
        // at once.
        if (m_pullPolicy.owner != owner) {
            m_pullPolicy = PullPolicy{owner, std::nullopt, std::nullopt};
        }
        qint64 now = Clock::current().nowMs();
        const qint64 finishSpacing = interactive ? 10'000 : 600'000;
        const qint64 attemptSpacing = interactive ? 10'000 : 60'000;
        // A pull finished 5 minutes ago blocks a background pull (spacing 10 minutes) but not an
        // interactive one (10 seconds). If the last finish is 15 minutes old and an attempt failed
        // 2 minutes ago, both spacings have passed and the pull is due.
        const bool due = forced || (!within(m_pullPolicy.finishedAt, now, finishSpacing) &&
                                    !within(m_pullPolicy.attemptedAt, now, attemptSpacing));
        if (due) {
            // Noted before the first request, so a pull that fails also holds back the next
            // attempt.
            m_pullPolicy.attemptedAt = now;
            // An empty list gets the recent entries first, so there is something to show while the
            // full pull goes through its pages.
            if (m_entries.isEmpty()) {
                std::optional<QJsonObject> recent;
                try {
                    auto fetching = Backend::fetchRecentHistory(keyId, recentLimit, token);
                    recent = co_await fetching;
                } catch (const std::exception&) {
                    // The full pull below brings the same entries.
                }
                // Reached after a swallowed failure as well, so a run that has become stale stops
                // here.
                check();
                // The answer is used only if the server states indexed as a true boolean; a
                // missing or differently typed value leaves the work to the full pull.
                if (recent && !recent->isEmpty() && recent->value(u"indexed"_s).isBool() &&
                    recent->value(u"indexed"_s).toBool()) {
                    auto merging = onIOQueue([database, answer = *recent, key, keyId, days, keyHeld] {
                        keyHeld();
                        return database->applyResponse(answer, key, keyId, days);
                    });
                    const bool removed = co_await merging;
                    removedRecords(removed);
                    auto loading = onIOQueue([database, keyHeld] {
                        keyHeld();
                        return database->loadRecords();
                    });
                    QList<Entry> loaded = co_await loading;
                    check();
                    setEntries(std::move(loaded));
                    check();
                }
            } else {
                check();
            }

            std::optional<QString> cursor;
            for (int page = 0;; ++page) {
                QJsonObject body{{u"keyId"_s, keyId}, {u"entries"_s, QJsonArray()}};
                if (cursor) {
                    body.insert(u"cursor"_s, *cursor);
                }
                // Only the first page of a forced pull asks for a full scan; later pages follow
                // the cursor.
                auto pulling =
                    Backend::send(historyRequest(token, body, forced && page == 0), historySendOptions());
                const QJsonObject answer = co_await pulling;
                check();
                auto merging = onIOQueue([database, answer, key, keyId, days, keyHeld] {
                    keyHeld();
                    return database->applyResponse(answer, key, keyId, days);
                });
                const bool removed = co_await merging;
                removedRecords(removed);
                const QJsonValue next = answer.value(u"cursor"_s);
                // Bounds the loop against an answer that keeps returning cursors. Pages merged up
                // to here stay in the database.
                if (page == maxPullPage) {
                    throw HistoryFailure::protocolError(u"the pull does not end"_s);
                }
                // Anything but a text cursor ends the pull. Only this exit sets finishedAt, so a
                // broken pull is held back by the shorter attempt spacing alone.
                if (!next.isString()) {
                    if (m_pullPolicy.owner == owner) {
                        m_pullPolicy.finishedAt = Clock::current().nowMs();
                    }
                    break;
                }
                // Shows progress after pages 3, 7, 11 and so on, counted from zero, and skips the
                // reload when that page brought no entries.
                if (page % 4 == 3 && !answer.value(u"entries"_s).toArray().isEmpty()) {
                    auto loading = onIOQueue([database, keyHeld] {
                        keyHeld();
                        return database->loadRecords();
                    });
                    QList<Entry> loaded = co_await loading;
                    check();
                    setEntries(std::move(loaded));
                }
                check();
                cursor = next.toString();
            }
        }

        // The list is always taken from the database at the end, because the merges changed the
        // stored records and not the list in memory. This also covers runs in which no pull was
        // due.
        auto loading = onIOQueue([database, keyHeld] {
            keyHeld();
            return database->loadRecords();
        });
        QList<Entry> loaded = co_await loading;
        check();
        setEntries(std::move(loaded));
        planAudioSweep();
        setSyncMessage(syncedMessage());
    } catch (const StaleRun&) {
    } catch (const CancellationError&) {
        // A cancellation has two meanings: with the store destroyed the run must end without
        // touching it, and with the store alive it is an ordinary failure.
        gone = !self;
        failed = !gone;
    } catch (...) {
        failed = true;
    }
    if (gone || !self) {
        co_return;
    }

    // Batches merged before the failure are already stored, so the list is loaded again to show
    // them beside the pause message.
    if (failed && current()) {
        std::optional<QList<Entry>> loaded;
        bool stale = false;
        try {
            auto loading = onIOQueue([database, keyHeld] {
                keyHeld();
                return database->loadRecords();
            });
            loaded = co_await loading;
        } catch (const StaleRun&) {
            stale = true;
        } catch (const CancellationError&) {
            if (!self) {
                co_return;
            }
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
        if (stale) {
            // another key now: nothing of this run is shown
        } else if (loaded) {
            if (current()) {
                setEntries(std::move(*loaded));
                setSyncMessage(pausedMessage());
            }
        } else if (m_database == database) {
            setStorageFailed(true);
            removeBaseLink(m_dir);
            m_io->async([database] {
                try {
                    database->setMeta(u"aiAllowed"_s, u"0"_s);
                } catch (...) {
                }
            });
            setSyncMessage(pausedMessage());
        }
    }
    // Reached by stale and failed runs too while the store exists, or m_syncing would stay set and
    // block later runs.
    endSync(database);
}

void HistoryStore::endSync(const std::weak_ptr<HistoryDatabase>& database) {
    VELMORA_ASSERT_MAIN_THREAD();
    // If another database is open now, its own sync state must not be cleared by this old run.
    if (!isCurrentDatabase(database)) {
        return;
    }
    m_syncing = false;
    runDeferredMutations();
    if (m_needsSync) {
        // Cleared before scheduling, so one noted wish leads to one new schedule. Passing false
        // for both arguments does not reset pull flags that are already set.
        m_needsSync = false;
        scheduleSync(false, false);
    }
}
