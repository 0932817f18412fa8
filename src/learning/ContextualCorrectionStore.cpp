/*
 * Keeps one owner's correction events in a sealed file and the index learned from them in memory.
 * configure and reload change the shared fields under the lock and leave the slow work to the
 * serial queue, where record does it. New inputs and reloads raise an epoch, which record compares
 * with its own before reading, before saving and before installing, so an overtaken load never
 * installs its index. A failed load installs nothing and clears the loading flag, which lets the
 * next configure with equal inputs try again.
 */
#include "learning/ContextualCorrectionStore.h"

#include "base/Json.h"
#include "base/SerialQueue.h"
#include "base/Text.h"
#include "personal/PersonalSealedFile.h"
#include "platform/Defaults.h"

#include <algorithm>
#include <nlohmann/json.hpp>

using namespace Qt::Literals::StringLiterals;

namespace {

Json::Value eventJson(const ContextualCorrectionEvent& event) {
    return {{"utteranceID", Json::fromString(event.utteranceID)},
            {"account", Json::fromString(event.account)},
            {"raw", Json::fromString(event.raw)},
            {"displayed", Json::fromString(event.displayed)},
            {"edited", Json::fromString(event.edited)},
            {"humanEdit", event.humanEdit},
            {"learningAllowed", event.learningAllowed},
            {"mode", Json::fromString(event.mode)},
            {"source", Json::fromString(event.source)},
            {"timestamp", event.timestamp}};
}

ContextualCorrectionEvent eventFromJson(const Json::Value& json) {
    if (!json.is_object()) {
        throw Json::DecodeError("an event is not an object", Json::DecodeError::Kind::TypeMismatch);
    }
    const std::optional<double> timestamp = Json::toDouble(Json::require(json, "timestamp"));
    if (!timestamp) {
        throw Json::DecodeError("\"timestamp\" is not a number", Json::DecodeError::Kind::TypeMismatch);
    }
    // These values are matched by position, so their order must follow the declaration of
    // ContextualCorrectionEvent; two strings swapped here would still compile.
    return ContextualCorrectionEvent{
        Json::requireString(json, "utteranceID"),   Json::requireString(json, "account"),
        Json::requireString(json, "raw"),           Json::requireString(json, "displayed"),
        Json::requireString(json, "edited"),        Json::requireBool(json, "humanEdit"),
        Json::requireBool(json, "learningAllowed"), Json::requireString(json, "mode"),
        Json::requireString(json, "source"),        *timestamp};
}

// Read anew by each load, so a changed setting makes the next load discard events saved under the
// earlier value. An unset value reads as "0", which still differs from a file that carries no
// revision.
QString permissionRevision() {
    return Defaults::standard().textValue(ContextualCorrectionStore::permissionRevisionKey).value_or(u"0"_s);
}

// The limit is inclusive and counts UTF-16 units: a text of exactly maxTextUnits passes, one unit
// more in any of the three rejects the event.
bool tooLong(const ContextualCorrectionEvent& event) {
    return std::max({event.raw.size(), event.displayed.size(), event.edited.size()}) >
           ContextualCorrections::maxTextUnits;
}

} // namespace

QByteArray ContextualCorrectionStore::Saved::encoded() const {
    Json::Value list = Json::Value::array();
    for (const ContextualCorrectionEvent& event : events) {
        list.push_back(eventJson(event));
    }
    Json::Value json = {{"events", std::move(list)}, {"deletionStamp", Json::fromString(deletionStamp)}};
    if (permissionRevision) {
        json["permissionRevision"] = Json::fromString(*permissionRevision);
    }
    return Json::encodeOrThrow(json);
}

ContextualCorrectionStore::Saved ContextualCorrectionStore::Saved::decode(const QByteArray& bytes) {
    const Json::Value json = Json::parseOrThrow(bytes);
    if (!json.is_object()) {
        throw Json::DecodeError("expected an object", Json::DecodeError::Kind::TypeMismatch);
    }
    Saved saved;
    const Json::Value& events = Json::require(json, "events");
    if (!events.is_array()) {
        throw Json::DecodeError("\"events\" is not an array", Json::DecodeError::Kind::TypeMismatch);
    }
    // One malformed event throws out of the whole decode; a partial list is never returned.
    for (const Json::Value& event : events) {
        saved.events.append(eventFromJson(event));
    }
    saved.deletionStamp = Json::requireString(json, "deletionStamp");
    saved.permissionRevision = Json::optionalString(json, "permissionRevision");
    return saved;
}

ContextualCorrectionStore& ContextualCorrectionStore::shared() {
    static ContextualCorrectionStore* store = new ContextualCorrectionStore; // lives for the whole process
    return *store;
}

ContextualCorrectionStore::ContextualCorrectionStore()
    : m_io(std::make_unique<SerialQueue>(u"velmora.contextual-corrections"_s)) {}

ContextualCorrectionStore::~ContextualCorrectionStore() {
    // Stop the queue before the members its work reads go: work that queued more work may still be
    // waiting after a drain.
    m_io->stop();
}

