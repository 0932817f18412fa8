#include "base/LogRedaction.h"

#include "base/Text.h"

#include <vector>

namespace {

struct RedactionRule {
    Text::Regex pattern;
    QString replacement;
    // Every match contains this text, so a text without it skips the comparatively slow regex.
    QString requiredPart;
};

// Order matters: an address holding a user name and an at-sign must become "<url>" before the e-mail rule
// sees it, and a long digit run must become "<token>" before the number rule.
const std::vector<RedactionRule>& redactionRules() {
    static const std::vector<RedactionRule> rules = [] {
        struct Row {
            QString pattern;
            QString replacement;
            QString requiredPart;
        };
        const Row table[] = {
            {QStringLiteral("[A-Za-z][A-Za-z0-9+.\\-]*://\\S+"), QStringLiteral("<url>"),
             QStringLiteral("://")},
            {QStringLiteral("[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}"), QStringLiteral("<email>"),
             QStringLiteral("@")},
            {QStringLiteral("[A-Za-z0-9_\\-]{24,}"), QStringLiteral("<token>"), QString()},
            {QStringLiteral("\\d{9,}"), QStringLiteral("<num>"), QString()},
        };
        std::vector<RedactionRule> compiled;
        for (const Row& row : table) {
            // A rule that does not compile is left out; the others still protect the log.
            if (auto regex = Text::Regex::compile(row.pattern)) {
                compiled.push_back({std::move(*regex), row.replacement, row.requiredPart});
            }
        }
        return compiled;
    }();
    return rules;
}

constexpr qsizetype maximumCharacters = 240;

} // namespace

QString redactForLog(const QString& text) {
    QString result = text;
    result.replace(u'\r', u' ').replace(u'\n', u' ');
    for (const RedactionRule& rule : redactionRules()) {
        if (!result.contains(rule.requiredPart)) {
            continue;
        }
        result = rule.pattern.replaceAllLiteral(result, rule.replacement);
    }
    // Cut after the replacements, by user-perceived characters, so no cluster is split. A text of at most
    // 240 UTF-16 units cannot hold more characters than that.
    if (result.size() <= maximumCharacters) {
        return result;
    }
    return Text::graphemePrefix(result, maximumCharacters);
}
