/*
 * Takes in product events, checks them against fixed lists of names and codes, keeps them in a
 * small JSON state file and posts them in batches. record, recordSpeechDone and handleDiagnostics
 * pass each event through accepts and then append, which prunes and saves m_state. upload picks a
 * batch from that state and hands it to the coroutine send, which removes the entries once the
 * server has answered 200. setEnabled replaces the state and m_epoch together, and a send still
 * waiting compares its epoch to learn that its answer no longer counts. Code that adds entries
 * must check consent first, because append itself does not.
 */
#include "diagnostics/Observability.h"

#include "BuildInfo.h"
#include "backend/Backend.h"
#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Json.h"
#include "base/NotificationCenter.h"
#include "base/Paths.h"
#include "base/PosixError.h"
#include "base/ThreadCheck.h"
#include "net/HttpSession.h"
#include "platform/CrashReports.h"
#include "platform/Defaults.h"

#include <nlohmann/json.hpp>

#include <QCoroTask>
#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace {

// Far above what 100 entries and 100 keys take; a larger file is not ours.
constexpr qint64 maxStateBytes = 1024 * 1024;

// Guards bundleOverride, which bundleInfoString reads and setBundleInfoForTesting replaces;
// neither of them asserts the main thread.
std::mutex bundleLock;
std::optional<QVariantMap> bundleOverride;

// Makes both installation ids and event ids. send later finds the accepted entries by event id, so
// two entries must not share one.
QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

qint64 nowMs() {
    return Clock::current().nowMs();
}

// Limits a value to 0 through `high` instead of refusing it: with a high of 3600000, -5 becomes 0
// and 4000000 becomes 3600000.
qint64 clamp(qint64 value, qint64 high) {
    return std::clamp<qint64>(value, 0, high);
}

const QStringList& speechCodes() {
    static const QStringList codes{u"ok"_s,      u"slow"_s,     u"tail_timeout"_s,
                                   u"no_text"_s, u"key_fail"_s, u"connect_fail"_s};
    return codes;
}

const QStringList& retryCodes() {
    static const QStringList codes{u"ok"_s, u"fail"_s};
    return codes;
}

// The codes for event names other than the two speech ones. "system" has to stay in this list,
// because handleDiagnostics gives that code to crashes and hangs and accepts would otherwise
// refuse them.
const QStringList& generalCodes() {
    static const QStringList codes{u"network"_s, u"timeout"_s, u"permission"_s, u"unknown"_s, u"system"_s,
                                   u"java"_s,    u"native"_s,  u"anr"_s,        u"backend"_s};
    return codes;
}

// Writes one event for both the state file and the upload body, so renaming a member here changes
// the request too and makes decodeEvent miss it in files already saved. Absent optional values are
// left out, not written as null.
Json::Value encodeEvent(const Observability::Event& event) {
    Json::Value object = Json::Value::object();
    object["id"] = Json::fromString(event.id);
    object["name"] = Json::fromString(event.name);
    object["at"] = event.at;
    if (event.durationMs) {
        object["duration_ms"] = *event.durationMs;
    }
    if (event.code) {
        object["code"] = Json::fromString(*event.code);
    }
    if (event.connectMs) {
        object["connect_ms"] = *event.connectMs;
    }
    if (event.firstTextMs) {
        object["first_text_ms"] = *event.firstTextMs;
    }
    if (event.reconnects) {
        object["reconnects"] = *event.reconnects;
    }
    return object;
}

// An optional integer member: absent or null is absent; anything but a finite, in-range integer fails.
std::optional<qint64> optionalInteger(const Json::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    const std::optional<qint64> value = Json::toInt64(*found);
    if (!value) {
        throw Json::DecodeError(std::string("not an integer: ") + key, Json::DecodeError::Kind::TypeMismatch);
    }
    return value;
}

