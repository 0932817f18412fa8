#include "learning/StyleLearner.h"

#include "base/AtomicFile.h"
#include "base/Crypto.h"
#include "base/Json.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/Text.h"
#include "base/ThreadCheck.h"
#include "core/AuthKeychain.h"
#include "personal/PersonalModel.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"

#include <QFileInfo>
#include <QSet>
#include <cmath>
#include <nlohmann/json.hpp>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr double secondsFrom1970To2001 = 978307200.0;

// The hyphenated form only, in either case: what the platform's UUID parser takes.
std::optional<QUuid> parseUuid(const QString& text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    const QUuid id = QUuid::fromString(text);
    if (id.isNull() && text != u"00000000-0000-0000-0000-000000000000"_s) {
        return std::nullopt;
    }
    return id;
}

QString uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

Json::Value editJson(const StyleLearner::Edit& edit) {
    Json::Value json = {
        {"from", Json::fromString(edit.from)}, {"to", Json::fromString(edit.to)}, {"date", edit.date}};
    if (edit.uuid) {
        json["uuid"] = Json::fromString(*edit.uuid);
    }
    return json;
}

const Json::Value& requireArray(const Json::Value& json, const char* key) {
    const Json::Value& value = Json::require(json, key);
    if (!value.is_array()) {
        throw Json::DecodeError(std::string(key) + " is not an array", Json::DecodeError::Kind::TypeMismatch);
    }
    return value;
}

QList<StyleLearner::Edit> lastEdits(const QList<StyleLearner::Edit>& edits) {
    return edits.size() > StyleLearner::maxEdits ? edits.mid(edits.size() - StyleLearner::maxEdits) : edits;
}

// A legacy file that is missing gives nothing; one that cannot be read, is too large or does not decode is
// reported and read as empty. The file itself is never changed.
StyleLearner::Saved readLegacy(const QString& path) {
    try {
        const QFileInfo info(path);
        if (!info.exists()) {
            return {};
        }
        if (info.size() > StyleLearner::maxFileBytes) {
            throw Json::DecodeError("file too large");
        }
        const std::optional<QByteArray> bytes = AtomicFile::read(path);
        return bytes ? StyleLearner::Saved::decode(*bytes) : StyleLearner::Saved{};
    } catch (const std::exception& error) {
        SupportDiagnostics::log(u"style_learner_file_unreadable"_s, SupportDiagnostics::errorFields(error));
        return {};
    }
}

} // namespace

// ---- Stored form

QByteArray StyleLearner::Saved::encoded() const {
    Json::Value editList = Json::Value::array();
    for (const Edit& edit : edits) {
        editList.push_back(editJson(edit));
    }
    Json::Value ruleList = Json::Value::array();
    for (const Rule& rule : rules) {
        ruleList.push_back({{"id", Json::fromString(uuidText(rule.id))},
                            {"text", Json::fromString(rule.text)},
                            {"on", rule.on}});
    }
    return Json::encodeOrThrow({{"edits", std::move(editList)},
                                {"rules", std::move(ruleList)},
                                {"sinceLearn", sinceLearn},
                                {"observed", observed},
                                {"edited", edited}});
}

StyleLearner::Saved StyleLearner::Saved::decode(const QByteArray& bytes) {
    const Json::Value json = Json::parseOrThrow(bytes);
    if (!json.is_object()) {
        throw Json::DecodeError("expected an object", Json::DecodeError::Kind::TypeMismatch);
    }
    Saved saved;
    for (const Json::Value& element : requireArray(json, "edits")) {
        const std::optional<double> date = Json::toDouble(Json::require(element, "date"));
        if (!date) {
            throw Json::DecodeError("\"date\" is not a number", Json::DecodeError::Kind::TypeMismatch);
        }
        Edit edit{Json::requireString(element, "from"), Json::requireString(element, "to"), *date,
                  Json::optionalString(element, "uuid")};
        // Without 64-bit milliseconds an edit can be neither identified nor synchronised.
        if (editMs(edit)) {
            saved.edits.append(std::move(edit));
        }
    }
    for (const Json::Value& element : requireArray(json, "rules")) {
        const std::optional<QUuid> id = parseUuid(Json::requireString(element, "id"));
        if (!id) {
            throw Json::DecodeError("\"id\" is not a UUID");
        }
        saved.rules.append(Rule{*id, Json::requireString(element, "text"), Json::requireBool(element, "on")});
    }
    saved.sinceLearn = Json::requireInt64(json, "sinceLearn");
    saved.observed = Json::requireInt64(json, "observed");
    saved.edited = Json::requireInt64(json, "edited");
    return saved;
}

