/*
 * Opens one account's history database on a serial queue and publishes its entries, day totals and
 * failure state from the main thread. Each open carries a generation: finishOpen adopts a result
 * only while that generation and the signed-in owner still match, and otherwise retires it. When
 * the owner changes, ensureOwner empties the published state before the next open starts, so one
 * account's entries do not stay visible under another. Changes requested while the store is busy
 * can be parked and are run once an open has finished. The sync key is kept per account as
 * hexadecimal text and decoded on reading.
 */
#include "history/HistoryStore.h"

#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/NotificationCenter.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "base/Snapshot.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/CurrentOwnerKey.h"
#include "core/InterfaceLanguage.h"
#include "history/HistoryFailure.h"
#include "platform/Keychain.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QTimer>

#include <QFile>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString openFailedMessage() {
    return InterfaceLanguage::localized(
        QStringLiteral("History could not be opened. Original data was preserved."),
        QStringLiteral("历史无法打开，原数据已保留。"));
}

} // namespace

// Created on first use and never deleted, so the destructor, which stops the queue, does not run
// for this instance at exit.
HistoryStore& HistoryStore::shared() {
    static HistoryStore* store = new HistoryStore(
        Paths::appSupport(),
        [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, true,
        AppState::shared());
    return *store;
}

// With observe false the store still opens the known owner's history, but sets up no sync timer
// and follows neither notifications nor settings.
HistoryStore::HistoryStore(const QString& dir, MakeCipher makeCipher, bool observe, AppState& settings,
                           QObject* parent)
    : QObject(parent)
    , m_dir(dir)
    , m_makeCipher(std::move(makeCipher))
    , m_settings(settings)
    , m_io(std::make_unique<SerialQueue>(QStringLiteral("velmora.history")))
    , m_openGeneration(QUuid::createUuid())
    , m_statisticState(StatisticState::fresh())
    , m_statisticsGeneration(QUuid::createUuid()) {
    VELMORA_ASSERT_MAIN_THREAD();
    // The screenshot modes show sample entries and never touch the disk.
    if (Snapshot::isActive()) {
        m_demoOnly = true;
        return;
    }
    if (const std::optional<QString> owner = knownOwnerKey()) {
        open(*owner);
    } else {
        waitForOwner();
    }
    if (!observe) {
        return;
    }
    // Delayed until the constructor has returned: code reached from startSync that called shared()
    // would otherwise enter its static initialisation a second time.
    QTimer::singleShot(0, this, [this] { startSync(); });
    m_syncTimer = new QTimer(this);
    m_syncTimer->setInterval(syncIntervalMs);
    connect(m_syncTimer, &QTimer::timeout, this, [this] { startSync(); });
    m_syncTimer->start();
    NotificationCenter::instance().observe(Notifications::historyAccountChanged, this,
                                           [this](const QVariantMap&) { ensureOwner(); });
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive) {
                        // Set before startSync so that the sync started here can already see that
                        // the user came back to the application.
                        m_interactivePull = true;
                        startSync();
                    }
                });
    }
    connect(&m_settings, &AppState::historySettingsChanged, this, [this] { applySettings(); });
    connect(&m_settings, &AppState::historyRetentionChanged, this, [this] { applyRetention(); });
}

HistoryStore::~HistoryStore() {
    // Finish the queue first: its work hops back to this object, which must still exist to drop it.
    m_io->stop();
}

// Published state

void HistoryStore::setEntries(QList<Entry> entries) {
    m_entries = std::move(entries);
    Q_EMIT entriesChanged();
}

void HistoryStore::setDays(QMap<QString, Day> days) {
    m_days = std::move(days);
    Q_EMIT daysChanged();
}

// Signals only a real change, so repeated failed opens do not notify listeners again.
void HistoryStore::setStorageFailed(bool failed) {
    if (m_storageFailed != failed) {
        m_storageFailed = failed;
        Q_EMIT storageFailedChanged();
    }
}

void HistoryStore::setSyncMessage(const QString& message) {
    m_syncMessage = message;
    Q_EMIT syncMessageChanged();
}

// m_openingOwner is set exactly while an open is under way, so it doubles as the flag for that
// state.
bool HistoryStore::isBusy() const {
    return m_openingOwner.has_value() || m_saving || m_pruning || m_syncing;
}

