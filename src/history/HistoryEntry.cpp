#include "history/HistoryEntry.h"

#include "base/Json.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace HistoryFailureStages {

QString rawValue(HistoryFailureStage stage) {
    switch (stage) {
    case HistoryFailureStage::recognition:
        return QStringLiteral("recognition");
    case HistoryFailureStage::cleanup:
        return QStringLiteral("cleanup");
    case HistoryFailureStage::silence:
        return QStringLiteral("silence");
    case HistoryFailureStage::interrupted:
        return QStringLiteral("interrupted");
    }
    return {};
}

std::optional<HistoryFailureStage> fromRawValue(const QString& raw) {
    for (HistoryFailureStage stage : {HistoryFailureStage::recognition, HistoryFailureStage::cleanup,
                                      HistoryFailureStage::silence, HistoryFailureStage::interrupted}) {
        if (rawValue(stage) == raw) {
            return stage;
        }
    }
    return std::nullopt;
}

bool isRetryable(std::optional<HistoryFailureStage> stage) {
    return stage == HistoryFailureStage::recognition || stage == HistoryFailureStage::silence ||
           stage == HistoryFailureStage::interrupted;
}

} // namespace HistoryFailureStages

namespace HistoryIds {

QString lower(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toLower();
}

QString upper(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> parse(const QString& text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    const QUuid id = QUuid::fromString(text);
    if (id.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000")) {
        return std::nullopt;
    }
    return id;
}

} // namespace HistoryIds

QString HistoryEntry::lowerId() const {
    return HistoryIds::lower(id);
}

QString HistoryEntry::upperId() const {
    return HistoryIds::upper(id);
}

QByteArray HistoryEntry::encoded() const {
    Json::Value object = Json::Value::object();
    object["id"] = Json::fromString(upperId());
    object["date"] = Json::referenceSecondsFromMs(date);
    object["raw"] = Json::fromString(raw);
    object["clean"] = Json::fromString(clean);
    object["audioMs"] = audioMs;
    object["flagged"] = flagged;
    if (translated) {
        object["translated"] = *translated;
    }
    if (original) {
        object["original"] = Json::fromString(*original);
    }
    if (shared) {
        object["shared"] = *shared;
    }
    if (synthetic) {
        object["synthetic"] = *synthetic;
    }
    if (cancelled) {
        object["cancelled"] = *cancelled;
    }
    if (app) {
        object["app"] = Json::fromString(*app);
    }
    if (failure) {
        object["failure"] = Json::fromString(HistoryFailureStages::rawValue(*failure));
    }
    return Json::encodeOrThrow(object);
}

HistoryEntry HistoryEntry::decode(const QByteArray& json) {
    const std::optional<Json::Value> parsed = Json::parse(json);
    if (!parsed || !parsed->is_object()) {
        throw Json::DecodeError("a history entry is not a JSON object");
    }
    const Json::Value& object = *parsed;
    HistoryEntry entry;
    const std::optional<QUuid> id = HistoryIds::parse(Json::requireString(object, "id"));
    if (!id) {
        throw Json::DecodeError("a history entry's id is not a UUID");
    }
    entry.id = *id;
    const std::optional<double> seconds = Json::toDouble(Json::require(object, "date"));
    // Far beyond any real date, and within what milliseconds in 64 bits can hold.
    if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 1.0e14) {
        throw Json::DecodeError("a history entry's date is not a number");
    }
    entry.date = Json::msFromReferenceSeconds(*seconds);
    entry.raw = Json::requireString(object, "raw");
    entry.clean = Json::requireString(object, "clean");
    entry.audioMs = Json::requireInt64(object, "audioMs");
    entry.flagged = Json::requireBool(object, "flagged");
    entry.translated = Json::optionalBool(object, "translated");
    entry.original = Json::optionalString(object, "original");
    entry.shared = Json::optionalBool(object, "shared");
    entry.synthetic = Json::optionalBool(object, "synthetic");
    entry.cancelled = Json::optionalBool(object, "cancelled");
    entry.app = Json::optionalString(object, "app");
    if (const std::optional<QString> raw = Json::optionalString(object, "failure")) {
        entry.failure = HistoryFailureStages::fromRawValue(*raw);
        if (!entry.failure) {
            throw Json::DecodeError("unknown history failure stage");
        }
    }
    return entry;
}

HistoryEntry HistoryEntry::merging(const HistoryEntry& existing, const HistoryEntry& incoming) {
    HistoryEntry result = existing;
    if (existing.cancelled == true && existing.audioMs == 0 && existing.clean.isEmpty()) {
        result.cancelled.reset();
        result.failure = incoming.failure;
    }
    if (existing.raw.isEmpty()) {
        result.raw = incoming.raw;
    }
    if (existing.clean.isEmpty() && !incoming.clean.isEmpty()) {
        result.clean = incoming.clean;
    }
    if (!existing.app) {
        result.app = incoming.app;
    }
    result.audioMs = std::max(existing.audioMs, incoming.audioMs);
    return result;
}

HistoryStatisticState HistoryStatisticState::fresh() {
    HistoryStatisticState state;
    state.component = HistoryIds::lower(QUuid::createUuid());
    return state;
}

QByteArray HistoryStatisticState::encoded() const {
    Json::Value dayObject = Json::Value::object();
    for (auto it = days.cbegin(); it != days.cend(); ++it) {
        Json::Value day = Json::Value::object();
        day["words"] = it->words;
        day["audioMs"] = it->audioMs;
        day["count"] = it->count;
        dayObject[it.key().toStdString()] = std::move(day);
    }
    Json::Value object = Json::Value::object();
    object["component"] = Json::fromString(component);
    object["days"] = std::move(dayObject);
    object["claimedLegacy"] = claimedLegacy;
    return Json::encodeOrThrow(object);
}

HistoryStatisticState HistoryStatisticState::decode(const QByteArray& json) {
    const std::optional<Json::Value> parsed = Json::parse(json);
    if (!parsed || !parsed->is_object()) {
        throw Json::DecodeError("the statistics file is not a JSON object");
    }
    HistoryStatisticState state;
    state.component = Json::requireString(*parsed, "component");
    const Json::Value& days = Json::require(*parsed, "days");
    if (!days.is_object()) {
        throw Json::DecodeError("statistics days are not an object");
    }
    for (auto it = days.begin(); it != days.end(); ++it) {
        HistoryDay day;
        day.words = Json::requireInt64(it.value(), "words");
        day.audioMs = Json::requireInt64(it.value(), "audioMs");
        day.count = Json::requireInt64(it.value(), "count");
        state.days.insert(QString::fromStdString(it.key()), day);
    }
    state.claimedLegacy = Json::requireBool(*parsed, "claimedLegacy");
    return state;
}