// Reads back what encodeEvent wrote. A failure leaves as a DecodeError, which State::decode turns
// into a refusal of the whole file; names, codes and ranges are not checked here but left to
// prune.
Observability::Event decodeEvent(const Json::Value& object) {
    if (!object.is_object()) {
        throw Json::DecodeError("event is not an object", Json::DecodeError::Kind::TypeMismatch);
    }
    Observability::Event event;
    event.id = Json::requireString(object, "id");
    event.name = Json::requireString(object, "name");
    const std::optional<qint64> at = optionalInteger(object, "at");
    // optionalInteger lets a missing or null member pass, so the required time needs this check of
    // its own.
    if (!at) {
        throw Json::DecodeError("at", Json::DecodeError::Kind::KeyNotFound);
    }
    event.at = *at;
    event.durationMs = optionalInteger(object, "duration_ms");
    event.code = Json::optionalString(object, "code");
    event.connectMs = optionalInteger(object, "connect_ms");
    event.firstTextMs = optionalInteger(object, "first_text_ms");
    event.reconnects = optionalInteger(object, "reconnects");
    return event;
}

// Takes integer variants only: a bool, a double or a numeric text such as "12" counts as absent,
// as does a missing key.
std::optional<qint64> integerField(const QVariantMap& fields, const QString& key) {
    const QVariant value = fields.value(key);
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Long:
        return value.toLongLong();
    case QMetaType::ULongLong:
        // An unsigned value above the signed maximum would turn negative in the cast, and clamp
        // would then make it 0, so it counts as absent instead.
        if (value.toULongLong() > quint64(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return qint64(value.toULongLong());
    default:
        return std::nullopt;
    }
}

std::optional<QString> textField(const QVariantMap& fields, const QString& key) {
    const QVariant value = fields.value(key);
    if (value.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return value.toString();
}

// Adds the endpoint's path below whatever path the base has, with one slash between: "/api" and
// "/api/" both give "/api/v1/telemetry", and an empty path gives "/v1/telemetry".
QUrl telemetryUrl(QUrl base) {
    QString path = base.path();
    if (!path.endsWith(u'/')) {
        path += u'/';
    }
    base.setPath(path + u"v1/telemetry"_s);
    return base;
}

} // namespace

// ---- version texts

bool isValidVersionString(const QString& text) {
    if (text.isEmpty() || text.size() > 40) {
        return false;
    }
    // Compares with the ASCII digits only, so digits of other scripts fail: "1.4.0-2" passes and
    // "1.4b" does not.
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return (c >= u'0' && c <= u'9') || c == u'.' || c == u'-'; });
}

QString bundleInfoString(const QString& key) {
    QVariant value;
    {
        std::lock_guard lock(bundleLock);
        // While an override is set it alone decides: a key missing from it leaves the value empty
        // and ends as "0", without falling back to BuildInfo.
        if (bundleOverride) {
            value = bundleOverride->value(key);
        } else if (key == u"CFBundleShortVersionString"_s) {
            value = QString::fromUtf8(BuildInfo::version);
        } else if (key == u"CFBundleVersion"_s) {
            value = QString::fromUtf8(BuildInfo::buildNumber);
        }
    }
    if (value.typeId() == QMetaType::QString && isValidVersionString(value.toString())) {
        return value.toString();
    }
    // "0" is itself a valid version text, so an event recorded with it still passes accepts.
    return u"0"_s;
}

void setBundleInfoForTesting(const std::optional<QVariantMap>& info) {
    std::lock_guard lock(bundleLock);
    bundleOverride = info;
}

// ---- state file

