// Writing the settings profile's values into this device (the settings store, the suite, the history-sync
// flag) and recording the profile's changes as operations of category settings.
#include "sync/AccountDataSync.h"

#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "core/SpeechLanguages.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalModel.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSync.h"
#include "personal/PersonalSyncState.h"
#include "platform/Defaults.h"
#include "sync/AccountDataSyncValues.h"

#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

// Carries profile values in two directions: writeToDefaults puts prepared values into the settings
// store and the suite on the main thread, and the recording functions turn value texts into
// operations on an owner's sync state. Recording first checks the owner, then compares each value
// with the account's record, and what differs goes through recordSettingOperation, which folds the
// operation into the state and queues it. changeRepository supplies the state such a change works
// on, so the recording functions themselves store nothing.
const QStringList translateTargets{u"English"_s, u"Chinese"_s, u"Japanese"_s, u"Korean"_s,
                                   u"Spanish"_s, u"French"_s,  u"German"_s};

// One element that is not a string rejects the whole list, so a damaged list never replaces a
// setting with a shortened one. An empty array gives an empty list, not none.
std::optional<QStringList> textsOf(const Json::Value& value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    QStringList texts;
    texts.reserve(qsizetype(value.size()));
    for (const Json::Value& element : value) {
        if (!element.is_string()) {
            return std::nullopt;
        }
        texts.append(Json::toQString(element));
    }
    return texts;
}

// A suite item written from a plain value: the text, number or Boolean as it is.
std::optional<QVariant> plainVariant(const Json::Value& value) {
    if (value.is_string()) {
        return QVariant(Json::toQString(value));
    }
    if (value.is_boolean()) {
        return QVariant(value.get<bool>());
    }
    // Integers are tried before floating-point numbers so that a whole number is stored in the
    // suite as an integer.
    if (const auto integer = value.is_number() ? Json::toInt64(value) : std::nullopt) {
        return QVariant(*integer);
    }
    if (const auto number = Json::toDouble(value)) {
        return QVariant(*number);
    }
    return std::nullopt;
}

} // namespace

