/*
 * Keeps one journal file of sealed records per recognition trace, prunes old journals and exports
 * the rest as JSON. beginTrace() hands out a file name and queues the begin record; append()
 * queues further records under that name, and the serial queue keeps them in order. On disk a
 * journal is a row of frames, each a four-byte length and a sealed record, which readJournal()
 * walks again. Storage errors in queued writes are logged and do not reach the caller. An export
 * reads on the queue, then writes its output on the calling thread.
 */
#include "speech/RecognitionDiagnostics.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/LogRedaction.h"
#include "base/Paths.h"
#include "base/PosixError.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Failure = RecognitionDiagnostics::Failure;

// A journal holds at most this much; a bigger file is not ours to read into memory.
constexpr qint64 journalReadLimit = 256LL * 1024 * 1024;

// A function-local static is built on first use, so the factory can be set without depending on
// the order of static initialization.
std::mutex& factoryMutex() {
    static std::mutex mutex;
    return mutex;
}
RecognitionDiagnostics::CipherFactory& sharedFactory() {
    static RecognitionDiagnostics::CipherFactory factory;
    return factory;
}

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

// Owner-only permissions on an item that exists; a link is left alone.
void protect(const QString& path, bool isDirectory) {
    struct stat info {};
    // chmod() follows links, so a link has to be ruled out first or its target's mode would
    // change. A missing item ends here too, without an error.
    if (::lstat(nativePath(path).constData(), &info) != 0 || S_ISLNK(info.st_mode)) {
        return;
    }
    const mode_t mode = isDirectory ? 0700 : 0600;
    // The mask takes in the set-id and sticky bits, so 01700 is put back to 0700 as well.
    if ((info.st_mode & 07777) != mode && ::chmod(nativePath(path).constData(), mode) != 0) {
        throw PosixError(errno, QStringLiteral("journal: chmod"));
    }
}

// The begin milliseconds of a journal name: its text before the first hyphen, 0 when that is no number.
double nameMilliseconds(const QString& fileName) {
    const QStringList pieces = fileName.split(u'-', Qt::SkipEmptyParts);
    if (pieces.isEmpty()) {
        return 0;
    }
    bool ok = false;
    const double value = pieces.first().toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0;
}

// Pretty JSON with the project's writing rules: keys sorted, "/" as "\/". A slash can only occur inside a
// string in JSON text, so escaping every one of them is exact.
QByteArray prettyJSON(const Json::Value& value) {
    // Strict handling throws on invalid UTF-8 instead of writing replacement characters.
    std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    QByteArray bytes = QByteArray::fromStdString(text);
    bytes.replace("/", "\\/");
    return bytes;
}

} // namespace

// ---- Shared instance

void RecognitionDiagnostics::setSharedCipherFactory(CipherFactory factory) {
    // The shared instance looks the factory up each time it needs a cipher, so a factory set later
    // is used from the next operation on.
    std::lock_guard lock(factoryMutex());
    sharedFactory() = std::move(factory);
}

QString RecognitionDiagnostics::defaultDirectory() {
    return Paths::appSupport() + QStringLiteral("/recognition-diagnostics");
}

RecognitionDiagnostics& RecognitionDiagnostics::shared() {
    // Lives as long as the process: its queue thread must not be joined during static destruction, after
    // the application object is gone.
    static auto* instance = new RecognitionDiagnostics(
        defaultDirectory(),
        [](bool mayCreate) -> Cipher {
            // Copied under the lock and called outside it, so a slow factory does not hold up
            // setSharedCipherFactory().
            CipherFactory factory;
            {
                std::lock_guard lock(factoryMutex());
                factory = sharedFactory();
            }
            if (!factory) {
                throw Failure(Failure::Kind::invalidJournal, QStringLiteral("no cipher"));
            }
            return factory(mayCreate);
        },
        [] { return double(Clock::current().nowMs()) / 1000.0; }, true);
    return *instance;
}

RecognitionDiagnostics::RecognitionDiagnostics(QString directory, CipherFactory cipherFactory, Now now,
                                               bool startMaintenance)
    : m_directory(std::move(directory))
    , m_cipherFactory(std::move(cipherFactory))
    , m_now(std::move(now))
    , m_alive(std::make_shared<std::atomic<bool>>(true))
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("velmora.recognition-diagnostics"))) {
    if (startMaintenance) {
        // The first pass runs on the queue, so construction does not wait for the disk.
        m_queue->async([this] { scheduleMaintenance(); });
    }
}

RecognitionDiagnostics::~RecognitionDiagnostics() {
    // The timer stops firing; work already queued still runs while the queue drains.
    m_alive->store(false);
    // Queued blocks capture `this`, so the queue has to be stopped here, while the members are
    // still whole.
    m_queue->stop();
}