void ContextualCorrectionStore::configure(const QString& owner, const QString& deletionStamp,
                                          const QSet<QString>& blocked, const QSet<QString>& protectedTexts) {
    qint64 epoch = 0;
    qint64 revision = 0;
    {
        std::lock_guard lock(m_lock);
        const bool same = owner == m_owner && deletionStamp == m_deletionStamp && blocked == m_blocked &&
                          protectedTexts == m_protected;
        // After a failed load or a reload there is neither an index nor a running load, so equal
        // inputs pass this test and start a load under the current epoch.
        if (same && (m_index || m_loading)) {
            return;
        }
        if (!same) {
            m_owner = owner;
            m_deletionStamp = deletionStamp;
            m_blocked = blocked;
            m_protected = protectedTexts;
            ++m_epoch;
            m_index.reset();
        }
        // Set before the work is queued, so that a second configure with equal inputs does not
        // queue another load while this one waits its turn.
        m_loading = true;
        epoch = m_epoch;
        revision = m_indexRevision;
    }
    m_io->async([this, owner, epoch, deletionStamp, revision] {
        record(owner, epoch, deletionStamp, revision, std::nullopt);
    });
}

void ContextualCorrectionStore::reload(bool clear) {
    QString owner;
    QString deletionStamp;
    {
        std::lock_guard lock(m_lock);
        ++m_epoch;
        ++m_indexRevision;
        m_index.reset();
        m_loading = false;
        owner = m_owner;
        deletionStamp = m_deletionStamp;
    }
    if (clear && !owner.isEmpty()) {
        // The queue is serial, so this write comes after the save of a load already running there
        // and before the load that a later configure queues. Without a revision the file never
        // matches in record, which would find no events in it anyway.
        m_io->async([owner, deletionStamp] {
            try {
                PersonalSealedFile::save(Saved{{}, deletionStamp, std::nullopt}, fileName, owner);
            } catch (const std::exception&) {
                // the next load starts from whatever is saved
            }
        });
    }
}

void ContextualCorrectionStore::failed(const QString& owner, qint64 epoch) {
    std::lock_guard lock(m_lock);
    // An overtaken load must leave the flag alone: it now belongs to the newer load, and clearing
    // it would let an equal configure start that load twice.
    if (m_owner == owner && m_epoch == epoch) {
        m_loading = false;
    }
}

void ContextualCorrectionStore::record(const QString& owner, qint64 epoch, const QString& deletionStamp,
                                       qint64 indexRevision,
                                       const std::optional<ContextualCorrectionEvent>& event) {
    QSet<QString> blocked;
    QSet<QString> protectedTexts;
    {
        std::lock_guard lock(m_lock);
        if (m_owner != owner || m_epoch != epoch) {
            return; // a newer configure or reload owns the store now
        }
        blocked = m_blocked;
        protectedTexts = m_protected;
    }
    ContextualCorrections::sensitiveText();
    const QString revision = permissionRevision();
    QList<ContextualCorrectionEvent> events;
    try {
        if (const auto blocklist = PersonalSealedFile::load<QSet<QString>>(blocklistFileName, owner)) {
            // Only the local copy grows; m_blocked stays what configure was given, or its
            // comparison with the next inputs would fail.
            blocked.unite(*blocklist);
        }
        if (const std::optional<Saved> saved = PersonalSealedFile::load<Saved>(fileName, owner)) {
            // A file with another stamp or revision counts as empty, and the save further down
            // then replaces it, so its events are gone for good.
            if (saved->deletionStamp == deletionStamp && saved->permissionRevision == revision) {
                events = saved->events;
            }
        }
    } catch (const std::exception&) {
        // Leaving here without a save keeps a file that could not be read as it is, instead of
        // overwriting it with an empty list.
        failed(owner, epoch);
        return;
    }
    events.removeIf([](const ContextualCorrectionEvent& e) {
        return tooLong(e) || ContextualCorrections::isSensitive(e.raw + e.edited);
    });
    if (event) {
        // An utterance recorded again replaces its earlier entry and moves to the newest end.
        // Trimming then takes the oldest from the front: with two events over maxEvents, the first
        // two go.
        events.removeIf(
            [&](const ContextualCorrectionEvent& e) { return e.utteranceID == event->utteranceID; });
        events.append(*event);
        if (events.size() > ContextualCorrections::maxEvents) {
            events.remove(0, events.size() - ContextualCorrections::maxEvents);
        }
    }
    ++m_loadsRun;
    const ContextualCorrections::LearnResult learned =
        ContextualCorrections::learn(events, owner, epoch, blocked, protectedTexts);
    ContextualCorrectionIndex built =
        ContextualCorrections::buildIndex(owner, epoch, learned.mappings, blocked);
    {
        std::lock_guard lock(m_lock);
        // Learning ran without the lock. If a reload came meanwhile, the events read before it
        // must not be written back.
        if (m_owner != owner || m_epoch != epoch) {
            return;
        }
    }
    try {
        PersonalSealedFile::save(Saved{events, deletionStamp, revision}, fileName, owner);
    } catch (const std::exception&) {
        failed(owner, epoch);
        return;
    }
    std::lock_guard lock(m_lock);
    // The save ran without the lock too, hence the third check. Installing comes last, so an index
    // is visible only once the events behind it are saved.
    if (m_owner == owner && m_epoch == epoch && m_indexRevision == indexRevision) {
        m_index = std::move(built);
        m_loading = false;
    }
}

qint64 ContextualCorrectionStore::epoch() const {
    std::lock_guard lock(m_lock);
    return m_epoch;
}

bool ContextualCorrectionStore::isLoading() const {
    std::lock_guard lock(m_lock);
    return m_loading;
}

// Hands out a copy, which stays usable after a reload drops the member. It is empty until a load
// has succeeded for the current inputs.
std::optional<ContextualCorrectionIndex> ContextualCorrectionStore::index() const {
    std::lock_guard lock(m_lock);
    return m_index;
}
