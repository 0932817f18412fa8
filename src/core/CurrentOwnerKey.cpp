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

std::optional<QString> knownOwnerKey() {
    QString owner = currentOwnerKey();
    if (owner != QStringLiteral("local")) {
        return owner; // a session was read
    }
    if (AuthKeychain::sessionInMemory()) {
        if (AuthKeychain::sessionUnavailable()) {
            return std::nullopt;
        }
        return owner;
    }
    // Read afresh in processes that do not keep the session: missing, or no answer?
    const Keychain::Query item = AuthKeychain::query(QStringLiteral("session"));
    const Keychain::Status status = Keychain::current().readWithoutPrompt(item.service, item.account).status;
    if (status == Keychain::Status::Unavailable || status == Keychain::Status::Failure) {
        return std::nullopt;
    }
    return owner;
}
