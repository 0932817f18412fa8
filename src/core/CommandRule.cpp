/*
 * Converts voice command rules to and from JSON, labels them for display, and compares and hashes
 * them. Lists are handled rule by rule through toJson and fromJson, where a bad member throws and
 * so stops that rule from being added. Equality and hashing cover the same four fields and treat
 * canonically equal texts as the same, which lets rules serve as keys in hashed containers.
 */
#include "core/CommandRule.h"

#include "base/Json.h"
#include "base/Text.h"
#include "core/InterfaceLanguage.h"

#include <nlohmann/json.hpp>

using namespace Qt::Literals::StringLiterals;

namespace {

// The platform's UUID text: 8-4-4-4-12 hexadecimal digits, either case, nothing around them.
std::optional<QUuid> parseUuid(const QString& text) {
    // Checked here because QUuid::fromString also takes the braced form of 38 characters, and
    // answers malformed text with a null id instead of an error.
    if (text.size() != 36) {
        return std::nullopt;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        // Indexes of the four dashes: 8 digits fill 0 to 7, then groups of 4 start at 9, 14 and
        // 19, and the last 12 digits fill 24 to 35.
        const bool dashPosition = i == 8 || i == 13 || i == 18 || i == 23;
        if (dashPosition ? c != u'-' : !hex) {
            return std::nullopt;
        }
    }
    return QUuid::fromString(text);
}

} // namespace

// The ids are new on every call, so the results of two calls never compare equal, though their
// phrases and texts do.
QList<CommandRule> CommandRule::builtInRules() {
    return {
        {QUuid::createUuid(),
         {u"开启新对话"_s, u"开新对话"_s, u"新对话"_s, u"新建对话"_s, u"开始新对话"_s, u"clear"_s,
          u"new chat"_s, u"new conversation"_s},
         u"/clear"_s,
         true},
        {QUuid::createUuid(),
         {u"回车"_s, u"发送"_s, u"确认"_s, u"enter"_s, u"send"_s, u"submit"_s},
         QString(),
         true},
    };
}

QString CommandRule::summary(const CommandRule& rule) {
    if (rule.text.isEmpty()) {
        return rule.enter ? InterfaceLanguage::localized(u"Press Return"_s, u"按回车"_s)
                          : InterfaceLanguage::localized(u"Does nothing"_s, u"什么也不做"_s);
    }
    QString format = rule.enter
                         ? InterfaceLanguage::localized(u"Type %@, then Return"_s, u"输入 %@ 再按回车"_s)
                         : InterfaceLanguage::localized(u"Type %@"_s, u"输入 %@"_s);
    // Only the format's own placeholder is filled: a "%@" inside the rule's text stays as typed.
    const qsizetype at = format.indexOf(u"%@"_s);
    // For "/clear" with Return, the English format has its placeholder at index 5, and replacing
    // those 2 characters gives "Type /clear, then Return". A translation without the placeholder
    // is returned as it is, without the rule's text.
    return at < 0 ? format : format.replace(at, 2, rule.text);
}

nlohmann::json CommandRule::toJson() const {
    Json::Value phraseList = Json::Value::array();
    for (const QString& phrase : phrases) {
        phraseList.push_back(Json::fromString(phrase));
    }
    return Json::Value{
        {"id", Json::fromString(id.toString(QUuid::WithoutBraces).toUpper())},
        {"phrases", std::move(phraseList)},
        {"text", Json::fromString(text)},
        {"enter", enter},
    };
}

// Members are checked in the order id, phrases, text, enter, so the first bad one decides the
// error. Members other than these four are ignored, and empty or repeated phrases are kept in
// their order.
CommandRule CommandRule::fromJson(const nlohmann::json& object) {
    CommandRule rule;
    const auto id = parseUuid(Json::requireString(object, "id"));
    if (!id) {
        throw Json::DecodeError("member is not a UUID: id");
    }
    rule.id = *id;
    const Json::Value& phrases = Json::require(object, "phrases");
    if (!phrases.is_array()) {
        throw Json::DecodeError("member is not a list: phrases");
    }
    for (const Json::Value& phrase : phrases) {
        if (!phrase.is_string()) {
            throw Json::DecodeError("phrase is not text");
        }
        rule.phrases.append(Json::toQString(phrase));
    }
    rule.text = Json::requireString(object, "text");
    rule.enter = Json::requireBool(object, "enter");
    return rule;
}

std::optional<QByteArray> CommandRule::encodeList(const QList<CommandRule>& rules) {
    Json::Value list = Json::Value::array();
    for (const CommandRule& rule : rules) {
        list.push_back(rule.toJson());
    }
    return Json::encode(list);
}

std::optional<QList<CommandRule>> CommandRule::decodeList(const QByteArray& data) {
    QList<CommandRule> rules;
    // Rules collect here as the elements are visited; when the walk reports failure, those already
    // decoded are dropped with the list, so no caller gets a partial result.
    if (!Json::forEachArrayElement(data,
                                   [&](const Json::Value& object) { rules.append(fromJson(object)); })) {
        return std::nullopt;
    }
    return rules;
}

bool operator==(const CommandRule& a, const CommandRule& b) {
    // The cheap fields are compared before any text, and the equal phrase counts checked here keep
    // the index into b.phrases in range below.
    if (a.id != b.id || a.enter != b.enter || a.phrases.size() != b.phrases.size() ||
        !Text::canonicallyEqual(a.text, b.text)) {
        return false;
    }
    for (qsizetype i = 0; i < a.phrases.size(); ++i) {
        if (!Text::canonicallyEqual(a.phrases.at(i), b.phrases.at(i))) {
            return false;
        }
    }
    return true;
}

size_t qHash(const CommandRule& rule, size_t seed) {
    // The composed forms, so that canonically equal rules hash alike.
    QStringList phrases;
    // An "é" stored as one code point and one stored as "e" plus a combining accent both become
    // the single code point, and so give the same hash.
    for (const QString& phrase : rule.phrases) {
        phrases.append(Text::nfc(phrase));
    }
    // A field added to operator== may be left out here at the cost of more collisions, but a field
    // hashed here and not compared there would give equal rules different hashes.
    return qHashMulti(seed, rule.id, phrases, Text::nfc(rule.text), rule.enter);
}
