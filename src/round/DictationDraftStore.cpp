#include "round/DictationDraftStore.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Json.h"
#include "base/NotificationCenter.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/CurrentOwnerKey.h"
#include "history/HistoryEntry.h"
#include "history/HistoryStore.h"
#include "round/RoundSpool.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString readFailed = QStringLiteral("draft_read_failed");
const QString pendingDraft = QStringLiteral("previous_draft_pending");
const QString sessionChanged = QStringLiteral("draft_session_changed");
const QString writeFailed = QStringLiteral("draft_write_failed");
const QString deleteFailed = QStringLiteral("draft_delete_failed");

constexpr qint64 dayMs = 86'400'000;
// A temporary left by a writer that was killed goes once it is this old; no write takes that long.
constexpr time_t staleTemporarySeconds = 60;

// Where each draft file stands between the main thread, which puts the newest text under the pending name,
// and the drafts queue, which syncs it under the file's own name.
struct FileState {
    std::optional<QByteArray> newest; // the text the queue has yet to sync; none after a delete
    quint64 generation = 0;           // of the newest write or delete
    bool scheduled = false;           // a sync of this file is queued
};

struct DiskState {
    // Held only around the renames and unlinks of a draft's names and this bookkeeping, never across a write
    // or an fsync: the pending file and the generation change together, so the queue never removes a
    // pending file newer than what it synced, and a delete is never undone by a sync queued before it.
    std::mutex lock;
    quint64 generation = 0;
    QHash<QString, FileState> files; // by the file's path
};

DiskState& diskState() {
    static auto* const state = new DiskState;
    return *state;
}

QByteArray temporaryPath(const QString& root) {
    return QFile::encodeName(root + QStringLiteral("/.") + HistoryIds::upper(QUuid::createUuid()) +
                             QStringLiteral(".tmp"));
}

// A new owner-only file holding `data`, synced when asked; `failure` gets the errno of the step that failed.
bool writeTemporary(const QByteArray& path, const QByteArray& data, bool sync, int& failure) {
    const auto check = [&failure](bool step) {
        if (!step && failure == 0) {
            failure = errno;
        }
        return step;
    };
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!check(fd >= 0)) {
        return false;
    }
    bool ok = check(AtomicFile::writeAll(fd, data)) && (!sync || check(::fsync(fd) == 0));
    ok = check(::close(fd) == 0) && ok;
    return ok;
}

void syncFolder(const QByteArray& folder) {
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// On the drafts queue: the file takes the newest text atomically and durably, then the pending file goes.
void syncDraft(const QString& root, const QString& file, const QString& pending) {
    DiskState& disk = diskState();
    QByteArray data;
    quint64 generation = 0;
    {
        std::lock_guard guard(disk.lock);
        FileState& state = disk.files[file];
        state.scheduled = false; // a write from here on queues another sync
        if (!state.newest) {
            return;
        }
        data = *state.newest;
        generation = state.generation;
    }
    const QByteArray temporary = temporaryPath(root);
    int failure = 0;
    bool ok = writeTemporary(temporary, data, true, failure);
    bool replaced = false;
    if (ok) {
        std::lock_guard guard(disk.lock);
        FileState& state = disk.files[file];
        // A newer write syncs in its own turn; a delete since stays a delete.
        if (state.generation == generation) {
            ok = ::rename(temporary.constData(), QFile::encodeName(file).constData()) == 0;
            if (ok) {
                replaced = true;
                state.newest.reset();
                ::unlink(QFile::encodeName(pending).constData());
            } else {
                failure = errno;
            }
        }
    }
    if (!replaced) {
        ::unlink(temporary.constData());
    }
    if (replaced) {
        // The rename itself survives a power loss only once the folder is synced.
        syncFolder(QFile::encodeName(root));
    } else if (!ok) {
        // The pending file keeps the text; the next write tries again.
        SupportDiagnostics::log(QStringLiteral("draft_sync_failed"), {{QStringLiteral("errno"), failure}});
    }
}

bool isTemporaryName(const QString& name) {
    return name.size() == 41 && name.startsWith(QLatin1Char('.')) && name.endsWith(QStringLiteral(".tmp")) &&
           HistoryIds::parse(name.mid(1, 36)).has_value();
}

// Temporaries of writers that were killed mid-write hold a copy of the user's text: they go.
void removeStaleTemporaries(const QString& root) {
    const QDir dir(root);
    const time_t now = ::time(nullptr);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (!isTemporaryName(name)) {
            continue;
        }
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat info {};
        if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            now - info.st_mtime >= staleTemporarySeconds) {
            ::unlink(path.constData());
        }
    }
}

} // namespace

// Draft

