#include "core/CurrentOwnerKey.h"

#include "base/Text.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"

QString currentOwnerKey() {
    static const QString local = QStringLiteral("local");
    if (!AuthKeychain::string(QStringLiteral("session"))) {
        return local;
    }
    const std::optional<QString> email = Defaults::standard().textValue(QStringLiteral("email"));
    if (!email) {
        return local;
    }
    // An e-mail of blanks alone gives the empty owner, not "local": a session exists, so the data is not
    // the signed-out user's.
    return Text::lowercased(Text::trimmed(*email));
}
