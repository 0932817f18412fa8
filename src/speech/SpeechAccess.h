#pragma once

#include "base/HookList.h"
#include "speech/SpeechAccessPreparation.h"

#include <QCoro/QCoroFwd>
#include <QString>
#include <QUrl>
#include <optional>
#include <stop_token>

class QJsonObject;
class QJsonValue;

// Recognizer access from the backend: POST "v1/soniox-key", the strict reading of its answer, the keychain
// item "speech_access" that keeps a direct key across restarts, and the two entry points over the shared
// SpeechAccessPreparation. Failures come in three kinds callers tell apart: CancellationError (the account
// token changed or the caller cancelled), HttpTransferError::BadServerResponse (an answer that breaks the
// rules), and the backend client's own errors (transfer errors, Backend::Failure) passed through unchanged.
namespace SpeechAccess {

// The account token speech access belongs to: the session token, else the invite token, else "". Read
// afresh on every call.
QString speechAccountToken();

// Whether `owner` is the current account token.
bool isCurrentSpeechOwner(const QString& owner);

// An access now, for `owner` (the current account token when absent). Shares the flight of concurrent
// callers; a direct access with less than 900 s left starts a background warm-up. The result's owner and
// sessionEffects are the ones asked for.
QCoro::Task<SonioxAccess> speechAccess(std::optional<QString> owner, bool sessionEffects,
                                       std::stop_token cancel = {});

// Makes sure an access is ready soon; when the ready access offers a voice relay, runs relayPreconnect()
// with its URL and ticket. Never fails.
QCoro::Task<void> prepareSpeechAccess(bool sessionEffects);

// Run with a relay URL and ticket when a warm-up found a direct access with a relay (the relay
// pre-connection registers here).
HookList<QUrl, QString>& relayPreconnect();

// One POST "v1/soniox-key" for `accountToken` and the reading of its answer. Cancelling `cancel` cancels the
// request.
QCoro::Task<SpeechAccessPreparation::Outcome>
requestSpeechSession(QString accountToken, bool prewarm, bool sessionEffects, std::stop_token cancel = {});

// The rules for an answer of "v1/soniox-key" (given the request's prewarm flag), as requestSpeechSession
// applies them. Throws HttpTransferError::BadServerResponse.
SpeechAccessPreparation::Outcome parseSpeechAnswer(const QJsonObject& answer, const QString& accountToken,
                                                   bool prewarm, bool sessionEffects);

// The expiry "expires_at": absent gives now + 3,000 s; otherwise an ISO 8601 time with a zone that lies
// after now. Returns milliseconds since 1970; throws HttpTransferError::BadServerResponse.
qint64 parseSpeechExpiry(const std::optional<QJsonValue>& value, qint64 nowMs);

// The gateway socket rule: "wss", the backend's host, no port, user, query or fragment, and the path
// "/v1/speech/socket/" followed by a UUID.
bool isGatewaySocketURL(const QUrl& url);
// The voice relay rule: "wss", a host that is the product's web domain or ends with "." and it (compared
// lower-case), no user, query or fragment, and a path under "/v1/voice/".
bool isVoiceRelayURL(const QUrl& url);

// The keychain item "speech_access": the direct key of one account token (stored as the SHA-256 hex of the
// token) with its expiry. None of them fails towards the caller.
std::optional<std::pair<SonioxAccess, SpeechExpiry>> loadSpeechAccess(const QString& owner);
void saveSpeechAccess(const QString& owner, const SonioxAccess& access, const SpeechExpiry& expiry);
void clearSpeechAccess();

} // namespace SpeechAccess