QByteArray DictationDraftStore::Draft::encoded() const {
    Json::Value object = Json::Value::object();
    if (id) {
        object["id"] = Json::fromString(HistoryIds::upper(*id));
    }
    object["raw"] = Json::fromString(raw);
    if (clean) {
        object["clean"] = Json::fromString(*clean);
    }
    if (app) {
        object["app"] = Json::fromString(*app);
    }
    object["date"] = Json::referenceSecondsFromMs(date);
    return Json::encodeOrThrow(object);
}

std::optional<DictationDraftStore::Draft> DictationDraftStore::Draft::decode(const QByteArray& json) {
    try {
        const std::optional<Json::Value> parsed = Json::parse(json);
        if (!parsed || !parsed->is_object()) {
            return std::nullopt;
        }
        Draft draft;
        if (const std::optional<QString> id = Json::optionalString(*parsed, "id")) {
            draft.id = HistoryIds::parse(*id);
            if (!draft.id) {
                return std::nullopt;
            }
        }
        draft.raw = Json::requireString(*parsed, "raw");
        draft.clean = Json::optionalString(*parsed, "clean");
        draft.app = Json::optionalString(*parsed, "app");
        const std::optional<double> seconds = Json::toDouble(Json::require(*parsed, "date"));
        if (!seconds) {
            return std::nullopt;
        }
        draft.date = Json::msFromReferenceSeconds(*seconds);
        return draft;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Store

QString DictationDraftStore::defaultFolder() {
    return Paths::appSupport() + QStringLiteral("/DictationDrafts");
}

DictationDraftStore::DictationDraftStore(AppState& settings, std::optional<QString> root, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_root(root.value_or(defaultFolder())) {
    VELMORA_ASSERT_MAIN_THREAD();
    connect(&m_settings, &AppState::saveHistoryChanged, this, [this] {
        if (!m_settings.saveHistory()) {
            forget();
            deleteFile(ownerID());
        }
    });
    connect(&m_settings, &AppState::historyDaysChanged, this,
            [this] { purgeExpired(ownerID(), m_settings.historyDays()); });
    NotificationCenter::instance().observe(Notifications::historyAccountChanged, this,
                                           [this](const QVariantMap&) { forget(); });
    if (!m_settings.saveHistory()) {
        deleteFile(ownerID());
    }
    removeStaleTemporaries(m_root);
}

DictationDraftStore::~DictationDraftStore() {
    if (m_wrote) {
        waitUntilSynced();
    }
}

SerialQueue& DictationDraftStore::diskQueue() {
    static auto* const queue = new SerialQueue(QStringLiteral("velmora.drafts"));
    return *queue;
}

void DictationDraftStore::waitUntilSynced() {
    diskQueue().drain();
}

QString DictationDraftStore::ownerID() {
    return currentOwnerKey();
}

QString DictationDraftStore::fileURL(const QString& owner) const {
    return m_root + QLatin1Char('/') + Crypto::sha256Hex(owner.toUtf8()) + QStringLiteral(".json");
}

QString DictationDraftStore::pendingFileURL(const QString& owner) const {
    return fileURL(owner) + QStringLiteral(".pending");
}

void DictationDraftStore::forget() {
    m_current.reset();
    m_sessionOwner.reset();
}

bool DictationDraftStore::isExpired(const Draft& draft, int days) const {
    return days > 0 && draft.date < Clock::current().nowMs() - qint64(days) * dayMs;
}

DictationDraftStore::Read DictationDraftStore::readFile(const QString& owner, Draft& draft) {
    // A pending file that is not whole was cut short by a power loss: the synced file holds the draft.
    if (readOne(pendingFileURL(owner), draft) == Read::ok) {
        return Read::ok;
    }
    return readOne(fileURL(owner), draft);
}

std::optional<DictationDraftStore::Draft> DictationDraftStore::readStored(const QString& owner) {
    Draft draft;
    return readFile(owner, draft) == Read::ok ? std::optional<Draft>(std::move(draft)) : std::nullopt;
}

DictationDraftStore::Read DictationDraftStore::readOne(const QString& file, Draft& draft) {
    const QByteArray path = QFile::encodeName(file);
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? Read::missing : Read::unreadable;
    }
    struct stat info {};
    QByteArray bytes;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= fileLimit;
    if (ok) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                ok = false;
            }
            if (n <= 0) {
                break;
            }
            bytes.append(buffer, n);
            if (bytes.size() > fileLimit) {
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    std::optional<Draft> decoded = ok ? Draft::decode(bytes) : std::nullopt;
    if (!decoded) {
        return Read::unreadable;
    }
    draft = std::move(*decoded);
    return Read::ok;
}

std::optional<DictationDraftStore::Draft> DictationDraftStore::restore() {
    VELMORA_ASSERT_MAIN_THREAD();
    m_lastError.reset();
    const QString owner = ownerID();
    if (!m_settings.saveHistory()) {
        deleteFile(owner);
        return std::nullopt;
    }
    const int days = m_settings.historyDays();
    if (m_sessionOwner == owner && m_current) {
        if (isExpired(*m_current, days)) {
            if (deleteFile(owner)) {
                forget();
            }
            return std::nullopt;
        }
        return m_current;
    }
    Draft draft;
    switch (readFile(owner, draft)) {
    case Read::missing:
        return std::nullopt;
    case Read::unreadable:
        m_lastError = readFailed;
        return std::nullopt;
    case Read::ok:
        break;
    }
    if (isExpired(draft, days)) {
        deleteFile(owner);
        return std::nullopt;
    }
    return draft;
}

bool DictationDraftStore::begin(const std::optional<QString>& app, std::optional<QUuid> id) {
    VELMORA_ASSERT_MAIN_THREAD();
    m_lastError.reset();
    const QString owner = ownerID();
    if (m_settings.saveHistory()) {
        const std::optional<Draft> stored = restore();
        if (stored && stored->hasText()) {
            m_lastError = pendingDraft;
            return false;
        }
        if (m_lastError) {
            return false;
        }
    }
    m_sessionOwner = owner;
    Draft draft;
    draft.id = id.value_or(QUuid::createUuid());
    draft.app = app;
    draft.date = Clock::current().nowMs();
    m_current = draft;
    return m_settings.saveHistory() ? write() : true;
}

bool DictationDraftStore::update(const QString& raw, bool throttled) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!sessionOwnerCurrent() || !m_current) {
        m_lastError = sessionChanged;
        return false;
    }
    m_current->raw = raw;
    if (!m_settings.saveHistory()) {
        return true;
    }
    const qint64 now = Clock::current().uptimeMs();
    if (throttled && m_lastPersist && now - *m_lastPersist < throttleMs) {
        return true; // the newer text stays in memory; the next write carries it
    }
    m_lastPersist = now;
    return write();
}