void RecognitionDiagnostics::scheduleMaintenance() {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    if (!m_alive->load()) {
        return;
    }
    try {
        prune();
    } catch (const std::exception&) {
        // A failed pass is only logged and the next one is still scheduled, so one storage error
        // does not end pruning for good.
        logStorageFailure();
    }
    // The timer holds the flag weakly and tests it before it touches `this`, because it may fire
    // when the object is already gone.
    std::weak_ptr<std::atomic<bool>> alive = m_alive;
    m_queue->after(maintenanceIntervalMs, [this, alive] {
        const auto flag = alive.lock();
        if (flag && flag->load()) {
            scheduleMaintenance();
        }
    });
}

void RecognitionDiagnostics::logStorageFailure() {
    SupportDiagnostics::log(
        QStringLiteral("diagnostic"),
        {{QStringLiteral("message"),
          redactForLog(QStringLiteral("recognition diagnostics local storage unavailable"))}});
}

// ---- Writing

QString RecognitionDiagnostics::beginTrace(const std::optional<QString>& trace) {
    // Taken here and not on the queue, so the record carries the moment of the call. The same time
    // starts the file name: 1234.5 seconds gives "1234500-", which sorting and pruning rely on.
    const double now = nowSeconds();
    const qint64 ms = qint64(std::trunc(now * 1000.0));
    const QString name = QString::number(ms) + u'-' +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + u'.' + extension;
    Json::Value record = Json::Value::object();
    record["kind"] = "begin";
    record["time"] = now;
    record["trace"] = Json::fromString(trace.value_or(QString()));
    // The caller gets the name before the file exists, and keeps it even if this write fails;
    // writeRecord() then finds no file and drops what follows.
    m_queue->async([this, name, record = std::move(record)] {
        try {
            writeBegin(name, record);
        } catch (const std::exception&) {
            logStorageFailure();
        }
    });
    return name;
}

// Returns before anything is written. A `time` already in the record is replaced with the moment
// of the call.
void RecognitionDiagnostics::append(const QString& journal, Json::Value record) {
    // Only an object can take the time key; any other value is dropped and the event stays as a
    // bare timestamp.
    if (!record.is_object()) {
        record = Json::Value::object();
    }
    record["time"] = nowSeconds();
    m_queue->async([this, journal, record = std::move(record)] {
        try {
            writeRecord(journal, record);
        } catch (const std::exception&) {
            logStorageFailure();
        }
    });
}

void RecognitionDiagnostics::recordContext(const QString& journal, const std::optional<QString>& text,
                                           bool connectionReused) {
    Json::Value record = Json::Value::object();
    record["kind"] = "context";
    // A missing text is stored as null and an empty one as "", yet both report the source "none"
    // and 0 characters. Otherwise context_chars counts UTF-16 code units.
    record["text"] = text ? Json::fromString(*text) : Json::Value(nullptr);
    const bool present = text && !text->isEmpty();
    record["context_source"] = present ? "field" : "none";
    record["context_chars"] = text ? qint64(text->size()) : 0;
    record["connection_reused"] = connectionReused;
    append(journal, std::move(record));
}

QByteArray RecognitionDiagnostics::encodeRecord(const Json::Value& record, const QString& journal,
                                                const Cipher& cipher) {
    const std::optional<QByteArray> json = Json::encode(record);
    if (!json) {
        throw Failure(Failure::Kind::invalidJournal, QStringLiteral("record not encodable"));
    }
    // seal() gets the journal's bare file name with its extension, and readJournal() passes the
    // same form to open(), so the two must change together.
    const QByteArray envelope = cipher.seal(*json, recordKind, journal);
    // readJournal() holds frames to the same limit and would take a longer one for damage, losing
    // everything behind it.
    if (envelope.size() > qint64(maxRecordBytes)) {
        throw Failure(Failure::Kind::invalidJournal, QStringLiteral("record too large"));
    }
    const quint32 n = quint32(envelope.size());
    QByteArray out;
    out.reserve(4 + envelope.size());
    // The length goes out big-endian, whatever the machine: 300 bytes are announced as 00 00 01
    // 2C.
    out.append(char((n >> 24) & 0xff));
    out.append(char((n >> 16) & 0xff));
    out.append(char((n >> 8) & 0xff));
    out.append(char(n & 0xff));
    out.append(envelope);
    return out;
}