std::optional<Observability::State> Observability::State::decode(const QByteArray& json) {
    // All or nothing: one malformed entry or key refuses the whole text, and the constructor then
    // starts afresh with a new installation id. Counts and ages are not limited here; the prune
    // that follows loading does that.
    const std::optional<Json::Value> root = Json::parse(json);
    if (!root || !root->is_object()) {
        return std::nullopt;
    }
    try {
        State state;
        state.installation = Json::requireString(*root, "installation");
        if (const auto consent = root->find("consentAt"); consent != root->end() && !consent->is_null()) {
            const std::optional<double> seconds = Json::toDouble(*consent);
            // A consent time that is not finite would make the comparisons in accepts and
            // handleDiagnostics meaningless, so it makes the state unusable rather than merely
            // unconsented.
            if (!seconds || !std::isfinite(*seconds)) {
                return std::nullopt;
            }
            state.consentAt = *seconds;
        }
        const Json::Value& entries = Json::require(*root, "entries");
        const Json::Value& keys = Json::require(*root, "diagnosticKeys");
        if (!entries.is_array() || !keys.is_array()) {
            return std::nullopt;
        }
        for (const Json::Value& item : entries) {
            if (!item.is_object()) {
                return std::nullopt;
            }
            Entry entry;
            entry.version = Json::requireString(item, "version");
            entry.build = Json::requireString(item, "build");
            entry.event = decodeEvent(Json::require(item, "event"));
            state.entries.push_back(std::move(entry));
        }
        for (const Json::Value& key : keys) {
            if (!key.is_string()) {
                return std::nullopt;
            }
            state.diagnosticKeys.append(Json::toQString(key));
        }
        return state;
    } catch (const Json::DecodeError&) {
        return std::nullopt;
    }
}

QByteArray Observability::State::encode() const {
    Json::Value root = Json::Value::object();
    root["installation"] = Json::fromString(installation);
    if (consentAt) {
        root["consentAt"] = *consentAt;
    }
    Json::Value list = Json::Value::array();
    for (const Entry& entry : entries) {
        Json::Value item = Json::Value::object();
        item["version"] = Json::fromString(entry.version);
        item["build"] = Json::fromString(entry.build);
        item["event"] = encodeEvent(entry.event);
        list.push_back(std::move(item));
    }
    root["entries"] = std::move(list);
    Json::Value keys = Json::Value::array();
    for (const QString& key : diagnosticKeys) {
        keys.push_back(Json::fromString(key));
    }
    root["diagnosticKeys"] = std::move(keys);
    // An encoding failure becomes an empty array, which save takes as a sign to leave the existing
    // file alone.
    return Json::encode(root).value_or(QByteArray());
}

// ---- the store

Observability& Observability::shared() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Lives for the whole process, its observers and timer with it.
    static Observability* store =
        new Observability(Defaults::standard(), Paths::appSupport() + u"/observability-v1.json"_s,
                          HttpSession::shared(), Backend::baseURL(), true);
    return *store;
}