// ---- Identity and order

std::optional<qint64> StyleLearner::editMs(const Edit& edit) {
    const double ms = std::trunc((edit.date + secondsFrom1970To2001) * 1000.0);
    if (!std::isfinite(ms) || ms < -9223372036854775808.0 || ms >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return qint64(ms);
}

QString StyleLearner::editID(const Edit& edit) {
    if (edit.uuid) {
        return *edit.uuid;
    }
    const std::optional<qint64> ms = editMs(edit);
    if (!ms) {
        return {};
    }
    return Crypto::sha256Hex((QString::number(*ms) + u'\t' + edit.from + u'\t' + edit.to).toUtf8());
}

bool StyleLearner::editPrecedes(const Edit& a, const Edit& b) {
    if (a.date != b.date) {
        return a.date < b.date;
    }
    return Text::scalarLess(editID(a), editID(b));
}

QString StyleLearner::ruleEntity(const QString& text) {
    return PersonalStorage::entityID(PersonalCategory::Expression, u"rule\t"_s + text);
}

std::optional<StyleLearner::Rule> StyleLearner::ruleFromRecord(const PersonalRecord& record) {
    const PersonalValues values = record.values();
    const auto stringOf = [&](const QString& name) {
        return values.contains(name) ? values.value(name).stringValue() : std::nullopt;
    };
    const std::optional<QString> text = stringOf(u"text"_s);
    if (stringOf(u"type"_s) != u"rule"_s || !text) {
        return std::nullopt;
    }
    const std::optional<QString> idText = stringOf(u"id"_s);
    const std::optional<QUuid> id = idText ? parseUuid(*idText) : std::nullopt;
    const std::optional<bool> enabled =
        values.contains(u"enabled"_s) ? values.value(u"enabled"_s).boolValue() : std::nullopt;
    return Rule{id.value_or(QUuid::createUuid()), *text, enabled.value_or(true)};
}

QString StyleLearner::legacyFile() {
    return Paths::appSupport() + u"/learning.json"_s;
}

// ---- Lifecycle

namespace {
StyleLearner* sharedLearner = nullptr; // main thread only
} // namespace

StyleLearner& StyleLearner::shared() {
    VELMORA_ASSERT_MAIN_THREAD();
    static StyleLearner* learner = new StyleLearner; // lives for the whole process
    sharedLearner = learner;
    return *learner;
}

void StyleLearner::finishSharedWork() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (sharedLearner) {
        // Bounded: work waiting for a locked keyring's prompt must not hold up quitting; it seals nothing
        // without the key.
        sharedLearner->m_io->drainWithin(finishWaitMs);
    }
}

StyleLearner::StyleLearner()
    : m_io(std::make_unique<SerialQueue>(u"velmora.expression-projection"_s))
    , m_revision(QUuid::createUuid())
    , m_rulesTicket(QUuid::createUuid())
    , m_historyTicket(QUuid::createUuid())
    , m_legacyTicket(QUuid::createUuid()) {
    Paths::ensurePrivateFolder(Paths::appSupport()); // a failure only means there is no legacy file to read
    m_io->async([this, ticket = m_legacyTicket] { loadLegacy(ticket); });
}

// Queued work finishes while the members it touches are still there; its results are then dropped.
StyleLearner::~StyleLearner() {
    // Stop the queue before the members its work reads go: work that queued more work may still be
    // waiting after a drain.
    m_io->stop();
}

// ---- Published state

void StyleLearner::setRules(const QList<Rule>& rules) {
    if (m_rules != rules) {
        m_rules = rules;
        Q_EMIT rulesChanged();
    }
}

void StyleLearner::setCounts(qint64 observed, qint64 edited) {
    if (m_observedCount != observed) {
        m_observedCount = observed;
        Q_EMIT observedCountChanged();
    }
    if (m_editedCount != edited) {
        m_editedCount = edited;
        Q_EMIT editedCountChanged();
    }
}

void StyleLearner::setLearning(bool on) {
    if (m_learning != on) {
        m_learning = on;
        Q_EMIT learningChanged();
    }
}