void RecognitionDiagnostics::writeBegin(const QString& journal, const Json::Value& record) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    if (!Paths::ensurePrivateFolder(m_directory)) {
        throw PosixError(errno, QStringLiteral("journal folder"));
    }
    protect(m_directory, true);
    // Pruning first lets the emptiness test below see only the journals that are kept.
    prune();
    // The factory may create something new only while no journal is left, since those present need
    // the cipher they were sealed with.
    const Cipher cipher = m_cipherFactory(journalFiles().isEmpty());
    // Sealed before the file is made, so a record that cannot be encoded leaves no empty journal
    // behind.
    const QByteArray bytes = encodeRecord(record, journal, cipher);
    const QString path = m_directory + u'/' + journal;
    // O_EXCL turns an existing name into an error, so two traces cannot share a file, and
    // O_NOFOLLOW refuses a link in its place.
    const int fd =
        ::open(nativePath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Failure(Failure::Kind::invalidJournal, QStringLiteral("cannot create journal"));
    }
    const bool written = AtomicFile::writeAll(fd, bytes);
    ::close(fd);
    if (!written) {
        // Half a begin record would make the whole journal unreadable.
        ::unlink(nativePath(path).constData());
        throw Failure(Failure::Kind::invalidJournal, QStringLiteral("cannot write journal"));
    }
    // The umask may have narrowed the mode given to open(); this makes it exactly 0600.
    protect(path, false);
    // This second pass counts the new journal as well, which may push out the oldest one.
    prune();
}

void RecognitionDiagnostics::writeRecord(const QString& journal, const Json::Value& record) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    prune();
    // Names come from beginTrace; anything else (a path, a hidden file) has no journal.
    if (journal.contains(u'/') || journal.startsWith(u'.')) {
        return;
    }
    const QString path = m_directory + u'/' + journal;
    struct stat info {};
    if (::lstat(nativePath(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return; // the begin write failed, or the journal was pruned
    }
    // The journal is there already, so the factory is not allowed to create anything.
    const Cipher cipher = m_cipherFactory(false);
    const QByteArray bytes = encodeRecord(record, journal, cipher);
    // Without O_CREAT, a journal that has vanished since the check does not come back without its
    // begin record.
    const int fd = ::open(nativePath(path).constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw PosixError(errno, QStringLiteral("journal: open"));
    }
    const bool written = AtomicFile::writeAll(fd, bytes);
    ::close(fd);
    if (!written) {
        throw PosixError(errno, QStringLiteral("journal: write"));
    }
}

// ---- Retention

QStringList RecognitionDiagnostics::journalFiles() const {
    QDir folder(m_directory);
    if (!folder.exists()) {
        return {};
    }
    // Hidden files that carry the extension are listed too, so they count towards the limit and
    // are pruned like the others.
    QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    names.removeIf([](const QString& name) { return QFileInfo(name).suffix() != extension; });
    // Names start with their begin milliseconds, so with equal digit counts text order is time
    // order. prune() relies on the oldest coming first.
    std::sort(names.begin(), names.end());
    QStringList paths;
    paths.reserve(names.size());
    for (const QString& name : names) {
        paths.append(m_directory + u'/' + name);
    }
    return paths;
}

void RecognitionDiagnostics::prune() {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    // In whole microseconds, so a journal exactly 7 days old compares equal despite the float round trip.
    const double cutoff = std::round((nowSeconds() * 1000.0 - keptSeconds * 1000.0) * 1000.0) / 1000.0;
    const QStringList files = journalFiles();
    const qsizetype n = files.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QString name = QFileInfo(files[i]).fileName();
        // Either reason is enough: the age has reached the limit, or too many journals follow.
        // With two files more than keptJournals, the first two go whatever their age.
        if (nameMilliseconds(name) <= cutoff || i < n - keptJournals) {
            // A file that is already gone is the wanted result; any other error ends the pass.
            if (::unlink(nativePath(files[i]).constData()) != 0 && errno != ENOENT) {
                throw PosixError(errno, QStringLiteral("journal: prune"));
            }
        }
    }
}

// ---- Reading and export

std::optional<Json::Value> RecognitionDiagnostics::readJournal(const QString& path, const Cipher& cipher,
                                                               int& skipped) {
    // `skipped` is added to, not set, so one counter can run over many journals: one for a file
    // that cannot be read, otherwise one for each record lost.
    const QString name = QFileInfo(path).fileName();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > journalReadLimit) {
        ++skipped;
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    Json::Value events = Json::Value::array();
    int damaged = 0;
    qint64 offset = 0;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < 4) {
            ++damaged; // a cut inside a length
            break;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + offset);
        const quint32 length =
            (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
        offset += 4;
        // With 100 bytes left behind the prefix, a length of 120 means a cut record. The events
        // read before it are kept.
        if (length == 0 || length > maxRecordBytes || qint64(length) > bytes.size() - offset) {
            ++damaged; // cut mid-record, or a length nothing after it can be framed by
            break;
        }
        // A record that does not open or parse is skipped; its length still frames the ones behind it.
        std::optional<Json::Value> record;
        try {
            record = Json::parse(cipher.open(bytes.mid(offset, length), recordKind, name));
        } catch (const std::exception&) {
            record.reset();
        }
        offset += length;
        if (!record || !record->is_object()) {
            ++damaged;
            continue;
        }
        events.push_back(std::move(*record));
    }
    if (events.empty()) {
        skipped += damaged; // an empty file (a journal begun just before a crash) holds nothing to lose
        return std::nullopt;
    }
    // Only records that opened are in the list, so when the begin record itself was damaged a
    // later one stands here and fails the test below.
    const Json::Value& begin = events.front();
    const auto kind = begin.find("kind");
    if (kind == begin.end() || !kind->is_string() || kind->get<std::string>() != "begin") {
        // Without its begin record the journal has no trace to stand under: left out whole.
        skipped += damaged + int(events.size());
        return std::nullopt;
    }
    skipped += damaged;
    Json::Value journal = Json::Value::object();
    const auto trace = begin.find("trace");
    // A missing or null trace becomes an empty string, so each exported journal has the key.
    journal["trace"] = trace != begin.end() && !trace->is_null() ? *trace : Json::Value("");
    // Takes the dot and the extension off the file name.
    journal["id"] = Json::fromString(name.left(name.size() - extension.size() - 1));
    journal["events"] = std::move(events);
    return journal;
}