// The order matters. Consent is read first because it decides whether the file is opened at all
// and whether freshState sets a consent time. The state is loaded, pruned and saved before
// app_open is recorded, so that the event joins the kept log, and upload comes last so that the
// event can already be part of the first request.
Observability::Observability(Defaults& defaults, QString storagePath, HttpSession& session, QUrl endpoint,
                             bool subscribesToSystem, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_storagePath(std::move(storagePath))
    , m_session(session)
    , m_endpoint(std::move(endpoint))
    , m_subscribesToSystem(subscribesToSystem)
    , m_epoch(QUuid::createUuid()) {
    m_enabled = m_defaults.boolValue(enabledKey).value_or(false);
    std::optional<State> loaded;
    if (m_enabled) {
        try {
            const QFileInfo info(m_storagePath);
            // The size is checked before reading, so an oversized file is never brought into
            // memory; it is treated like a missing one and replaced by the save below.
            if (info.exists() && info.size() <= maxStateBytes) {
                if (const std::optional<QByteArray> bytes = AtomicFile::read(m_storagePath)) {
                    loaded = State::decode(*bytes);
                }
            }
        } catch (const PosixError&) {
            // Unreadable counts as unusable: a fresh state replaces it.
        }
    }
    // With consent off nothing was loaded, so the save below overwrites any log left in the file
    // with an empty state that has no consent time.
    m_state = loaded ? std::move(*loaded) : freshState();
    prune();
    save();
    if (m_subscribesToSystem) {
        NotificationCenter::instance().observe(
            Notifications::observability, this,
            [this](const QVariantMap& info) { handleEventNotification(info); });
        scheduleTick();
    }
    // One reading of the clock serves both the check and the event. If the stored consent time
    // lies ahead of the clock, as after the clock was set back, app_open is skipped.
    const qint64 now = nowMs();
    if (m_enabled && m_state.consentAt && *m_state.consentAt * 1000.0 <= double(now)) {
        record(u"app_open"_s, std::nullopt, std::nullopt, now);
    }
    upload();
}

// The waiting send holds its own reference to the task, so cancelling does not free it under the
// coroutine. A send that resumes once this object is gone finds its QPointer null and returns
// without touching a member.
Observability::~Observability() {
    if (m_request) {
        m_request->cancel();
    }
}

// Reads m_enabled, so that must be set before the call. Without consent the state has no
// consentAt, which by itself makes accepts refuse every event.
Observability::State Observability::freshState() const {
    State state;
    state.installation = newId();
    if (m_enabled) {
        state.consentAt = double(nowMs()) / 1000.0;
    }
    return state;
}

// Each tick arms the next one after its upload call. The ticks go on with consent off or a request
// in flight, since upload checks both and simply returns.
void Observability::scheduleTick() {
    Clock::current().schedule(uploadIntervalMs, this, [this] {
        upload();
        scheduleTick();
    });
}

void Observability::setEnabled(bool enabled) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Setting the same value again must not go further, or it would throw away the log and the
    // installation id without a change of consent.
    if (enabled == m_enabled) {
        return;
    }
    m_enabled = enabled;
    m_defaults.set(enabledKey, enabled);
    // The epoch is renewed and m_request emptied before the cancel, so a send that resumes because
    // of it already sees itself as outdated and leaves the new state alone.
    m_epoch = QUuid::createUuid();
    if (std::shared_ptr<HttpTask> request = std::exchange(m_request, nullptr)) {
        request->cancel();
    }
    // The outdated send returns without clearing this flag, so it is cleared here; otherwise no
    // upload could start after consent is given again.
    m_sending = false;
    m_state = freshState();
    save();
    Q_EMIT enabledChanged(enabled);
}

// Checked when an event is recorded and again in prune, so taking a name out of the list also
// deletes its stored entries at the next prune. "crash" and "hang" must match the kinds used in
// handleDiagnostics.
const QStringList& Observability::allowedNames() {
    static const QStringList names{u"app_open"_s,       u"signin_done"_s,  u"onboarding_done"_s,
                                   u"dictation_done"_s, u"cleanup_done"_s, u"cleanup_failed"_s,
                                   u"crash"_s,          u"hang"_s,         u"speech_done"_s,
                                   u"speech_retry"_s};
    return names;
}

// An event without a code is fine under any name; a code must come from the list for that name.
// For example "ok" is allowed for speech_done and speech_retry but refused for app_open.
bool Observability::allowsCode(const QString& name, const std::optional<QString>& code) {
    if (!code) {
        return true;
    }
    if (name == u"speech_done"_s) {
        return speechCodes().contains(*code);
    }
    if (name == u"speech_retry"_s) {
        return retryCodes().contains(*code);
    }
    return generalCodes().contains(*code);
}

bool Observability::accepts(const QString& name, const QString& version, const QString& build,
                            const std::optional<QString>& code, qint64 atMs) const {
    // The name, both version texts and the code are tested by prune as well, so an event let
    // through here is not thrown out for them at the next save. A rule added in one place belongs
    // in the other.
    if (!m_enabled || !allowedNames().contains(name) || !isValidVersionString(version) ||
        !isValidVersionString(build) || !allowsCode(name, code)) {
        return false;
    }
    // Compared in seconds, as the consent time is kept.
    return m_state.consentAt && double(atMs) / 1000.0 >= *m_state.consentAt;
}

// Entries stay in the order they were added, not by event time: a crash from yesterday lands
// behind today's events. accepts has no age limit, so an event older than keepMs gets this far and
// is removed again by this prune.
void Observability::append(Entry entry) {
    m_state.entries.push_back(std::move(entry));
    prune();
    save();
}