void AccountDataSync::writeToDefaults(const QList<PreparedValue>& values) {
    VELMORA_ASSERT_MAIN_THREAD();
    // A value equal to the current one is not written again: it would only cost a file write and a capture.
    // The rest is written to each suite's file once, at the end.
    const Defaults::Batch standardWrites(Defaults::standard());
    // Both batches must be named locals: they last until the function returns and so cover the
    // whole loop. A temporary would end on its own line and each setter would write by itself
    // again.
    const Defaults::Batch groupWrites(m_group);
    for (const PreparedValue& prepared : values) {
        const QString& key = prepared.key;
        const Json::Value& value = prepared.value;
        if (key == toolbarKey || key == catalogKey) {
            // prepareValue has already put the bytes into the suite's form. They are missing when
            // the value could not be encoded, and the suite then keeps what it has.
            if (prepared.groupData) {
                m_group.set(key == toolbarKey ? toolbarItem : catalogItem, *prepared.groupData);
            }
        } else if (key == u"language"_s) {
            if (value.is_string()) {
                // The incoming language is first merged with the current one, and just the merged
                // text is interpreted. A text that names no known language leaves the setting
                // alone.
                const QString candidate = InterfaceLanguage::mergeSyncedValue(
                    m_settings.language().rawValue(), Json::toQString(value));
                const std::optional<AppLanguage> language = AppLanguage::init(candidate);
                if (language && *language != m_settings.language()) {
                    m_settings.setLanguage(*language);
                }
            }
        } else if (key == u"speakLanguages"_s) {
            if (const auto codes = textsOf(value)) {
                // The comparison uses the validated list, not the received one, so codes that
                // validation changes or drops do not cause a write on every apply.
                const QStringList validated = SpeechLanguages::validated(*codes);
                if (validated != m_settings.speakLanguages()) {
                    m_settings.setSpeakLanguages(validated);
                }
            }
        } else if (key == u"translateTargets"_s) {
            if (value.is_array()) {
                // The profile carries a list but this device has one target, so the first name it
                // knows is taken: ["Italian", "French"] selects French. Elements that are not
                // strings count as unknown, and a list without a known name changes nothing.
                for (const Json::Value& element : value) {
                    const QString name = element.is_string() ? Json::toQString(element) : QString();
                    if (translateTargets.contains(name)) {
                        if (name != m_settings.translateTarget()) {
                            m_settings.setTranslateTarget(name);
                        }
                        // Stops even when the name is already the current target; otherwise a
                        // later known name in the list would replace it.
                        break;
                    }
                }
            }
        } else if (key == u"saveHistory"_s) {
            if (value.is_boolean() && value.get<bool>() != m_settings.saveHistory()) {
                m_settings.setSaveHistory(value.get<bool>());
            }
        } else if (key == u"syncHistory"_s) {
            if (value.is_boolean()) {
                if (value.get<bool>() != m_settings.syncHistory()) {
                    m_settings.setSyncHistory(value.get<bool>());
                }
                // Written even when the setting already has this value, because the flag is stored
                // apart from it, per owner, and may be missing or differ.
                writeSyncHistoryFlag(value.get<bool>());
            }
        } else if (key == u"aiHistory"_s) {
            if (value.is_boolean() && value.get<bool>() != m_settings.aiHistory()) {
                m_settings.setAiHistory(value.get<bool>());
            }
        } else if (key == u"historyDays"_s) {
            const std::optional<qint64> days = value.is_number() ? Json::toInt64(value) : std::nullopt;
            // The range is checked on the 64-bit number before it is narrowed: 3000000000 would
            // not fit an int and is ignored, as is -1. Zero is accepted and is also the default.
            if (days && *days >= 0 && *days <= std::numeric_limits<int>::max() &&
                int(*days) != m_settings.historyDays()) {
                m_settings.setHistoryDays(int(*days));
            }
        } else if (key == u"appearance"_s) {
            // A raw value this device does not know gives none, and the current appearance stays.
            const auto appearance =
                value.is_string() ? AppState::appearanceFromRawValue(Json::toQString(value)) : std::nullopt;
            if (appearance && *appearance != m_settings.appearance()) {
                m_settings.setAppearance(*appearance);
            }
        } else if (key == u"mac.commands"_s) {
            if (value.is_boolean() && value.get<bool>() != m_settings.commands()) {
                m_settings.setCommands(value.get<bool>());
            }
        } else if (key == u"mac.keepRecordings"_s) {
            if (value.is_boolean() && value.get<bool>() != m_settings.keepRecordings()) {
                m_settings.setKeepRecordings(value.get<bool>());
            }
        } else if (key == u"mac.showInDock"_s) {
            if (value.is_boolean() && value.get<bool>() != m_settings.showInDock()) {
                m_settings.setShowInDockValue(value.get<bool>());
            }
        } else if (key == u"mac.micUID"_s) {
            if (value.is_string()) {
                const QString text = Json::toQString(value);
                // An empty text stands for no chosen microphone, which the settings store holds as
                // an empty optional. Without this step the default text would be stored as a
                // microphone whose identifier is empty.
                const std::optional<QString> uid = text.isEmpty() ? std::nullopt : std::optional(text);
                if (uid != m_settings.micUID()) {
                    m_settings.setMicUID(uid);
                }
            }
        } else if (key == u"mac.voiceCommands"_s) {
            // The member is empty when the text did not decode, and the current rules then stay. A
            // decoded empty list is a real value and clears them.
            if (prepared.commandRules && *prepared.commandRules != m_settings.voiceCommands()) {
                m_settings.setVoiceCommands(*prepared.commandRules);
            }
        } else if (key == u"mac.translateShortcuts"_s) {
            // Unlike the dictate shortcuts below, an empty list is accepted here and removes all
            // translate shortcuts.
            if (prepared.shortcuts && *prepared.shortcuts != m_settings.translateShortcuts()) {
                m_settings.setTranslateShortcuts(*prepared.shortcuts);
            }
        } else if (key == u"mac.dictateShortcuts"_s) {
            // Without a dictate shortcut nothing could start a dictation: an empty list is not taken.
            if (prepared.shortcuts && !prepared.shortcuts->isEmpty() &&
                *prepared.shortcuts != m_settings.dictateShortcuts()) {
                m_settings.setDictateShortcuts(*prepared.shortcuts);
            }
        } else if (key == u"mac.group."_s + toolbarItem || key == u"mac.group."_s + catalogItem) {
            // 10 is the length of "mac.group.", so what remains is the suite's item name. The
            // number must change along with the prefix.
            const QString item = key.mid(10);
            // Tested first because null means the item is absent: it is removed from the suite,
            // not stored as some empty value.
            if (value.is_null()) {
                m_group.remove(item);
            } else if (prepared.groupData) {
                // Arrays and objects are stored as JSON bytes, which groupItemJson parses again at
                // the next capture. Other values are stored as plain suite values by the branch
                // below.
                m_group.set(item, *prepared.groupData);
            } else if (const auto plain = plainVariant(value)) {
                m_group.set(item, *plain);
            }
        }
        // Every other key travels for the other platforms and changes nothing here.
    }
}

