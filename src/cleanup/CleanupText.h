#pragma once

#include <QString>
#include <QStringList>

// Small text helpers the clean-up rules share.
namespace CleanupText {

// The text split into user-perceived characters (extended grapheme clusters), in order.
QStringList graphemes(const QString& text);

} // namespace CleanupText