void Observability::record(const QString& name, std::optional<qint64> durationMs,
                           const std::optional<QString>& code, std::optional<qint64> atMs) {
    VELMORA_ASSERT_MAIN_THREAD();
    const QString version = bundleInfoString(u"CFBundleShortVersionString"_s);
    const QString build = bundleInfoString(u"CFBundleVersion"_s);
    const qint64 at = atMs.value_or(nowMs());
    if (!accepts(name, version, build, code, at)) {
        return;
    }
    Event event;
    event.id = newId();
    event.name = name;
    event.at = at;
    // A duration out of range is clamped and the event kept, unlike a bad name or code, which
    // drops the event.
    if (durationMs) {
        event.durationMs = clamp(*durationMs, maxDurationMs);
    }
    event.code = code;
    append(Entry{version, build, std::move(event)});
}

void Observability::recordSpeechDone(const QVariantMap& fields) {
    VELMORA_ASSERT_MAIN_THREAD();
    const QString version = bundleInfoString(u"CFBundleShortVersionString"_s);
    const QString build = bundleInfoString(u"CFBundleVersion"_s);
    // A code that is not text counts as absent and the event is still recorded, while a text
    // outside the speech list makes accepts refuse the whole event.
    const std::optional<QString> code = textField(fields, u"code"_s);
    const qint64 at = nowMs();
    if (!accepts(u"speech_done"_s, version, build, code, at)) {
        return;
    }
    auto clamped = [&fields](const QString& key, qint64 high) -> std::optional<qint64> {
        const std::optional<qint64> value = integerField(fields, key);
        return value ? std::optional<qint64>(clamp(*value, high)) : std::nullopt;
    };
    Event event;
    event.id = newId();
    event.name = u"speech_done"_s;
    event.at = at;
    event.durationMs = clamped(u"duration_ms"_s, maxDurationMs);
    event.code = code;
    event.connectMs = clamped(u"connect_ms"_s, maxDurationMs);
    event.firstTextMs = clamped(u"first_text_ms"_s, maxDurationMs);
    event.reconnects = clamped(u"reconnects"_s, maxReconnects);
    append(Entry{version, build, std::move(event)});
}

// The posting time is fixed here, before the wait, but consent is checked only when record runs.
// If consent was renewed in between, the event is older than the new consent time and is refused.
// A name that is not text becomes empty and is refused there as well.
void Observability::handleEventNotification(const QVariantMap& info) {
    const QVariant nameValue = info.value(u"name"_s);
    const QString name = nameValue.typeId() == QMetaType::QString ? nameValue.toString() : QString();
    const QVariant atValue = info.value(u"at"_s);
    const qint64 at = atValue.typeId() == QMetaType::QDateTime && atValue.toDateTime().isValid()
                          ? atValue.toDateTime().toMSecsSinceEpoch()
                          : nowMs();
    const std::optional<qint64> duration = integerField(info, u"duration_ms"_s);
    const std::optional<QString> code = textField(info, u"code"_s);
    // After the poster's own work: the event lands with the time it was posted.
    QTimer::singleShot(0, this, [this, name, duration, code, at] { record(name, duration, code, at); });
}

// Relies on m_state alone, so it can run at any time, also right after loading a file whose
// entries were written under other rules. An entry exactly keepMs old stays.
void Observability::prune() {
    const qint64 cutoff = nowMs() - keepMs;
    std::erase_if(m_state.entries, [cutoff](const Entry& entry) {
        return entry.event.at < cutoff || !allowedNames().contains(entry.event.name) ||
               !isValidVersionString(entry.version) || !isValidVersionString(entry.build) ||
               !allowsCode(entry.event.name, entry.event.code);
    });
    // Drops from the front, where the entries added first are: with 103 entries the first 3 go and
    // 100 remain.
    if (m_state.entries.size() > size_t(maxEntries)) {
        m_state.entries.erase(m_state.entries.begin(), m_state.entries.end() - maxEntries);
    }
    if (m_state.diagnosticKeys.size() > maxDiagnosticKeys) {
        m_state.diagnosticKeys.remove(0, m_state.diagnosticKeys.size() - maxDiagnosticKeys);
    }
}