// Two pointers share ownership when neither orders before the other. Without an open database the
// answer is false, even for an empty argument.
bool HistoryStore::isCurrentDatabase(const std::weak_ptr<HistoryDatabase>& database) const {
    // Owner-based comparison stays right even after the old database was released.
    return m_database && !database.owner_before(m_database) && !m_database.owner_before(database);
}

// Deferral and retirement

bool HistoryStore::deferIfBusy(std::function<void()> operation) {
    // True means the operation was taken over and the caller must return without doing the work;
    // false means nothing was stored and the caller goes on itself.
    VELMORA_ASSERT_MAIN_THREAD();
    if (!isBusy()) {
        return false;
    }
    m_deferred.push_back(std::move(operation));
    return true;
}

void HistoryStore::runDeferredMutations() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (isBusy() || m_deferred.empty()) {
        return;
    }
    // The list is emptied before the loop because an operation may defer itself again, which
    // appends to m_deferred; what is added then waits for the next run. The loop does not stop
    // when an operation makes the store busy, so each one has to check for itself.
    std::vector<std::function<void()>> operations;
    operations.swap(m_deferred);
    for (std::function<void()>& operation : operations) {
        operation();
    }
}

// Gets rid of large values without blocking the main thread: the payload is destroyed on the
// queue. The shared wrapper lets both lambdas refer to one payload, so that its reset drops the
// content wherever the last lambda ends.
void HistoryStore::retire(std::any value) {
    auto snapshot = std::make_shared<RetiredSnapshot>();
    snapshot->payload = std::move(value);
    runOn(this, [this, snapshot] { m_io->async([snapshot] { snapshot->payload.reset(); }); });
}

// Owner

QString HistoryStore::ownerID() {
    return currentOwnerKey();
}

// The digest gives a name of 64 hexadecimal digits, valid as a folder whatever characters the
// owner contains. The lock lets threads share the cache, and the name is copied out while it is
// held, since a later insert may move the table.
QString HistoryStore::accountFolderName(const QString& owner) {
    static std::mutex mutex;
    static QHash<QString, QString> names;
    std::lock_guard lock(mutex);
    auto it = names.constFind(owner);
    if (it == names.constEnd()) {
        it = names.insert(owner, Crypto::sha256Hex(owner.toUtf8()));
    }
    return *it;
}

QString HistoryStore::audioFolder() const {
    return m_dir + QStringLiteral("/accounts/") + accountFolderName(ownerID()) + QStringLiteral("/audio");
}

// Setting m_openingOwner makes the store busy until finishOpen clears it. The settings are read
// here, on the main thread, and go to the queue as copies.
void HistoryStore::open(const QString& owner) {
    VELMORA_ASSERT_MAIN_THREAD();
    const QUuid generation = QUuid::createUuid();
    m_openGeneration = generation;
    m_openingOwner = owner;
    m_lastOwner = owner;
    const bool aiAllowed = m_settings.aiHistory();
    const int days = m_settings.historyDays();
    m_io->async([this, owner, generation, aiAllowed, days, dir = m_dir, makeCipher = m_makeCipher,
                 queue = m_io.get()] {
        OpenResult result = openDatabase(dir, owner, makeCipher, aiAllowed, days, queue);
        runOn(this, [this, result = std::move(result), generation, owner]() mutable {
            finishOpen(std::move(result), generation, owner);
        });
    });
}

void HistoryStore::finishOpen(OpenResult result, const QUuid& generation, const QString& owner) {
    VELMORA_ASSERT_MAIN_THREAD();
    // A newer open has replaced this one. m_openingOwner belongs to that newer open and is left
    // alone.
    if (generation != m_openGeneration) {
        retire(std::move(result));
        return;
    }
    // The account changed while the files were being opened. m_openingOwner is cleared first,
    // since ensureOwner shows the waiting state for an unknown owner only when no open is in
    // progress.
    if (ownerID() != owner) {
        retire(std::move(result));
        m_openingOwner.reset();
        ensureOwner();
        return;
    }
    // These copies keep the old data alive while the members are replaced below, so the last
    // reference goes on the queue and not here.
    retire(std::make_tuple(m_database, m_entries, m_statisticState, m_days));
    m_openingOwner.reset();
    if (result.failed) {
        noteFailedOpen(owner, result.failureFields);
        setStorageFailed(true);
        setSyncMessage(openFailedMessage());
    } else {
        m_failedOpen.reset();
        m_database = std::move(result.database);
        m_statisticOwner = owner;
        m_statisticState = std::move(result.statistics);
        m_statisticsReady = true;
        setEntries(std::move(result.entries));
        setDays(m_statisticState.days);
        setStorageFailed(false);
    }
    // Runs after a failure too, and only once m_openingOwner is cleared; before that isBusy would
    // hold the operations back.
    runDeferredMutations();
    // The failure flag is still readable: only the database, statistics and entries were moved out
    // of the result.
    if (!result.failed) {
        scheduleSpoolRecovery();
        startSync();
    }
}

