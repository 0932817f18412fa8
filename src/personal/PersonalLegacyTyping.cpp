/*
 * Turns word and pair counts from the user defaults into counter operations for one account, in
 * stages that each leave a sealed file behind. claimIfRequested first runs the import, then enters
 * claim under the learning lock of "local". There the operations are built once, saved as an
 * incomplete record, appended to the owner's inbox and marked complete. A later run continues from
 * that record instead of counting again, and the request in the keychain is cleared last, so a
 * failure before that leaves it set.
 */
#include "personal/PersonalLegacyTyping.h"

#include "base/Clock.h"
#include "base/Text.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalJson.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSealedFile.h"
#include "platform/Defaults.h"

#include <QFileInfo>
#include <QHash>
#include <QUuid>
#include <limits>
#include <nlohmann/json.hpp>

namespace PersonalLegacyTyping {

namespace {

const QString localOwner = QStringLiteral("local");
const QString counterKind = QStringLiteral("counter");
const QChar tab = u'\t';

// One counter to claim: the category and entity key, the fields besides "count" and "updated", the count.
struct Source {
    PersonalCategory category;
    QString entityKey;
    PersonalValues fields;
    qint64 count;
};

// An object whose members are all objects; anything else counts as empty.
QList<std::pair<QString, Json::Value>> entries(const Json::Value* json) {
    QList<std::pair<QString, Json::Value>> result;
    if (!json || !json->is_object()) {
        return result;
    }
    for (auto member = json->begin(); member != json->end(); ++member) {
        if (!member.value().is_object()) {
            // One member of another type also discards those gathered so far, so such a table
            // contributes no counts at all.
            return {};
        }
        result.append({QString::fromStdString(member.key()), member.value()});
    }
    return result;
}

// An integer of the defaults, whatever width it was stored with; nothing for any other type.
std::optional<qint64> integer(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::ULongLong:
        // Without this bound the cast would turn a value above the signed 64-bit maximum into a
        // negative count.
        if (value.toULongLong() <= quint64(std::numeric_limits<qint64>::max())) {
            return qint64(value.toULongLong());
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// Empty both for a missing count and for one that does not convert; callers then skip the entry.
std::optional<qint64> entryCount(const Json::Value& entry) {
    const auto count = entry.find("count");
    return count == entry.end() ? std::nullopt : Json::toInt64(*count);
}

std::optional<QString> entryText(const Json::Value& entry) {
    const auto text = entry.find("text");
    return text != entry.end() && text->is_string() ? std::optional(Json::toQString(*text)) : std::nullopt;
}

// A missing copy gives nothing, but a copy that does not parse throws. In buildOperations that
// ends the claim before any record is saved, so a later run starts over.
std::optional<Json::Value> loadJsonCopy(const QString& name) {
    const auto data = PersonalSealedFile::load<QByteArray>(name, localOwner);
    if (!data) {
        return std::nullopt;
    }
    return PersonalJson::parseOrThrow(*data);
}

void addPairs(QList<Source>& sources, const Json::Value* pairs, const QString& language) {
    for (const auto& [key, entry] : entries(pairs)) {
        const QStringList parts = key.split(tab);
        const auto count = entryCount(entry);
        // The key must consist of exactly two parts around one tab. A key with no tab or with two
        // is skipped, as is a count of zero or less.
        if (parts.size() != 2 || !count || *count <= 0) {
            continue;
        }
        const QString previous = parts.at(0);
        // The entry's own text wins over the second half of the key and also goes into the entity
        // key, so entity and fields agree. In "en", the key "good<tab>morning" with the text
        // "Morning" gives "en<tab>good<tab>Morning".
        const QString text = entryText(entry).value_or(parts.at(1));
        sources.append({PersonalCategory::Associations,
                        language % tab % previous % tab % text,
                        {{QStringLiteral("previous"), PersonalValue::string(previous)},
                         {QStringLiteral("text"), PersonalValue::string(text)},
                         {QStringLiteral("language"), PersonalValue::string(language)}},
                        *count});
    }
}

// Collects the counts of all the copies as sources, then makes at most one operation from each.
// The ids and clocks are new on every call, so claim must save the result before using it and must
// not call this again for the same record.
QList<PersonalLocalOperation> buildOperations(const QString& owner) {
    // The owner's existing rows give each counter its generation and this device's stored count.
    QMap<PersonalCategory, QHash<QString, PersonalLearningRow>> rows;
    for (const PersonalCategory category :
         {PersonalCategory::Frequency, PersonalCategory::Associations, PersonalCategory::Corrections}) {
        // Each category has its own try, so a failure in one leaves the rows of the others usable.
        // Deleted rows are asked for as well, because the loop over the sources has to recognise
        // them. In the host this read takes the owner's learning lock while claimIfRequested still
        // holds the one of "local".
        try {
            for (const PersonalLearningRow& row : PersonalStorage::learningRows(owner, {category}, true)) {
                rows[category].insert(row.entity, row);
            }
        } catch (...) {
            // Unreadable rows count as none: the counters then start from the legacy counts.
        }
    }

    QList<Source> sources;
    if (const auto words = PersonalSealedFile::load<QMap<QString, qint64>>(learnedWordsKey, localOwner)) {
        for (auto word = words->cbegin(); word != words->cend(); ++word) {
            if (word.value() < 1) {
                continue;
            }
            // The word is brought to one form before it enters the entity key, because the key's
            // text decides the entity. "Hello" gives the key "hello<tab>hello", with the same word
            // on both sides of the correction.
            const QString w = Text::lowercased(Text::nfc(word.key()));
            sources.append({PersonalCategory::Corrections,
                            w % tab % w,
                            {{QStringLiteral("wrong"), PersonalValue::string(w)},
                             {QStringLiteral("right"), PersonalValue::string(w)},
                             {QStringLiteral("rejected"), PersonalValue::boolean(true)}},
                            word.value()});
        }
    }
    const auto english = loadJsonCopy(englishHabitsKey);
    // Null when there is no copy or it is not an object. Both member and entries accept null, so
    // the two English tables then simply come out empty. The pointer refers into `english`, which
    // must outlive it.
    const Json::Value* englishObject = english && english->is_object() ? &*english : nullptr;
    auto member = [](const Json::Value* object, const char* key) -> const Json::Value* {
        if (!object) {
            return nullptr;
        }
        const auto found = object->find(key);
        return found == object->end() ? nullptr : &*found;
    };
    for (const auto& [word, entry] : entries(member(englishObject, "words"))) {
        const auto count = entryCount(entry);
        if (!count || *count < 1) {
            continue;
        }
        // The empty input leaves two tabs in a row: the word "the" gives "en<tab><tab>the". The
        // key uses the table's word even when the entry carries a different text.
        sources.append({PersonalCategory::Frequency,
                        QStringLiteral("en") % tab % tab % word,
                        {{QStringLiteral("input"), PersonalValue::string(QString())},
                         {QStringLiteral("text"), PersonalValue::string(entryText(entry).value_or(word))},
                         {QStringLiteral("language"), PersonalValue::string(QStringLiteral("en"))}},
                        *count});
    }
    addPairs(sources, member(englishObject, "pairs"), QStringLiteral("en"));
    // Here the whole copy is the table of pairs; there is no "pairs" member around it as in the
    // English data.
    const auto pinyin = loadJsonCopy(pinyinAssociationsKey);
    addPairs(sources, pinyin ? &*pinyin : nullptr, QStringLiteral("zh"));

    const QString device = PersonalStorage::deviceID();
    QList<PersonalLocalOperation> operations;
    for (Source& source : sources) {
        const QString entity = PersonalStorage::entityID(source.category, source.entityKey);
        const QHash<QString, PersonalLearningRow>& categoryRows = rows[source.category];
        const auto row = categoryRows.constFind(entity);
        const bool hasRow = row != categoryRows.cend();
        // An entity the owner has deleted gets no operation, so the old count does not bring it
        // back.
        if (hasRow && row->deleted) {
            continue;
        }
        // Readers keep the larger count of a device instead of adding, so the operation must carry
        // the new total. With 12 stored for this device and a legacy count of 5 it says 17; a bare
        // 5 would change nothing.
        const qint64 base = hasRow ? row->components.value(device, 0) : 0;
        source.fields.insert(QStringLiteral("count"),
                             PersonalValue::number(PersonalStorage::addToCounter(base, source.count)));
        source.fields.insert(QStringLiteral("updated"), PersonalValue::number(Clock::current().nowMs()));
        PersonalLocalOperation operation;
        operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        operation.category = source.category;
        operation.entity = entity;
        operation.kind = counterKind;
        // The operation joins the row's current generation; an entity without a row starts at 0.
        operation.generation = hasRow ? row->generation : 0;
        operation.clock = PersonalStorage::nextClock(0, owner);
        operation.deviceId = device;
        operation.fields = std::move(source.fields);
        operations.append(std::move(operation));
    }
    return operations;
}

} // namespace

Json::Value Claim::toJson() const {
    Json::Value json = Json::Value::object();
    json["owner"] = Json::fromString(owner);
    Json::Value list = Json::Value::array();
    for (const PersonalLocalOperation& operation : operations) {
        list.push_back(operation.toJson());
    }
    json["operations"] = std::move(list);
    json["complete"] = complete;
    return json;
}

QByteArray Claim::encoded() const {
    return Json::encodeOrThrow(toJson());
}

Claim Claim::decode(const QByteArray& bytes) {
    return fromJson(PersonalJson::parseOrThrow(bytes));
}

// A missing member or a single operation that does not decode throws, so a shortened list cannot
// pass for the whole record.
Claim Claim::fromJson(const Json::Value& json) {
    Claim claim;
    claim.owner = Json::requireString(json, "owner");
    PersonalJson::forEachElement(Json::require(json, "operations"), [&](const Json::Value& operation) {
        claim.operations.append(PersonalLocalOperation::fromJson(operation));
    });
    claim.complete = Json::requireBool(json, "complete");
    return claim;
}

void importLegacy(const Defaults& defaults) {
    if (!PersonalStorage::isHostApp()) {
        return;
    }
    // An existing copy is never replaced: later changes of the legacy values are not taken over.
    auto missing = [](const QString& name) {
        try {
            return !QFileInfo::exists(PersonalStorage::folder(localOwner) + u'/' +
                                      PersonalSealedFile::fileName(name));
        } catch (...) {
            // If the folder cannot be determined, the copy counts as present and nothing is
            // written.
            return false;
        }
    };
    try {
        if (const auto words = defaults.dictionaryValue(learnedWordsKey); words && missing(learnedWordsKey)) {
            QMap<QString, qint64> counts;
            bool allIntegers = true;
            for (auto word = words->cbegin(); word != words->cend() && allIntegers; ++word) {
                const auto count = integer(word.value());
                allIntegers = count.has_value();
                counts.insert(word.key(), count.value_or(0));
            }
            // The words are copied all together or not at all: one value that is not an integer
            // ends the loop and prevents the save.
            if (allIntegers) {
                PersonalSealedFile::save(counts, learnedWordsKey, localOwner);
            }
        }
    } catch (...) {
    }
    // These two values are stored as raw bytes without looking inside; parsing waits until the
    // claim. A failure with one key does not keep the other from being copied.
    for (const QString& key : {englishHabitsKey, pinyinAssociationsKey}) {
        try {
            if (const auto data = defaults.dataValue(key); data && missing(key)) {
                PersonalSealedFile::save(*data, key, localOwner);
            }
        } catch (...) {
        }
    }
}

void claimIfRequested(const Defaults& defaults) {
    if (!PersonalStorage::isHostApp()) {
        return;
    }
    // Runs even when no claim is requested, so the copies already exist when a request comes
    // later.
    importLegacy(defaults);
    const QString active = PersonalStorage::activeOwner();
    if (active == localOwner || PersonalKeychain::string(claimRequestItem) != active) {
        return;
    }
    try {
        PersonalStorage::withLearningLock(localOwner, [&] { claim(active); });
    } catch (...) {
        // The request stays set, so the claim runs again at the next opportunity.
    }
}

void claim(const QString& owner) {
    // Checked again because the active owner or the request may have changed while
    // claimIfRequested waited for the lock.
    if (PersonalStorage::activeOwner() != owner || PersonalKeychain::string(claimRequestItem) != owner) {
        return;
    }
    std::optional<Claim> record = PersonalSealedFile::load<Claim>(claimFileName, localOwner);
    if (record && record->owner != owner) {
        return;
    }
    if (!record || !record->complete) {
        if (!record) {
            record = Claim{owner, buildOperations(owner), false};
            // Must be saved before the first append. If the run stops midway, the next one appends
            // these same operations again from the start. Building them anew would count twice:
            // after 12 + 5 = 17 has reached the inbox, the stored count reads 17 and a second
            // build would say 22.
            PersonalSealedFile::save(*record, claimFileName, localOwner);
        }
        for (const PersonalLocalOperation& operation : std::as_const(record->operations)) {
            PersonalInbox::append(operation, owner);
        }
        // Set only after every append has returned, since a complete record makes later runs skip
        // the appending.
        record->complete = true;
        PersonalSealedFile::save(*record, claimFileName, localOwner);
    }
    // Also reached with a record that was already complete, so a run that stopped after the last
    // save still gets its keychain items written. The request goes last because it is what leads
    // claimIfRequested back here.
    PersonalKeychain::set(claimedOwnerItem, owner);
    PersonalKeychain::set(claimRequestItem, QString());
}

} // namespace PersonalLegacyTyping