// The strict form: one damaged record, or a journal with nothing to return, throws instead of
// being counted.
Json::Value RecognitionDiagnostics::readJournal(const QString& path, const Cipher& cipher) {
    int skipped = 0;
    std::optional<Json::Value> journal = readJournal(path, cipher, skipped);
    if (!journal || skipped > 0) {
        throw Failure(Failure::Kind::invalidJournal, QStringLiteral("damaged journal"));
    }
    return std::move(*journal);
}

// With a null `skipped` the first damaged journal throws and ends the read; with a counter the
// damage is added up and the other journals are still read. Errors from pruning or from the cipher
// factory throw either way.
Json::Value RecognitionDiagnostics::readAll(int* skipped) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    prune();
    const QStringList files = journalFiles();
    Json::Value journals = Json::Value::array();
    // Returning here asks for no cipher, so an export with no journals works even when none can be
    // had.
    if (files.isEmpty()) {
        return journals;
    }
    const Cipher cipher = m_cipherFactory(false);
    for (const QString& file : files) {
        if (!skipped) {
            journals.push_back(readJournal(file, cipher));
        } else if (std::optional<Json::Value> journal = readJournal(file, cipher, *skipped)) {
            journals.push_back(std::move(*journal));
        }
    }
    return journals;
}

int RecognitionDiagnostics::exportTo(const QString& path) {
    return exportTo(nativePath(path));
}

int RecognitionDiagnostics::exportTo(const QByteArray& native) {
    Json::Value journals;
    int skipped = 0;
    std::exception_ptr failure;
    // Waits its turn on the queue, so records appended before the export are in it. An exception
    // is carried out by hand and rethrown on the calling thread.
    m_queue->sync([&] {
        try {
            journals = readAll(&skipped);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
    // Built in full before the output file is made, so a failure here leaves no file behind.
    const QByteArray bytes = prettyJSON(journals);
    // O_EXCL refuses to overwrite: an output that already exists is an error and keeps its
    // content.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Failure(Failure::Kind::cannotCreateOutput);
    }
    // fsync() brings out write errors that would otherwise show up only after success was
    // reported.
    bool ok = AtomicFile::writeAll(fd, bytes) && ::fsync(fd) == 0;
    const int saved = errno;
    // close() stands first in the expression so that it runs even when the write has failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        // The file is ours (made exclusively above): a half export is worse than none.
        ::unlink(native.constData());
        throw PosixError(saved, QStringLiteral("export: write"));
    }
    return skipped;
}

// The program name counts as the first argument, so a right call has three. Returns 0 for a
// complete export, 1 for a failure or an export that had to leave damaged records out, and 2 for
// wrong usage. Messages go to stderr.
int RecognitionDiagnostics::runExportCommand(const QList<QByteArray>& arguments) {
    if (arguments.size() != 3 || arguments[1] != "--recognition-export") {
        std::fputs("usage: Velmora --recognition-export <output.json>\n", stderr);
        std::fflush(stderr);
        return 2;
    }
    int skipped = 0;
    try {
        // The path's own bytes: one that is not UTF-8 names the file the user named.
        skipped = shared().exportTo(arguments[2]);
    } catch (...) {
        std::fputs("Cannot export local recognition diagnostics (key unavailable, damaged journal, or output "
                   "exists)\n",
                   stderr);
        std::fflush(stderr);
        return 1;
    }
    std::fputs("Exported local recognition diagnostics\n", stderr);
    if (skipped > 0) {
        // What could be read was exported; the rest is named as what it is.
        std::fprintf(stderr, "Skipped %d damaged record%s\n", skipped, skipped == 1 ? "" : "s");
    }
    std::fflush(stderr);
    return skipped > 0 ? 1 : 0;
}