// Writes the whole state each time, so the file holds a complete state and not a series of
// additions. Callers get no word of a failure.
void Observability::save() {
    const QByteArray bytes = m_state.encode();
    if (bytes.isEmpty()) {
        return;
    }
    // A failed write leaves the state in memory; the next save writes it again.
    if (Paths::ensurePrivateFolder(QFileInfo(m_storagePath).absolutePath())) {
        AtomicFile::write(m_storagePath, bytes);
    }
}

// ---- crash and hang reports

QString Observability::secondsText(double seconds) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    if (error != std::errc()) {
        return u"0.0"_s;
    }
    QString text = QString::fromLatin1(buffer, int(end - buffer));
    // to_chars picks the shorter of plain and exponent form: 1700000001 comes out as "1700000001"
    // and gets ".0", while 100000 comes out as "1e+05" and stays so. These texts are hashed into
    // diagnosticKey, so a change of form would make known reports look new.
    if (std::isfinite(seconds) && !text.contains(u'.') && !text.contains(u'e')) {
        text += u".0"_s;
    }
    return text;
}

QString Observability::diagnosticKey(const QString& kind, double begin, double end, const QString& version,
                                     const QString& build, int position) {
    // The position keeps apart two diagnostics of the same kind, version and build within one
    // period. A crash in first place gives, for example,
    // "crash|1700000001.0|1700000005.5|1.2|34|0".
    const QString text = kind + u'|' + secondsText(begin) + u'|' + secondsText(end) + u'|' + version + u'|' +
                         build + u'|' + QString::number(position);
    return Crypto::sha256Hex(text.toUtf8());
}

void Observability::handleDiagnostics(const QList<DiagnosticPayload>& payloads) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_enabled || !m_state.consentAt) {
        return;
    }
    for (const DiagnosticPayload& payload : payloads) {
        // The start of the period is what counts: a run that began before consent is left out
        // whole, even if it crashed afterwards. Its key is not remembered either.
        if (!std::isfinite(payload.begin) || !std::isfinite(payload.end) ||
            payload.begin < *m_state.consentAt) {
            continue;
        }
        const std::pair<QString, const QList<Diagnostic>*> kinds[] = {{u"crash"_s, &payload.crashes},
                                                                      {u"hang"_s, &payload.hangs}};
        for (const auto& [kind, list] : kinds) {
            for (int position = 0; position < list->size(); ++position) {
                const Diagnostic& diagnostic = list->at(position);
                const QString key = diagnosticKey(kind, payload.begin, payload.end, diagnostic.version,
                                                  diagnostic.build, position);
                if (m_state.diagnosticKeys.contains(key)) {
                    continue;
                }
                // The key is remembered before the checks below, so a diagnostic they refuse is
                // skipped when it is handed in again, for as long as its key is kept.
                m_state.diagnosticKeys.append(key);
                const double endMs = payload.end * 1000.0;
                // Converting a double beyond the range of qint64 is undefined in C++, and the
                // limit lies just inside that range of about 9.22e18.
                if (endMs < -9.2e18 || endMs > 9.2e18) {
                    continue;
                }
                const qint64 at = qint64(std::trunc(endMs));
                if (!accepts(kind, diagnostic.version, diagnostic.build, u"system"_s, at)) {
                    continue;
                }
                Event event;
                event.id = newId();
                event.name = kind;
                event.at = at;
                event.code = u"system"_s;
                append(Entry{diagnostic.version, diagnostic.build, std::move(event)});
            }
        }
    }
    // append saves only for accepted diagnostics; this last round also trims and stores the keys
    // of refused ones.
    prune();
    save();
}

void Observability::takeCrashReports(const QString& folder) {
    // Each record becomes a payload of its own, so its position is 0 and the keys differ by kind,
    // times, version and build.
    const CrashReports::Leftovers left = CrashReports::leftovers(folder);
    QList<DiagnosticPayload> payloads;
    for (const CrashReports::Record& record : left.records) {
        // The period is the run that crashed or hung, up to the moment of the event.
        DiagnosticPayload payload;
        payload.begin = double(record.processStartMs) / 1000.0;
        payload.end = double(record.endMs) / 1000.0;
        const Diagnostic diagnostic{record.version, record.build};
        if (record.kind == CrashReports::Record::Kind::crash) {
            payload.crashes.append(diagnostic);
        } else {
            payload.hangs.append(diagnostic);
        }
        payloads.append(payload);
    }
    // The records are removed only after handleDiagnostics has returned. If the process ends in
    // between, they are handed in again at the next call, and the keys saved by then keep them
    // from being counted twice.
    handleDiagnostics(payloads);
    CrashReports::remove(left);
}