bool DictationDraftStore::finish(const QString& raw, const QString& clean) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!sessionOwnerCurrent() || !m_current) {
        m_lastError = sessionChanged;
        return false;
    }
    m_current->raw = raw;
    m_current->clean = clean;
    return m_settings.saveHistory() ? write() : true;
}

bool DictationDraftStore::write() {
    VELMORA_ASSERT_MAIN_THREAD();
    m_lastError.reset();
    if (!sessionOwnerCurrent() || !m_current || !m_settings.saveHistory()) {
        m_lastError = sessionChanged;
        return false;
    }
    const QByteArray folder = QFile::encodeName(m_root);
    const QByteArray temporary = temporaryPath(m_root);
    const QString file = fileURL(*m_sessionOwner);
    const QString pending = pendingFileURL(*m_sessionOwner);
    bool ok = Paths::ensurePrivateFolder(m_root) && ::chmod(folder.constData(), 0700) == 0;
    QByteArray data;
    if (ok) {
        try {
            data = m_current->encoded();
        } catch (const std::exception&) {
            ok = false;
        }
    }
    int failure = 0;
    ok = ok && writeTemporary(temporary, data, false, failure);
    bool schedule = false;
    if (ok) {
        // Renamed into place, the text survives the process being killed from here on; the queue syncs it.
        DiskState& disk = diskState();
        std::lock_guard guard(disk.lock);
        ok = ::rename(temporary.constData(), QFile::encodeName(pending).constData()) == 0;
        if (ok) {
            FileState& state = disk.files[file];
            state.generation = ++disk.generation;
            state.newest = data;
            schedule = !state.scheduled;
            state.scheduled = true;
        } else {
            failure = errno;
        }
    }
    if (!ok) {
        ::unlink(temporary.constData());
        // The user is told when the disk is full; every other failure keeps the older file as it was.
        m_lastError = failure == ENOSPC || failure == EDQUOT ? diskFullCode : writeFailed;
        return false;
    }
    m_wrote = true;
    if (schedule) {
        diskQueue().async([root = m_root, file, pending] { syncDraft(root, file, pending); });
    }
    return true;
}

bool DictationDraftStore::deleteFile(const QString& owner) {
    VELMORA_ASSERT_MAIN_THREAD();
    m_lastError.reset();
    const QString file = fileURL(owner);
    DiskState& disk = diskState();
    std::lock_guard guard(disk.lock);
    FileState& state = disk.files[file];
    state.generation = ++disk.generation;
    state.newest.reset();
    // The file first: a process killed in between leaves the newest text, never an older one.
    const auto remove = [](const QString& path) {
        return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
    };
    if (!remove(file) || !remove(pendingFileURL(owner))) {
        m_lastError = deleteFailed;
        return false;
    }
    return true;
}

