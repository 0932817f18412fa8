#include "personal/PersonalOrder.h"

#include "base/Text.h"
#include "personal/PersonalModel.h"

namespace PersonalOrder {

namespace {
// Below U+0300 every character is its own NFC form and no surrogates occur, so such texts compare by code
// units without normalising; ids and field names always take this path.
bool isPlain(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x300) {
            return false;
        }
    }
    return true;
}
} // namespace

int compareText(const QString& a, const QString& b) {
    if (isPlain(a) && isPlain(b)) {
        return QStringView(a).compare(QStringView(b));
    }
    return Text::compareScalars(a, b);
}

bool textEqual(const QString& a, const QString& b) {
    if (a == b) {
        return true;
    }
    if (isPlain(a) && isPlain(b)) {
        return false;
    }
    return Text::canonicallyEqual(a, b);
}

QString identityKey(const QString& text) {
    return isPlain(text) ? text : Text::nfc(text);
}

bool precedes(const PersonalLocalOperation& a, const PersonalLocalOperation& b) {
    if (a.clock != b.clock) {
        return a.clock < b.clock;
    }
    return compareText(a.id, b.id) < 0;
}

} // namespace PersonalOrder
