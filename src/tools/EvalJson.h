#pragma once

#include <QByteArray>
#include <QVariantMap>
#include <optional>

// The evaluation tools' JSON: texts, integers, Booleans, numbers, lists and maps from QVariant, written
// through base/Json's rules (keys sorted, "/" written "\/", UTF-8 as is). None when a value has no JSON form.
namespace EvalJson {

// One line, no white space between tokens.
std::optional<QByteArray> compact(const QVariantMap& map);
// One member a line, indented by two; nested values written compactly on their member's line.
std::optional<QByteArray> pretty(const QVariantMap& map);

} // namespace EvalJson