void AccountDataSync::writeSyncHistoryFlag(bool on) {
    // The flag belongs to an account, so there is none without an owner or for the owner "local".
    // The name is built from m_owner, so an apply that switches owners must set m_owner before it
    // writes values, or the flag would go to the previous owner.
    if (m_owner.isEmpty() || m_owner == u"local"_s) {
        return;
    }
    const QString name = u"history-sync."_s + m_owner;
    const QString text = on ? u"1"_s : u"0"_s;
    // Reading first avoids a keychain write at each apply that brings the same value.
    if (PersonalKeychain::string(name) == text) {
        return;
    }
    try {
        PersonalKeychain::set(name, text);
    } catch (const std::exception&) {
        // The setting itself is written; the flag follows at the next change.
    }
}

// ---- Operations

void AccountDataSync::recordSettingOperation(const QString& key, const QMap<QString, PersonalValue>& fields,
                                             bool remove, PersonalSyncState& state, const QString& owner) {
    PersonalLocalOperation operation;
    // The entity is derived from the setting key, so operations for the same key meet in the same
    // record.
    operation.entity = PersonalStorage::entityID(PersonalCategory::Settings, key);
    const PersonalRecord* record =
        state.findRecord(PersonalRecord::key(PersonalCategory::Settings, operation.entity));
    // The record decides the kind and generation. A live record of generation 2 gives a set or
    // delete of generation 2, and a deleted one gives a reset of generation 3, which starts the
    // setting anew above the deletion. Without a record, both set and delete use generation 0.
    if (remove) {
        operation.kind = u"delete"_s;
        operation.generation = record ? record->generation : 0;
    } else if (record && record->deleted) {
        operation.kind = u"reset"_s;
        operation.generation = record->generation + 1;
    } else {
        operation.kind = u"set"_s;
        operation.generation = record ? record->generation : 0;
    }
    operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    operation.category = PersonalCategory::Settings;
    operation.clock = PersonalStorage::nextClock(0, owner);
    operation.deviceId = PersonalStorage::deviceID();
    if (!remove) {
        // A delete carries no fields, whatever the caller passed.
        operation.fields = fields;
    }
    // Asked before folding, since the fold works on the same state and could change the answer.
    // The record pointer must not be used after the fold either, because the records it points
    // into may have moved.
    const bool applied = state.hasApplied(operation.id);
    PersonalProjection::fold(operation, state);
    if (!applied) {
        // The operation is moved away last, after the fold has read it. Being in dirty is what
        // marks it as still to be sent.
        state.dirty.append(std::move(operation));
    }
}