// ---- upload

std::optional<std::pair<QByteArray, QStringList>> Observability::nextBatch() const {
    if (m_state.entries.empty()) {
        return std::nullopt;
    }
    // The entry at the front decides which version and build the batch is for, and entries of
    // others are passed over: with A, A, B, A in the log the batch holds the three A entries, and
    // B follows once they are gone.
    const QString version = m_state.entries.front().version;
    const QString build = m_state.entries.front().build;
    Json::Value events = Json::Value::array();
    QStringList ids;
    for (const Entry& entry : m_state.entries) {
        if (entry.version == version && entry.build == build) {
            events.push_back(encodeEvent(entry.event));
            ids.append(entry.event.id);
            // At most 20 events go into one request, so 50 entries of one build need three
            // accepted uploads. send does not start the next one itself; that is left to the next
            // call of upload.
            if (ids.size() == batchEvents) {
                break;
            }
        }
    }
    Json::Value batch = Json::Value::object();
    batch["installation"] = Json::fromString(m_state.installation);
    batch["platform"] = "mac";
    batch["version"] = Json::fromString(version);
    batch["build"] = Json::fromString(build);
    batch["events"] = std::move(events);
    const std::optional<QByteArray> body = Json::encode(batch);
    if (!body || body->size() > maxBatchBytes) {
        return std::nullopt;
    }
    return std::make_pair(*body, ids);
}

void Observability::upload() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Only one request may be in flight: a second would take the same entries from the front, as
    // they stay in the log until they are accepted.
    if (!m_enabled || m_sending) {
        return;
    }
    prune();
    save();
    std::optional<std::pair<QByteArray, QStringList>> batch = nextBatch();
    if (!batch) {
        return;
    }
    // Set before the call because a QCoro task runs at once up to its first wait. The task is not
    // kept; the coroutine goes on by itself and clears the flag when it ends under the same epoch.
    m_sending = true;
    send(std::move(batch->first), std::move(batch->second), m_epoch);
}

void Observability::applicationActivationChanged() {
    // After whatever the activation itself runs.
    QTimer::singleShot(0, this, [this] { upload(); });
}

// The parameters are taken by value so that they live in the coroutine across the wait. The ids,
// not positions, name what was sent, since events may be added or pruned before the answer comes.
QCoro::Task<void> Observability::send(QByteArray body, QStringList ids, QUuid epoch) {
    HttpRequest request;
    request.url = telemetryUrl(m_endpoint);
    request.method = "POST";
    request.headers.set("Content-Type", "application/json");
    request.body = std::move(body);
    request.timeoutSeconds = 15;
    // The answer's body is never read.
    request.maxResponseBytes = 64 * 1024;
    // The local copy keeps the task alive during the wait even when setEnabled empties m_request.
    std::shared_ptr<HttpTask> task = m_session.start(std::move(request));
    m_request = task;
    QPointer<Observability> self(this);
    bool accepted = false;
    try {
        const HttpResponse response = co_await *task;
        // Only status 200 counts. After any other status or a transfer error the entries stay and
        // are sent again by a later upload, unless prune removes them first.
        accepted = response.status == 200;
    } catch (const HttpTransferError&) {
        accepted = false;
    }
    // A consent change since the request went out makes its answer meaningless.
    if (!self || !m_enabled || m_epoch != epoch) {
        co_return;
    }
    m_sending = false;
    m_request.reset();
    if (accepted) {
        std::erase_if(m_state.entries, [&ids](const Entry& entry) { return ids.contains(entry.event.id); });
        save();
    }
    Q_EMIT uploadFinished(accepted);
}