std::optional<QString> DictationDraftStore::setAsideUnreadable(const QString& owner) {
    VELMORA_ASSERT_MAIN_THREAD();
    Draft draft;
    if (readFile(owner, draft) != Read::unreadable) {
        return std::nullopt;
    }
    m_lastError = readFailed;
    const QString file = fileURL(owner);
    const QString aside = file + QStringLiteral(".damaged-") + QString::number(Clock::current().nowMs());
    const QByteArray from = QFile::encodeName(file);
    const QByteArray to = QFile::encodeName(aside);
    {
        DiskState& disk = diskState();
        std::lock_guard guard(disk.lock);
        // Never over another file: link, then unlink the old name.
        if (::link(from.constData(), to.constData()) != 0) {
            return std::nullopt;
        }
        ::unlink(from.constData());
    }
    syncFolder(QFile::encodeName(m_root));
    m_lastError = setAsideCode;
    return aside;
}

bool DictationDraftStore::sessionOwnerCurrent() const {
    // A keychain that cannot answer for the session is no change of owner: the draft goes on to its file.
    const std::optional<QString> owner = knownOwnerKey();
    return m_sessionOwner && (!owner || *owner == *m_sessionOwner);
}

bool DictationDraftStore::discard() {
    VELMORA_ASSERT_MAIN_THREAD();
    const std::optional<QString> owner = knownOwnerKey();
    if (!owner && !m_sessionOwner) {
        m_lastError = deleteFailed;
        return false;
    }
    if (!deleteFile(owner.value_or(m_sessionOwner.value_or(QString())))) {
        return false;
    }
    forget();
    return true;
}

void DictationDraftStore::purgeExpired(const QString& owner, int days) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (days <= 0) {
        return;
    }
    Draft draft;
    switch (readFile(owner, draft)) {
    case Read::missing:
        return;
    case Read::unreadable:
        m_lastError = readFailed;
        return;
    case Read::ok:
        break;
    }
    if (isExpired(draft, days)) {
        if (m_sessionOwner == owner) {
            forget();
        }
        deleteFile(owner);
    }
}

// Recovery

void recoverDictationDraft(DictationDraftStore& drafts, HistoryStore& history,
                           std::function<void(bool mayStart)> done) {
    VELMORA_ASSERT_MAIN_THREAD();
    const std::optional<DictationDraftStore::Draft> draft = drafts.restore();
    if (!draft) {
        if (drafts.lastError() == QStringLiteral("draft_read_failed")) {
            // Kept aside, never deleted: it may hold the user's words, and left in place it would block every
            // round. This round does not start, so the user sees why.
            const std::optional<QString> aside = drafts.setAsideUnreadable(DictationDraftStore::ownerID());
            SupportDiagnostics::log(QStringLiteral("draft_set_aside"), {{QStringLiteral("ok"), bool(aside)}});
        }
        done(!drafts.lastError());
        return;
    }
    const QString owner = DictationDraftStore::ownerID();
    const QUuid id = draft->id.value_or(QUuid::createUuid());
    const auto removeDraft = [drafts = QPointer<DictationDraftStore>(&drafts), owner, id, done] {
        if (!drafts) {
            done(false);
            return;
        }
        // The owner's file goes only while it still holds the draft that was stored.
        std::optional<DictationDraftStore::Draft> now = drafts->restore();
        if (now && now->id && *now->id != id) {
            done(false);
            return;
        }
        if (drafts->lastError() || !drafts->deleteFile(owner)) {
            done(false);
            return;
        }
        if (drafts->current() && drafts->current()->id == id) {
            drafts->discard();
        }
        done(true);
    };
    // A draft without any text is only dropped.
    if (!draft->hasText()) {
        removeDraft();
        return;
    }
    HistoryStore::NewEntry round;
    round.id = id;
    round.date = draft->date;
    round.raw = draft->raw;
    round.clean = draft->clean.value_or(QString());
    round.cancelled = round.clean.isEmpty();
    round.app = draft->app;
    round.owner = owner;
    round.stored = HistoryStoredReport(&drafts, [removeDraft, done](bool stored) {
        if (stored) {
            removeDraft();
        } else {
            done(false); // the draft stays for the next attempt
        }
    });
    history.addEntry(std::move(round));
}

void installRoundRecoveryHooks(AppState& settings) {
    HistoryStore::spoolRecovery() = [](const QString& folder, const HistoryLocalCipher& cipher,
                                       HistoryStore& store,
                                       const std::shared_ptr<HistoryDatabase>& database) {
        RoundSpool::recoverAll(folder, cipher, store, database);
    };
    HistoryStore::draftLookup() = [&settings]() -> std::optional<HistoryStore::RecoveredDraft> {
        DictationDraftStore drafts(settings);
        const std::optional<DictationDraftStore::Draft> draft = drafts.restore();
        if (!draft || !draft->id) {
            return std::nullopt;
        }
        return HistoryStore::RecoveredDraft{*draft->id, draft->date, draft->raw, draft->clean, draft->app};
    };
}
