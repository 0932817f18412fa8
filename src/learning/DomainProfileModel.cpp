/*
 * Converts a learned profile (domains with shares, terms, a count and an update time) between its
 * in-memory form and several JSON forms, and keeps the local state it grows from. Sentence pairs
 * collect in a bounded buffer with a pending counter, and a profile arriving by sync is merged in
 * by comparing update times. Reading is deliberately uneven: the profile on its own and inside the
 * stored state must match strictly, while synced text tolerates some missing or odd fields.
 * Failures come back as an empty optional, except when decoding the stored state, which throws.
 * Timestamps stay as text and are turned into milliseconds for comparison.
 */
#include "learning/DomainProfileModel.h"

#include "base/Json.h"
#include "base/Text.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimeZone>
#include <algorithm>
#include <nlohmann/json.hpp>

using namespace Qt::Literals::StringLiterals;

namespace {

// Reads one domain, giving none unless it has a string name and a share that converts to a 64-bit
// integer. The share is not checked against a range. What a failure means is up to the caller: the
// strict reader rejects the whole profile, the synced reader skips the entry.
std::optional<ProfileDomain> domainFromJson(const Json::Value& element) {
    if (!element.is_object()) {
        return std::nullopt;
    }
    const auto name = element.find("name");
    const auto share = element.find("share");
    if (name == element.end() || !name->is_string() || share == element.end()) {
        return std::nullopt;
    }
    const std::optional<qint64> value = Json::toInt64(*share);
    if (!value) {
        return std::nullopt;
    }
    return ProfileDomain{Json::toQString(*name), *value};
}

Json::Value domainsJson(const QList<ProfileDomain>& domains) {
    Json::Value array = Json::Value::array();
    for (const ProfileDomain& domain : domains) {
        array.push_back({{"name", Json::fromString(domain.name)}, {"share", domain.share}});
    }
    return array;
}

Json::Value termsJson(const QStringList& terms) {
    Json::Value array = Json::Value::array();
    for (const QString& term : terms) {
        array.push_back(Json::fromString(term));
    }
    return array;
}

// Writes the five keys that the strict reader below demands. Keep the two in step: a key made
// mandatory there makes stored states written without it fail to decode.
Json::Value profileJson(const ProfileResult& profile) {
    return {{"v", profile.v},
            {"domains", domainsJson(profile.domains)},
            {"terms", termsJson(profile.terms)},
            {"learned", profile.learned},
            {"updated", Json::fromString(profile.updated)}};
}

// Strict: every key, the right types, integers in range.
std::optional<ProfileResult> profileFromJson(const Json::Value& json) {
    if (!json.is_object()) {
        return std::nullopt;
    }
    // Gives a pointer into `json`, valid as long as that value lives, or null for a missing key. A
    // key holding JSON null still gives a non-null pointer, so the type checks and conversions
    // have to reject it.
    const auto member = [&](const char* key) -> const Json::Value* {
        const auto found = json.find(key);
        return found == json.end() ? nullptr : &*found;
    };
    const Json::Value* v = member("v");
    const Json::Value* domains = member("domains");
    const Json::Value* terms = member("terms");
    const Json::Value* learned = member("learned");
    const Json::Value* updated = member("updated");
    if (!v || !domains || !terms || !learned || !updated || !domains->is_array() || !terms->is_array() ||
        !updated->is_string()) {
        return std::nullopt;
    }
    ProfileResult profile;
    const std::optional<qint64> version = Json::toInt64(*v);
    const std::optional<qint64> count = Json::toInt64(*learned);
    if (!version || !count) {
        return std::nullopt;
    }
    profile.v = *version;
    profile.learned = *count;
    profile.updated = Json::toQString(*updated);
    // One bad domain, or one bad term below, rejects the profile as a whole, so a partly read
    // profile is never returned.
    for (const Json::Value& element : *domains) {
        std::optional<ProfileDomain> domain = domainFromJson(element);
        if (!domain) {
            return std::nullopt;
        }
        profile.domains.append(std::move(*domain));
    }
    for (const Json::Value& term : *terms) {
        if (!term.is_string()) {
            return std::nullopt;
        }
        profile.terms.append(Json::toQString(term));
    }
    return profile;
}

} // namespace

// ---- ProfileResult

std::optional<ProfileResult> ProfileResult::fromJson(const QByteArray& json) {
    // Text that does not parse and JSON of the wrong shape both give none; the caller cannot tell
    // them apart.
    const std::optional<Json::Value> parsed = Json::parse(json);
    return parsed ? profileFromJson(*parsed) : std::nullopt;
}

