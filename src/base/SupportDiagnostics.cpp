#include "base/SupportDiagnostics.h"

#include "BuildInfo.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "base/Json.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "base/Text.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <typeinfo>
#include <unistd.h>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace SupportDiagnostics {

namespace {

// A line that would take the log past 1 MiB goes to a fresh file; the old one shifts to ".1", ".2", ".3".
constexpr qint64 maximumLogBytes = 1'048'576;
constexpr int rotatedCopies = 3;

void closeQueue();

// Set once the application object goes: from then on records are written on the thread that logs them.
std::atomic<bool> closed{false};

SerialQueue& queue() {
    // Never destroyed, so records logged while the process shuts down still have somewhere to go; quitting
    // calls flush().
    static SerialQueue* const instance = [] {
        auto* made = new SerialQueue(u"velmora.diagnostics"_s);
        // A process that ends through the application object's teardown and exit() (the command-line tools,
        // the tests) would otherwise leave the thread writing while exit() destroys what the writing uses.
        qAddPostRoutine(&closeQueue);
        return made;
    }();
    return *instance;
}

// Records wait here for the queue. Only the call that finds the list empty posts a task, and that task
// takes everything logged until it runs, so a caller pays a short lock instead of a queued call each time.
struct PendingRecord {
    QString event;
    std::optional<QString> traceId;
    Fields fields;
    // Read when the event is logged, not when the queue writes it.
    qint64 atMs = 0;
    qint64 uptimeMs = 0;
};
struct PendingRecords {
    std::mutex mutex;
    std::vector<PendingRecord> records;
    // Held while a batch is written: by the queue, or by flush() when the queue cannot run.
    std::mutex writing;
};
PendingRecords& pending() {
    static PendingRecords* const instance = new PendingRecords; // outlives every caller, like the queue
    return *instance;
}

std::optional<Json::Value> toJson(const QVariant& value);

template <typename Map>
std::optional<Json::Value> objectToJson(const Map& map) {
    Json::Value object = Json::Value::object();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        auto member = toJson(it.value());
        if (!member) {
            return std::nullopt;
        }
        object[it.key().toStdString()] = std::move(*member);
    }
    return object;
}

// Only the JSON-compatible kinds convert; anything else makes the whole record unwritable.
std::optional<Json::Value> toJson(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return Json::fromString(value.toString());
    case QMetaType::Bool:
        return Json::Value(value.toBool());
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return Json::Value(value.toLongLong());
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return Json::Value(value.toULongLong());
    case QMetaType::Float:
    case QMetaType::Double: {
        const double number = value.toDouble();
        if (!std::isfinite(number)) {
            return std::nullopt;
        }
        return Json::Value(number);
    }
    case QMetaType::QStringList: {
        Json::Value array = Json::Value::array();
        for (const QString& text : value.toStringList()) {
            array.push_back(Json::fromString(text));
        }
        return array;
    }
    case QMetaType::QVariantList: {
        Json::Value array = Json::Value::array();
        for (const QVariant& item : value.toList()) {
            auto element = toJson(item);
            if (!element) {
                return std::nullopt;
            }
            array.push_back(std::move(*element));
        }
        return array;
    }
    case QMetaType::QVariantMap:
        return objectToJson(value.toMap());
    case QMetaType::QVariantHash:
        return objectToJson(value.toHash());
    default:
        return std::nullopt;
    }
}

bool rotate(const QByteArray& logPath) {
    auto copy = [&](int n) -> QByteArray {
        return logPath + '.' + QByteArray::number(n);
    };
    for (int n = rotatedCopies; n >= 1; --n) {
        const QByteArray target = copy(n);
        ::unlink(target.constData());
        const QByteArray source = n == 1 ? logPath : copy(n - 1);
        // A missing source is fine (fewer copies so far); any other failure leaves the record unwritten.
        if (::rename(source.constData(), target.constData()) != 0 && errno != ENOENT) {
            return false;
        }
    }
    return true;
}

