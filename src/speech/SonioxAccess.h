#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// Access to the recognizer: the WebSocket endpoint to open and the credential to present there. A plain
// value, copied freely.
//
// Forms: a developer key (`owner` absent, the default endpoint); a direct key issued by the backend (the
// default endpoint, optionally with a voice relay); a single-use gateway ticket (the backend's speech gateway
// socket, `gateway` true); a direct key restored from the keychain.
struct SonioxAccess {
    QString key;       // a recognizer key, or the gateway ticket
    QUrl websocketURL; // the recognizer's endpoint, or the gateway socket
    bool gateway = false;
    std::optional<QString> owner;       // the account token the access was obtained for
    bool sessionEffects = false;        // a failed renewal of this access may sign the user out
    std::optional<QUrl> relayURL;       // a voice relay offered with a direct key
    std::optional<QString> relayTicket; // present exactly when relayURL is

    bool operator==(const SonioxAccess& other) const = default;

    // An access built from a developer recognizer key ("SONIOX_API_KEY").
    static SonioxAccess developerKey(const QString& key);

    // "wss://" + the recognizer's real-time host + "/transcribe-websocket"; made once.
    static const QUrl& speechServiceDefaultURL();
};