// The profile as request context, without version, count or time. Either list is enough to send
// it, and the other then goes as an empty array; with both empty there is no value at all.
std::optional<QJsonObject> ProfileResult::requestValue(const std::optional<ProfileResult>& profile) {
    if (!profile || (profile->domains.isEmpty() && profile->terms.isEmpty())) {
        return std::nullopt;
    }
    QJsonArray domains;
    for (const ProfileDomain& domain : profile->domains) {
        domains.append(QJsonObject{{u"name"_s, domain.name}, {u"share"_s, domain.share}});
    }
    return QJsonObject{{u"domains"_s, domains}, {u"terms"_s, QJsonArray::fromStringList(profile->terms)}};
}

QList<ProfileDomain> ProfileResult::visibleDomains(const std::optional<ProfileResult>& profile) {
    if (!profile) {
        return {};
    }
    QList<ProfileDomain> visible;
    for (const ProfileDomain& domain : profile->domains) {
        // Strictly above 4: a share of 5 is shown, a share of 4 is not.
        if (domain.share > 4) {
            visible.append(domain);
        }
    }
    // Stable, so equal shares keep their stored order: A 10, B 30, C 10 becomes B, A, C.
    std::stable_sort(visible.begin(), visible.end(),
                     [](const ProfileDomain& a, const ProfileDomain& b) { return a.share > b.share; });
    return visible;
}

// ---- SyncedProfile

std::optional<SyncedProfile> SyncedProfile::parse(const QString& text) {
    const std::optional<Json::Value> json = Json::parse(text.toUtf8());
    if (!json || !json->is_object()) {
        return std::nullopt;
    }
    const auto updated = json->find("updated");
    // The time is mandatory and must parse, because merging decides by it which side is newer.
    if (updated == json->end() || !updated->is_string() || !ProfileTime::parseMs(Json::toQString(*updated))) {
        return std::nullopt;
    }
    const QString time = Json::toQString(*updated);
    const auto cleared = json->find("cleared");
    // Checked before the domains, since a cleared marker carries none. Only the boolean true
    // counts; false or a number falls through and the text is read as a profile.
    if (cleared != json->end() && cleared->is_boolean() && cleared->get<bool>()) {
        return SyncedProfile::cleared(time);
    }
    const auto domains = json->find("domains");
    if (domains == json->end() || !domains->is_array()) {
        return std::nullopt;
    }
    ProfileResult profile;
    for (const Json::Value& element : *domains) {
        // An entry that is not an object rejects the whole text, but an object with a bad name or
        // share is merely skipped. With A holding share 10 and B holding no share, the result has
        // A alone; a bare number in the list gives none.
        if (!element.is_object()) {
            return std::nullopt;
        }
        if (std::optional<ProfileDomain> domain = domainFromJson(element)) {
            profile.domains.append(std::move(*domain));
        }
    }
    const auto v = json->find("v");
    // A missing or unconvertible version becomes 1, and a learned count 0, instead of failing the
    // read.
    profile.v = v != json->end() ? Json::toInt64(*v).value_or(1) : 1;
    const auto learned = json->find("learned");
    profile.learned = learned != json->end() ? Json::toInt64(*learned).value_or(0) : 0;
    const auto terms = json->find("terms");
    // Terms are taken all or not at all: a single non-string leaves the list empty while the
    // profile is still accepted.
    if (terms != json->end() && terms->is_array() &&
        std::all_of(terms->begin(), terms->end(), [](const Json::Value& term) { return term.is_string(); })) {
        for (const Json::Value& term : *terms) {
            profile.terms.append(Json::toQString(term));
        }
    }
    profile.updated = time;
    return SyncedProfile{profile, {}};
}

QString SyncedProfile::json() const {
    Json::Value value;
    if (profile) {
        value = profileJson(*profile);
    } else {
        value = {{"cleared", true}, {"updated", Json::fromString(clearedAt)}};
    }
    const std::optional<QByteArray> bytes = Json::encode(value);
    // The fallback object has no "updated", so `parse` turns it down and it cannot pass for a
    // profile or a clear.
    return bytes ? QString::fromUtf8(*bytes) : u"{}"_s;
}

// ---- ProfileState

void ProfileState::append(const QString& raw, const QString& clean) {
    // Both texts must hold something after trimming, otherwise neither the buffer nor the counter
    // changes. Trimming comes before the cut, so outer white space does not use up `textLimit`.
    const QString trimmedRaw = Text::trimmed(raw);
    const QString trimmedClean = Text::trimmed(clean);
    if (trimmedRaw.isEmpty() || trimmedClean.isEmpty()) {
        return;
    }
    buffer.append(ProfileSentence{Text::graphemePrefix(trimmedRaw, textLimit),
                                  Text::graphemePrefix(trimmedClean, textLimit)});
    // Drops the oldest pairs from the front. The surplus is computed, not assumed to be one,
    // because `decode` accepts a buffer of any length.
    if (buffer.size() > bufferLimit) {
        buffer.remove(0, buffer.size() - bufferLimit);
    }
    // Counts additions, not buffered pairs, so it goes on rising after old pairs are dropped. It
    // stops at the maximum because signed overflow is undefined.
    pending = pending == std::numeric_limits<qint64>::max() ? pending : pending + 1;
}