// Doubles the wait after each failure in a row for the same owner: with a first wait of f the
// waits are f, 2f, 4f and so on up to openRetryCapMs. Another owner starts again at f. Uptime is
// used, so setting the system clock does not shift the wait.
void HistoryStore::noteFailedOpen(const QString& owner, const QVariantMap& cause) {
    if (!m_failedOpen || m_failedOpen->owner != owner) {
        m_failedOpen = FailedOpen{owner, 0, openRetryFirstMs, {}};
    }
    m_failedOpen->retryAfterUptimeMs = Clock::current().uptimeMs() + m_failedOpen->nextBackoffMs;
    m_failedOpen->nextBackoffMs = std::min(m_failedOpen->nextBackoffMs * 2, openRetryCapMs);
    // Logs a cause once and again only when it differs from the last one, so retries do not fill
    // the diagnostics.
    if (m_failedOpen->loggedCause != cause) {
        m_failedOpen->loggedCause = cause;
        SupportDiagnostics::log(QStringLiteral("history_open_failed"), cause);
    }
}

// Brings the open database in line with the signed-in owner. Calling it again is harmless: it
// returns at once when that owner's database is open or being opened.
void HistoryStore::ensureOwner() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (Snapshot::isActive()) {
        return;
    }
    const std::optional<QString> known = knownOwnerKey();
    if (!known) {
        // An owner that is unknown for the moment does not close a database that is already open
        // or opening.
        if (!m_database && !m_openingOwner) {
            waitForOwner();
        }
        return;
    }
    const QString& owner = *known;
    if (m_changingAccount || (m_database && m_database->owner() == owner) || m_openingOwner == owner) {
        return;
    }
    // The open failed for this owner a moment ago: the files have most likely not changed since, and opening
    // again at once (every deferred change would) only spins. The usual triggers retry once the wait is over.
    if (!m_database && !m_openingOwner && m_failedOpen && m_failedOpen->owner == owner &&
        Clock::current().uptimeMs() < m_failedOpen->retryAfterUptimeMs) {
        return;
    }
    // The setting changes and signals below can run code that calls ensureOwner again; the flag
    // makes such a nested call return at once.
    m_changingAccount = true;
    // A retry after a failed open for the same owner only opens again; the settings and the outside tools'
    // access change only when the account does.
    // The first open of a store that waited for the keyring is no change of account.
    const bool accountChanged = m_lastOwner && m_lastOwner != owner;
    if (accountChanged) {
        m_settings.setAiHistory(false);
        m_settings.setSyncHistory(false);
        removeBaseLink(m_dir);
        // The lambda holds its own reference, so the database outlives the reset below until
        // access is revoked. The serial queue does this before the open that follows.
        if (m_database) {
            m_io->async([database = m_database] { revokeAIAccess(database.get()); });
        }
    }
    retire(std::make_tuple(m_database, m_entries, m_days, m_statisticState));
    m_statisticsReady = false;
    // Merges still running for the former owner find another generation and drop their result.
    m_statisticsGeneration = QUuid::createUuid();
    setDays({});
    m_database.reset();
    setEntries({});
    m_demoOnly = false;
    // These flags described work on the database just released. Left set, they would keep the
    // store busy for the new owner.
    m_saving = false;
    m_pruning = false;
    m_syncing = false;
    // The parked operations were meant for the former state; kept, they would run against the next
    // owner's history.
    m_deferred.clear();
    // Open sets m_openingOwner before it returns, which takes over from m_changingAccount in
    // turning away further calls for this owner.
    open(owner);
    m_changingAccount = false;
}

void HistoryStore::waitForOwner() {
    // The keyring has not said who is signed in (still starting, not answering, locked): the history stays
    // closed rather than the signed-out user's opening in place of the account's. The account notification
    // of a session found later, or the user opening the window, opens it.
    setStorageFailed(true);
    setSyncMessage(openFailedMessage());
}