void appendLine(const QString& path, const QByteArray& line) {
    if (!Paths::ensurePrivateFolder(QFileInfo(path).absolutePath())) {
        return;
    }
    const QByteArray native = QFile::encodeName(path);
    // The size comes from the file itself, not a counter, so a log deleted meanwhile is simply recreated.
    struct stat info {};
    const qint64 size = ::stat(native.constData(), &info) == 0 ? qint64(info.st_size) : 0;
    // A record is never split: it lands whole in the new live file, even when it alone exceeds the limit.
    if (size + line.size() > maximumLogBytes && !rotate(native)) {
        return;
    }
    const int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break; // a failed write loses this record only
        }
        data += written;
        left -= written;
    }
    ::close(fd);
}

void writeRecord(const PendingRecord& pendingRecord) {
    const QString& event = pendingRecord.event;
    const std::optional<QString>& traceId = pendingRecord.traceId;
    auto record = objectToJson(pendingRecord.fields);
    if (!record) {
        return;
    }
    Json::Value& object = *record;
    object["event"] = Json::fromString(event);
    object["timestamp"] = Json::fromString(
        QDateTime::fromMSecsSinceEpoch(pendingRecord.atMs, Qt::UTC).toString(Qt::ISODateWithMs));
    object["session_id"] = Json::fromString(processSessionID());
    object["uptime_ms"] = pendingRecord.uptimeMs;
    object["process"] = "mac";
    object["version"] = BuildInfo::version;
    if (traceId) {
        object["trace_id"] = Json::fromString(*traceId);
    }
    auto line = Json::encode(object);
    if (!line) {
        return;
    }
    line->append('\n');
    appendLine(logFileURL(), *line);
}

void writePending() {
    std::lock_guard writing(pending().writing);
    std::vector<PendingRecord> batch;
    {
        std::lock_guard lock(pending().mutex);
        batch.swap(pending().records);
    }
    for (const PendingRecord& record : batch) {
        writeRecord(record);
    }
}

// Runs while the application object is destroyed, before exit() tears anything down: finishes what is queued,
// ends the thread, and writes whatever was logged meanwhile.
void closeQueue() {
    closed.store(true);
    queue().stop();
    writePending();
}

QString typeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return QString::fromUtf8(status == 0 && demangled ? demangled.get() : type.name());
}

} // namespace

void log(const QString& event, const Fields& fields) {
    log(event, std::nullopt, fields);
}

void log(const QString& event, const std::optional<QString>& traceId, const Fields& fields) {
    PendingRecords& waiting = pending();
    const Clock& clock = Clock::current();
    PendingRecord record{event, traceId, fields, clock.nowMs(), clock.uptimeMs()};
    bool first;
    {
        std::lock_guard lock(waiting.mutex);
        first = waiting.records.empty();
        waiting.records.push_back(std::move(record));
    }
    // A record pushed before the queue closed is taken by the close's own final write, so none is left behind.
    if (closed.load()) {
        writePending();
    } else if (first) {
        queue().async(writePending);
    }
}

Fields errorFields(const std::exception& error) {
    Fields fields;
    if (const auto* failure = dynamic_cast<const Error*>(&error)) {
        fields.insert(u"error_domain"_s, failure->domain());
        fields.insert(u"error_code"_s, failure->code());
        fields.insert(failure->logFields());
        return fields;
    }
    fields.insert(u"error_domain"_s, typeName(typeid(error)));
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    fields.insert(u"error_code"_s, system ? system->code().value() : 0);
    return fields;
}

Fields errorFields(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return errorFields(known);
    } catch (...) {
    }
    return {{u"error_domain"_s, u"unknown"_s}, {u"error_code"_s, 0}};
}

QString logFileURL() {
    return Paths::logs() + u"/diagnostics/mac.jsonl"_s;
}

QString millisecondsText(const std::optional<QDateTime>& later, const std::optional<QDateTime>& earlier) {
    if (!later || !earlier || !later->isValid() || !earlier->isValid()) {
        return u"-"_s;
    }
    return QString::number(later->toMSecsSinceEpoch() - earlier->toMSecsSinceEpoch());
}

void flush() {
    if (!closed.load() && QCoreApplication::instance()) {
        queue().drain();
        return;
    }
    // Without the application object Qt delivers nothing to the queue's thread, so waiting for it would never
    // end: write what waits on this thread instead.
    writePending();
}

QString processSessionID() {
    // Never destroyed: the diagnostics queue may still be writing a record while the process exits.
    static const QString* const id =
        new QString(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    return *id;
}

} // namespace SupportDiagnostics