namespace {

// Called before the first change to the state, so a refusal leaves the state as it was. It keeps
// one account's settings from being recorded under another after an account switch.
void requireActiveOwner(const QString& owner) {
    if (PersonalStorage::knownActiveOwner() != owner) {
        throw PersonalCrypto::Failure::account(u"settings are recorded for the active owner only"_s);
    }
}

QMap<QString, PersonalValue> settingFields(const QString& key, const QString& text, const QString& platform) {
    // The dot is part of the test, so just keys under the platform's own prefix count: with "mac",
    // "mac.commands" is marked "mac" and "language" is marked "all".
    const bool own = key.startsWith(platform + u'.');
    return {{u"type"_s, PersonalValue::string(u"setting"_s)},
            {u"key"_s, PersonalValue::string(key)},
            {u"value"_s, PersonalValue::string(text)},
            {u"platform"_s, PersonalValue::string(own ? platform : u"all"_s)}};
}

// Whether the account's record of `key` holds these fields already. Setting it again would change nothing
// here, yet its newer clock would win over another device's change not pulled yet; and writes that only
// come back to the same value (history sync follows the account's flags as the account opens) would be
// sent again at every start.
bool recordHolds(const PersonalSyncState& state, const QString& key,
                 const QMap<QString, PersonalValue>& fields) {
    const PersonalRecord* record = state.findRecord(PersonalRecord::key(
        PersonalCategory::Settings, PersonalStorage::entityID(PersonalCategory::Settings, key)));
    // A deleted record never counts as holding the value, even if its old fields are equal.
    // Setting the key again must still be recorded, as a reset.
    if (!record || record->deleted) {
        return false;
    }
    const PersonalValues held = record->values();
    // Compares the fields about to be written and ignores others the record may have. The value is
    // compared as text, so 30 and 30.0 would count as different; valueText's single spelling keeps
    // that from happening.
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        const auto value = held.constFind(it.key());
        if (value == held.cend() || !(*value == it.value())) {
            return false;
        }
    }
    return true;
}

void recordSet(const QString& key, const QString& text, const QString& platform, PersonalSyncState& state,
               const QString& owner) {
    // The fields are built once, so the comparison and the recorded operation use exactly the same
    // values.
    const QMap<QString, PersonalValue> fields = settingFields(key, text, platform);
    if (!recordHolds(state, key, fields)) {
        AccountDataSync::recordSettingOperation(key, fields, false, state, owner);
    }
}

} // namespace

void AccountDataSync::exportSettingsOperations(PersonalSyncState& state, const QString& owner,
                                               const Texts& values, const QString& platform) {
    requireActiveOwner(owner);
    // Each value is compared with its record on its own, so exporting the same profile again adds
    // operations just for the keys that differ.
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        recordSet(it.key(), it.value(), platform, state, owner);
    }
}

void AccountDataSync::recordSettingsChanges(PersonalSyncState& state, const QString& owner,
                                            const Texts& changed, const QString& platform,
                                            const QStringList& removed) {
    requireActiveOwner(owner);
    for (auto it = changed.cbegin(); it != changed.cend(); ++it) {
        recordSet(it.key(), it.value(), platform, state, owner);
    }
    // Removals come after the sets, so a key in both lists ends up deleted. They are not compared
    // with the record first: each listed key gives a delete operation, even when the account has
    // no record of it.
    for (const QString& key : removed) {
        recordSettingOperation(key, {}, true, state, owner);
    }
}

void AccountDataSync::changeRepository(const QString& owner,
                                       const std::function<void(PersonalSyncState&)>& body) {
    // Checked before the repository is opened, so a process other than the host application fails
    // without taking the lock or touching the state.
    if (!PersonalStorage::isHostApp()) {
        throw PersonalCrypto::Failure::storage(u"settings are recorded by the application"_s);
    }
    // The change is made inside withRepository, so the lock is held while the state is read,
    // changed by the body and stored. Calling mutateRepository alone would let another change of
    // the same repository come in between.
    PersonalSync::withRepository(owner, [&] { return PersonalSync::mutateRepository(owner, body); });
}