void StyleLearner::setStorageFailed(bool failed) {
    if (m_storageFailed != failed) {
        m_storageFailed = failed;
        Q_EMIT storageFailedChanged();
    }
}

void StyleLearner::showSaved(const Saved& saved) {
    m_edits = lastEdits(saved.edits);
    m_sinceLearn = saved.sinceLearn;
    setRules(saved.rules);
    setCounts(saved.observed, saved.edited);
}

void StyleLearner::abandonLearning() {
    VELMORA_ASSERT_MAIN_THREAD();
    m_revision = QUuid::createUuid();
    setLearning(false);
}

// ---- The legacy file

void StyleLearner::loadLegacy(const QUuid& ticket) {
    VELMORA_ASSERT_ON_QUEUE(*m_io);
    const Saved legacy = readLegacy(legacyFile());
    const QString local = u"local"_s;
    try {
        // Copied once: an existing copy is never written over. One that cannot be read is kept as well
        // (a locked keyring or a damaged file), so nothing newer is replaced by the legacy data.
        if (!PersonalSealedFile::load<Saved>(localFileName, local)) {
            PersonalSealedFile::save(legacy, localFileName, local);
        }
    } catch (const std::exception& error) {
        SupportDiagnostics::log(u"style_learner_copy_failed"_s, SupportDiagnostics::errorFields(error));
    }
    runOn(this, [this, ticket, legacy] {
        // Only for a device nobody is signed in on, until the first projection names the owner.
        if (m_legacyTicket != ticket || !m_personalOwner.isEmpty() ||
            PersonalStorage::activeOwner() != u"local"_s || AuthKeychain::string(u"session"_s)) {
            return;
        }
        showSaved(legacy);
    });
}

// ---- Rules

void StyleLearner::applySynced(const QList<PersonalRecord>& records) {
    VELMORA_ASSERT_MAIN_THREAD();
    const QString owner = PersonalStorage::activeOwner();
    const QUuid ticket = QUuid::createUuid();
    // The first call always counts as a change: whatever the legacy load showed is refilled from the owner.
    const bool ownerChanged = owner != m_personalOwner;
    if (ownerChanged) {
        m_revision = QUuid::createUuid();
        setLearning(false);
        m_edits.clear();
        m_sinceLearn = 0;
        setRules({});
        setCounts(0, 0);
    }
    m_rulesTicket = ticket;
    m_legacyTicket = QUuid::createUuid();
    m_personalOwner = owner;
    m_io->async([this, owner, records, revision = m_revision, ticket, ownerChanged] {
        projectRules(owner, records, revision, ticket, ownerChanged);
    });
}

void StyleLearner::projectRules(const QString& owner, const QList<PersonalRecord>& records,
                                const QUuid& revision, const QUuid& ticket, bool ownerChanged) {
    VELMORA_ASSERT_ON_QUEUE(*m_io);
    std::optional<Saved> base;
    try {
        base = PersonalSealedFile::load<Saved>(localFileName, owner);
    } catch (const std::exception&) {
        // read as no local copy
    }
    QList<Rule> rules;
    QSet<QString> syncedTexts; // NFC, so canonically equivalent texts meet
    for (const PersonalRecord& record : records) {
        if (std::optional<Rule> rule = ruleFromRecord(record)) {
            syncedTexts.insert(Text::nfc(rule->text));
            rules.append(std::move(*rule));
        }
    }
    if (base) {
        QSet<QString> entities;
        try {
            for (const PersonalLearningRow& row :
                 PersonalStorage::learningRows(owner, {PersonalCategory::Expression}, true)) {
                entities.insert(row.entity);
            }
        } catch (const std::exception&) {
            // no rows: every local rule not synchronised under its text is shown
        }
        // A local rule the account already knows (even deleted) comes only from its records.
        for (const Rule& rule : std::as_const(base->rules)) {
            if (!entities.contains(ruleEntity(rule.text)) && !syncedTexts.contains(Text::nfc(rule.text))) {
                rules.append(rule);
            }
        }
    }
    runOn(this, [this, owner, revision, ticket, ownerChanged, rules, base = base.value_or(Saved{})] {
        if (m_rulesTicket != ticket || m_revision != revision || PersonalStorage::activeOwner() != owner) {
            return;
        }
        setRules(rules);
        if (ownerChanged) {
            m_edits = lastEdits(base.edits);
            m_sinceLearn = base.sinceLearn;
            setCounts(base.observed, base.edited);
        }
    });
}
