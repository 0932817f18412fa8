#pragma once

#include <QString>

struct PersonalLocalOperation;

// The orders and equalities of the personal store. Texts are equal when canonically equivalent and are
// ordered by their Unicode scalar values after canonical composition (NFC), a proper prefix first; for the
// lower-case UUID texts that writers use as ids this is plain byte order.
namespace PersonalOrder {

int compareText(const QString& a, const QString& b); // negative, zero or positive
inline bool textLess(const QString& a, const QString& b) {
    return compareText(a, b) < 0;
}
bool textEqual(const QString& a, const QString& b);
// The NFC form, under which canonically equivalent texts meet as keys of sets and maps.
QString identityKey(const QString& text);

// Operation order: clock ascending, then id ascending in text order.
bool precedes(const PersonalLocalOperation& a, const PersonalLocalOperation& b);

} // namespace PersonalOrder