ProfileMergeOutcome ProfileState::mergeSynced(const std::optional<SyncedProfile>& remote) {
    std::optional<qint64> local;
    // The stamp takes precedence over the profile's own time. After a clear it is the only time
    // left, and it keeps an older remote profile from coming back.
    if (stamp) {
        local = ProfileTime::parseMs(*stamp);
    } else if (profile) {
        local = ProfileTime::parseMs(profile->updated);
    }
    if (!remote) {
        return profile ? ProfileMergeOutcome::pushLocal : ProfileMergeOutcome::none;
    }
    const std::optional<qint64> remoteTime = ProfileTime::parseMs(remote->updated());
    if (!remoteTime) {
        return ProfileMergeOutcome::none;
    }
    // A tie changes nothing, and a newer local side asks to be pushed. With local at 2000 ms,
    // remote 1500 gives `pushLocal`, 2000 gives `none` and 2500 is applied. `pushLocal` can also
    // come from a state with no profile, when a clear left only its stamp.
    if (local && *remoteTime <= *local) {
        return *remoteTime < *local ? ProfileMergeOutcome::pushLocal : ProfileMergeOutcome::none;
    }
    // A remote profile replaces only the profile and stamp; buffer, pending count and last attempt
    // survive. A remote clear resets all of them, so the stamp has to be set after the reset or it
    // would be wiped too.
    if (remote->profile) {
        profile = remote->profile;
        stamp = remote->profile->updated;
    } else {
        *this = ProfileState{};
        stamp = remote->clearedAt;
    }
    return ProfileMergeOutcome::applied;
}

// Optional members are left out when unset, and `decode` reads a missing key as unset. The last
// attempt is converted from milliseconds to reference seconds here and back again there.
QByteArray ProfileState::encoded() const {
    Json::Value sentences = Json::Value::array();
    for (const ProfileSentence& sentence : buffer) {
        sentences.push_back(
            {{"raw", Json::fromString(sentence.raw)}, {"clean", Json::fromString(sentence.clean)}});
    }
    Json::Value json = {{"buffer", std::move(sentences)}, {"pending", pending}};
    if (lastAttemptMs) {
        json["lastAttempt"] = Json::referenceSecondsFromMs(*lastAttemptMs);
    }
    if (profile) {
        json["profile"] = profileJson(*profile);
    }
    if (stamp) {
        json["stamp"] = Json::fromString(*stamp);
    }
    return Json::encodeOrThrow(json);
}

// Throws `Json::DecodeError` on a state it cannot accept. Buffer and pending count are mandatory;
// last attempt and profile may be missing or null.
ProfileState ProfileState::decode(const QByteArray& bytes) {
    const Json::Value json = Json::parseOrThrow(bytes);
    if (!json.is_object()) {
        throw Json::DecodeError("expected an object", Json::DecodeError::Kind::TypeMismatch);
    }
    ProfileState state;
    const Json::Value& sentences = Json::require(json, "buffer");
    if (!sentences.is_array()) {
        throw Json::DecodeError("\"buffer\" is not an array", Json::DecodeError::Kind::TypeMismatch);
    }
    for (const Json::Value& sentence : sentences) {
        if (!sentence.is_object()) {
            throw Json::DecodeError("a sentence is not an object", Json::DecodeError::Kind::TypeMismatch);
        }
        state.buffer.append(
            ProfileSentence{Json::requireString(sentence, "raw"), Json::requireString(sentence, "clean")});
    }
    state.pending = Json::requireInt64(json, "pending");
    const auto attempt = json.find("lastAttempt");
    if (attempt != json.end() && !attempt->is_null()) {
        const std::optional<double> seconds = Json::toDouble(*attempt);
        if (!seconds) {
            throw Json::DecodeError("\"lastAttempt\" is not a date", Json::DecodeError::Kind::TypeMismatch);
        }
        // Only the conversion is guarded: a number out of range costs just this field, while a
        // value that is not a number has already failed the decode above.
        try {
            state.lastAttemptMs = Json::msFromReferenceSeconds(*seconds);
        } catch (const Json::DecodeError&) {
            state.lastAttemptMs.reset(); // out of range: no attempt known
        }
    }
    const auto profile = json.find("profile");
    if (profile != json.end() && !profile->is_null()) {
        state.profile = profileFromJson(*profile);
        // A profile that is present but malformed fails the whole decode, so it is not mistaken
        // for a state that never had one.
        if (!state.profile) {
            throw Json::DecodeError("\"profile\" does not decode");
        }
    }
    state.stamp = Json::optionalString(json, "stamp");
    return state;
}