void HistoryStore::removeBaseLink(const QString& dir) {
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("/history.sqlite"));
    struct stat info {};
    // lstat looks at the link itself and not at its target, so a regular database file under this
    // name stays; only a symbolic link is removed.
    if (::lstat(path.constData(), &info) == 0 && S_ISLNK(info.st_mode)) {
        ::unlink(path.constData());
    }
}

// Fills an empty list with samples held in memory only. Existing entries are never replaced, and
// ensureOwner turns the demo mode off again when it opens an account.
void HistoryStore::seedDemoEntries() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_entries.isEmpty()) {
        return;
    }
    m_demoOnly = true;
    const qint64 now = Clock::current().nowMs();
    const auto sample = [now](qint64 ageSeconds, const QString& raw, const QString& clean, qint64 audioMs) {
        Entry entry;
        entry.id = QUuid::createUuid();
        entry.date = now - ageSeconds * 1000;
        entry.raw = raw;
        entry.clean = clean;
        entry.audioMs = audioMs;
        return entry;
    };
    QList<Entry> entries;
    Entry first = sample(120, QStringLiteral("把首页的统计改成一句话别用大数字卡片"),
                         QStringLiteral("把首页的统计改成一句话，别用大数字卡片。"), 4000);
    first.app = QStringLiteral("Ghostty");
    entries.append(first);
    Entry second = sample(600, QStringLiteral("嗯算了不发了"), QStringLiteral("嗯算了不发了"), 2000);
    second.cancelled = true;
    entries.append(second);
    Entry third =
        sample(3600, QStringLiteral("this is great thanks"), QStringLiteral("This is great, thanks!"), 2000);
    third.flagged = true;
    third.translated = true;
    third.app = QStringLiteral("Slack");
    entries.append(third);
    // 90'000 seconds are 25 hours, so this sample falls on an earlier day than the others can be
    // relied on to do.
    Entry fourth = sample(90'000, QStringLiteral("嗯好的那个周四下午三点吧我们线上过一下那个方案"),
                          QStringLiteral("好的，周四下午三点我们线上过一下方案。"), 5000);
    fourth.app = QStringLiteral("微信");
    entries.append(fourth);
    setEntries(std::move(entries));
}

// History sync key

QString HistoryStore::historyKeyAccount() {
    // The name follows whoever is signed in at the moment of the call, so each account has a key
    // entry of its own.
    return QStringLiteral("history-key.") + accountFolderName(ownerID());
}

std::optional<QByteArray> HistoryStore::historyKey() {
    return historyKey(historyKeyAccount());
}

// A missing entry and a malformed one look the same to the caller: both give nothing.
std::optional<QByteArray> HistoryStore::historyKey(const QString& account) {
    const std::optional<QString> text = AuthKeychain::string(account);
    return text ? decodeHistoryKey(*text) : std::nullopt;
}

// Turns 64 hexadecimal digits, in either case, into 32 bytes: "0a" becomes 10 and "ff" becomes
// 255. One bad pair rejects the whole text, so a partial key is never returned.
std::optional<QByteArray> HistoryStore::decodeHistoryKey(const QString& text) {
    if (text.size() != 64) {
        return std::nullopt;
    }
    QByteArray key;
    key.reserve(32);
    for (qsizetype i = 0; i < 64; i += 2) {
        bool ok = false;
        const uint value = text.mid(i, 2).toUInt(&ok, 16);
        // toUInt accepts a sign or blanks; a key pair is exactly two hexadecimal digits.
        if (!ok || !isxdigit(text.at(i).toLatin1()) || !isxdigit(text.at(i + 1).toLatin1())) {
            return std::nullopt;
        }
        key.append(char(value));
    }
    return key;
}

// Throws when the keychain cannot confirm the write, so a normal return means the key was stored.
// The text must have the form decodeHistoryKey accepts, or reading it later yields no key.
void HistoryStore::storeHistoryKey(const QString& hex) {
    if (!Keychain::current().writeTextVerified(AuthKeychain::service, historyKeyAccount(), hex,
                                               Keychain::Accessibility::AfterFirstUnlock)) {
        throw HistoryFailure::key(QStringLiteral("history key not stored"));
    }
}
