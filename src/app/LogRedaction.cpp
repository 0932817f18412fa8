#include "app/LogRedaction.h"

#include "base/Text.h"

#include <utility>
#include <vector>

namespace {

struct RedactionRule {
    Text::Regex pattern;
    QString replacement;
};

// Order matters: an address holding a user name and an at-sign must become "<url>" before the e-mail rule
// sees it, and a long digit run must become "<token>" before the number rule.
const std::vector<RedactionRule>& redactionRules() {
    static const std::vector<RedactionRule> rules = [] {
        const std::pair<QString, QString> table[] = {
            {QStringLiteral("[A-Za-z][A-Za-z0-9+.\\-]*://\\S+"), QStringLiteral("<url>")},
            {QStringLiteral("[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}"),
             QStringLiteral("<email>")},
            {QStringLiteral("[A-Za-z0-9_\\-]{24,}"), QStringLiteral("<token>")},
            {QStringLiteral("\\d{9,}"), QStringLiteral("<num>")},
        };
        std::vector<RedactionRule> compiled;
        for (const auto& [pattern, replacement] : table) {
            // A rule that does not compile is left out; the others still protect the log.
            if (auto regex = Text::Regex::compile(pattern)) {
                compiled.push_back({std::move(*regex), replacement});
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
        result = rule.pattern.replaceAllLiteral(result, rule.replacement);
    }
    // Cut after the replacements, by user-perceived characters, so no cluster is split.
    return Text::graphemePrefix(result, maximumCharacters);
}