// ---- Request body, labels, time

QJsonObject profileRequestBody(const QList<ProfileSentence>& sentences, const QStringList& terms) {
    QJsonArray list;
    for (const ProfileSentence& sentence : sentences) {
        list.append(QJsonObject{{u"raw"_s, sentence.raw}, {u"clean"_s, sentence.clean}});
    }
    return QJsonObject{{u"sentences"_s, list}, {u"terms"_s, QJsonArray::fromStringList(terms)}};
}

// Looks up the English label by the exact stored name; the keys are data, so altering one breaks
// the match for profiles that carry it. An unknown name gives none and leaves the fallback to the
// caller.
std::optional<QString> domainLabel(const QString& name) {
    static const QHash<QString, QString> labels = {
        {u"软件开发"_s, u"Software Development"_s},
        {u"AI 与机器学习"_s, u"AI & Machine Learning"_s},
        {u"数据分析"_s, u"Data Analysis"_s},
        {u"IT 运维与网络安全"_s, u"IT Ops & Security"_s},
        {u"硬件与电子"_s, u"Hardware & Electronics"_s},
        {u"产品设计"_s, u"Product Design"_s},
        {u"视觉与交互设计"_s, u"Visual & UX Design"_s},
        {u"市场营销"_s, u"Marketing"_s},
        {u"销售与客户"_s, u"Sales & Customers"_s},
        {u"电商零售"_s, u"E-commerce & Retail"_s},
        {u"管理与协作"_s, u"Management & Collaboration"_s},
        {u"人力与招聘"_s, u"HR & Recruiting"_s},
        {u"财务会计"_s, u"Finance & Accounting"_s},
        {u"投资理财"_s, u"Investing"_s},
        {u"金融银行"_s, u"Banking & Finance"_s},
        {u"法律合规"_s, u"Legal & Compliance"_s},
        {u"医疗健康"_s, u"Healthcare"_s},
        {u"生物与制药"_s, u"Biotech & Pharma"_s},
        {u"教育培训"_s, u"Education & Training"_s},
        {u"学术研究"_s, u"Academic Research"_s},
        {u"内容创作与媒体"_s, u"Content & Media"_s},
        {u"游戏与娱乐"_s, u"Games & Entertainment"_s},
        {u"房地产与建筑"_s, u"Real Estate & Construction"_s},
        {u"制造与工业"_s, u"Manufacturing & Industry"_s},
        {u"物流与供应链"_s, u"Logistics & Supply Chain"_s},
        {u"能源与环保"_s, u"Energy & Environment"_s},
        {u"政府与公共事务"_s, u"Government & Public Affairs"_s},
        {u"餐饮与旅游"_s, u"Food & Travel"_s},
        {u"体育与健身"_s, u"Sports & Fitness"_s},
        {u"艺术与音乐"_s, u"Arts & Music"_s},
        {u"家庭与育儿"_s, u"Family & Parenting"_s},
        {u"日常生活"_s, u"Daily Life"_s},
    };
    const auto found = labels.constFind(name);
    return found == labels.constEnd() ? std::nullopt : std::optional<QString>(*found);
}

namespace ProfileTime {

// The Z in the pattern is literal text, so the time has to be built in UTC for it to be true. Zero
// gives 1970-01-01T00:00:00.000Z, a form `parseMs` accepts.
QString format(qint64 msSince1970) {
    return QDateTime::fromMSecsSinceEpoch(msSince1970, QTimeZone::utc())
        .toString(u"yyyy-MM-ddTHH:mm:ss.zzzZ"_s);
}

std::optional<qint64> parseMs(const QString& text) {
    // Date, time and zone, with or without fractional seconds.
    static const QRegularExpression form(
        u"^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?(Z|[+-]\\d{2}:\\d{2})$"_s);
    // Qt's ISO parser alone is more lenient: it takes text without a zone as local time, which
    // would make the result depend on the device.
    if (!form.match(text).hasMatch()) {
        return std::nullopt;
    }
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    // The pattern checks only the shape; a date such as February 30 matches it and is refused
    // here.
    if (!time.isValid()) {
        return std::nullopt;
    }
    // The offset is accounted for, so 1970-01-01T01:00:00+01:00 gives 0, the same as midnight with
    // Z. Results are whole milliseconds, so times that differ by less can compare as equal.
    return time.toMSecsSinceEpoch();
}

} // namespace ProfileTime
