/*
 * Obtains recognizer access for the current account and decides which server answers to accept. A
 * caller's request goes through the shared SpeechAccessPreparation, which calls back into
 * requestSpeechSession when it has nothing ready; the answer is then read as a gateway ticket, a
 * finished gateway warm-up or a direct key with an expiry. The account token is compared again
 * after each wait, since the user may have changed meanwhile. Direct keys are also kept in the
 * keychain, bound to a digest of their owner.
 */
#include "speech/SpeechAccess.h"

#include "BuildInfo.h"
#include "backend/Backend.h"
#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/ServiceAddress.h"
#include "base/Text.h"
#include "core/AuthKeychain.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUuid>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

// A direct access to the default address without owner or relay. loadSpeechAccess starts from it
// and fills in the owner itself.
SonioxAccess SonioxAccess::developerKey(const QString& key) {
    return SonioxAccess{key,         speechServiceDefaultURL(), false, std::nullopt, false, std::nullopt,
                        std::nullopt};
}

const QUrl& SonioxAccess::speechServiceDefaultURL() {
    // Worked out at the first call and kept, so a later change of the environment has no effect on
    // this process.
    static const QUrl url = [] {
        // A run's environment may point it at another recognizer, over wss or plain ws to this machine only.
        if (std::optional<QUrl> chosen =
                ServiceAddress::fromEnvironment("VELMORA_RECOGNIZER_URL", u"wss"_s, u"ws"_s)) {
            return *chosen;
        }
        QUrl made(u"wss://"_s + QString::fromUtf8(BuildInfo::recognizerHost) + u"/transcribe-websocket"_s,
                  QUrl::StrictMode);
        Q_ASSERT(made.isValid());
        return made;
    }();
    return url;
}

namespace SpeechAccess {

namespace {

const QString accessItem = u"speech_access"_s;
constexpr qint64 defaultLifetimeMs = 3'000'000;

[[noreturn]] void badServerResponse(const QString& why) {
    throw HttpTransferError(HttpTransferError::BadServerResponse, why);
}

bool hasNoExtras(const QUrl& url) {
    return url.userName().isEmpty() && url.password().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

// Gives nothing for a value that is not a text, does not parse strictly, or lacks a scheme or
// host. The callers decide what that means: a gateway answer is rejected, a relay is merely left
// out.
std::optional<QUrl> urlOf(const QJsonValue& value) {
    if (!value.isString()) {
        return std::nullopt;
    }
    const QUrl url(value.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

// Checks the shape only; parseSpeechExpiry relies on it for fixed digit positions and then checks
// the calendar. One to nine fraction digits are allowed, and the zone is required.
const Text::Regex& expiryPattern() {
    static const Text::Regex pattern = *Text::Regex::compile(
        u"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]{1,9})?(?:Z|[+-](?:[01][0-9]|2[0-3]):[0-5][0-9])$"_s);
    return pattern;
}

const Text::Regex& uuidPattern() {
    static const Text::Regex pattern = *Text::Regex::compile(
        u"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"_s);
    return pattern;
}

// The token is captured, but the comparison is made at each call, so the check turns false once
// the account changes.
std::function<bool()> currentCheck(const QString& token) {
    return [token] {
        return isCurrentSpeechOwner(token);
    };
}

// Binds the account and sessionEffects and leaves the warm-up flag and the stop token to the
// preparation, which picks them for each flight.
SpeechAccessPreparation::Fetch fetcher(const QString& token, bool sessionEffects) {
    return [token, sessionEffects](bool prewarm, std::stop_token cancel) {
        return requestSpeechSession(token, prewarm, sessionEffects, std::move(cancel));
    };
}

// Reads a number at a fixed position. The pattern has already ensured digits there; other text
// would silently read as 0.
int digits(const QString& text, qsizetype from, qsizetype count) {
    return QStringView(text).mid(from, count).toInt();
}

} // namespace

// An empty stored session counts as none and falls through to the invite token.
QString speechAccountToken() {
    if (std::optional<QString> session = AuthKeychain::string(u"session"_s); session && !session->isEmpty()) {
        return *session;
    }
    return Backend::inviteToken().value_or(QString());
}

bool isCurrentSpeechOwner(const QString& owner) {
    return owner == speechAccountToken();
}

HookList<QUrl, QString>& relayPreconnect() {
    static HookList<QUrl, QString> hooks;
    return hooks;
}

// The path is compared in its encoded form, so an escaped character cannot pass for a literal one.
// The prefix has 18 characters and a UUID 36, so an accepted path has exactly 54. A port is
// refused even when it is the usual one.
bool isGatewaySocketURL(const QUrl& url) {
    static const QString prefix = u"/v1/speech/socket/"_s;
    const QString path = url.path(QUrl::FullyEncoded);
    return url.isValid() && url.scheme() == u"wss"_s && url.host() == Backend::baseURL().host() &&
           url.port() == -1 && hasNoExtras(url) && path.startsWith(prefix) &&
           path.size() == prefix.size() + 36 && uuidPattern().matchesWhole(path.mid(prefix.size()));
}

bool isVoiceRelayURL(const QUrl& url) {
    const QString host = url.host().toLower();
    const QString domain = QString::fromUtf8(BuildInfo::webDomain).toLower();
    return url.isValid() && url.scheme() == u"wss"_s && !domain.isEmpty() &&
           (host == domain || host.endsWith(u'.' + domain)) && hasNoExtras(url) &&
           url.path(QUrl::FullyEncoded).startsWith(u"/v1/voice/"_s);
}

// Turns the local time into UTC by taking the zone offset away. For "2030-01-02T03:04:05.5+02:00"
// the clock part is read as UTC, 500 ms are added and 120 minutes removed, which gives
// 01:04:05.500 UTC.
qint64 parseSpeechExpiry(const std::optional<QJsonValue>& value, qint64 nowMs) {
    if (!value) {
        return nowMs + defaultLifetimeMs;
    }
    if (!value->isString()) {
        badServerResponse(u"expires_at is not a text"_s);
    }
    const QString text = value->toString();
    if (!expiryPattern().containsMatch(text)) {
        badServerResponse(u"expires_at is malformed"_s);
    }
    // The calendar must exist: no 30 February, no hour 24, no second 60.
    const QDate date(digits(text, 0, 4), digits(text, 5, 2), digits(text, 8, 2));
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59) {
        badServerResponse(u"expires_at is no calendar time"_s);
    }
    qint64 ms = QDateTime(date, QTime(hour, minute, second), Qt::UTC).toMSecsSinceEpoch();
    // Index 19 is the character just after the seconds: a point, "Z" or a sign.
    qsizetype at = 19;
    if (text[at] == u'.') {
        qsizetype end = at + 1;
        while (end < text.size() && text[end].isDigit()) {
            ++end;
        }
        // Padding and cutting to three digits gives milliseconds: "5" becomes "500", and "1234"
        // becomes "123", truncated.
        const QString fraction = QString(text.mid(at + 1, end - at - 1) + u"00"_s).left(3);
        ms += fraction.toInt();
        at = end;
    }
    if (text[at] != u'Z') {
        const int sign = text[at] == u'-' ? -1 : 1;
        const qint64 offsetMinutes = digits(text, at + 1, 2) * 60 + digits(text, at + 4, 2);
        ms -= sign * offsetMinutes * 60'000;
    }
    // An expiry equal to now already counts as passed.
    if (ms <= nowMs) {
        badServerResponse(u"expires_at has passed"_s);
    }
    return ms;
}

// Sorts an answer into one of three outcomes and throws for any mix of them, so that fields of one
// transport are not used under the rules of another.
SpeechAccessPreparation::Outcome parseSpeechAnswer(const QJsonObject& answer, const QString& accountToken,
                                                   bool prewarm, bool sessionEffects) {
    using Outcome = SpeechAccessPreparation::Outcome;
    const bool gatewayTransport = answer.value(u"transport"_s) == QJsonValue(u"gateway_v1"_s);
    // A finished warm-up must carry no credentials. If a key or a socket address is present, the
    // answer goes on to the checks below and is rejected there.
    if (prewarm && gatewayTransport && answer.value(u"prewarm"_s) == QJsonValue(true) &&
        !answer.contains(u"api_key"_s) && !answer.contains(u"websocket_url"_s)) {
        return Outcome::gatewayPrepared();
    }
    const QJsonValue key = answer.value(u"api_key"_s);
    if (!key.isString() || key.toString().isEmpty()) {
        badServerResponse(u"no api_key"_s);
    }
    SonioxAccess access;
    access.key = key.toString();
    access.owner = accountToken;
    access.sessionEffects = sessionEffects;
    if (gatewayTransport) {
        if (prewarm) {
            badServerResponse(u"a ticket for a warm-up"_s);
        }
        const std::optional<QUrl> url = urlOf(answer.value(u"websocket_url"_s));
        if (!url || !isGatewaySocketURL(*url)) {
            badServerResponse(u"gateway socket outside the rule"_s);
        }
        access.websocketURL = *url;
        access.gateway = true;
        return Outcome::gatewayTicket(std::move(access));
    }
    // Also catches a transport with an unknown name, which would otherwise be read as a direct
    // key.
    if (answer.contains(u"transport"_s) || answer.contains(u"websocket_url"_s)) {
        badServerResponse(u"a direct answer with a transport"_s);
    }
    access.websocketURL = SonioxAccess::speechServiceDefaultURL();
    const QJsonValue ticket = answer.value(u"voice_ticket"_s);
    // Relay address and ticket are set together or not at all. A relay that fails its rule does
    // not spoil the answer; the key still works without it.
    if (const std::optional<QUrl> relay = urlOf(answer.value(u"voice_relay_url"_s));
        relay && ticket.isString() && !ticket.toString().isEmpty() && isVoiceRelayURL(*relay)) {
        access.relayURL = *relay;
        access.relayTicket = ticket.toString();
    }
    // Absent and null differ: an absent expiry gets the default lifetime, while a null one is
    // present, is not a text and is rejected.
    const std::optional<QJsonValue> expires =
        answer.contains(u"expires_at"_s) ? std::optional(answer.value(u"expires_at"_s)) : std::nullopt;
    const qint64 expiryMs = parseSpeechExpiry(expires, Clock::current().nowMs());
    return Outcome::direct(std::move(access), SpeechExpiry::fromWall(expiryMs));
}

// Takes its arguments by value because the coroutine still needs them after the wait, when the
// caller's own may be gone.
QCoro::Task<SpeechAccessPreparation::Outcome>
requestSpeechSession(QString accountToken, bool prewarm, bool sessionEffects, std::stop_token cancel) {
    QJsonObject body{{u"gateway_v1"_s, true}};
    if (prewarm) {
        body.insert(u"prewarm_only"_s, true);
    } else {
        // Only a request for real access carries an id, a new one each time; a warm-up opens no
        // connection.
        body.insert(u"connection_id"_s, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    }
    HttpRequest request = Backend::authorizedRequest(u"v1/soniox-key"_s, "POST", body);
    // Made for exactly the owner the preparation asked for, whatever the stored session is now.
    request.headers.set("Authorization", "Bearer " + accountToken.toUtf8());
    Backend::SendOptions options;
    options.signOutOnUnauthorized = sessionEffects;
    options.hedgeLabel = u"soniox_key"_s;
    options.cancel = cancel;
    auto sending = Backend::send(std::move(request), std::move(options));
    const QJsonObject answer = co_await std::move(sending);
    // The account may have changed while the request was out, so its answer is discarded before
    // anything is read from it.
    if (cancel.stop_requested() || !isCurrentSpeechOwner(accountToken)) {
        throw CancellationError();
    }
    co_return parseSpeechAnswer(answer, accountToken, prewarm, sessionEffects);
}

// An owner that is empty or no longer current ends in CancellationError before any request. The
// same test follows the wait, so an access is not returned for an account that has been left.
QCoro::Task<SonioxAccess> speechAccess(std::optional<QString> owner, bool sessionEffects,
                                       std::stop_token cancel) {
    const QString token = owner.value_or(speechAccountToken());
    if (token.isEmpty() || !isCurrentSpeechOwner(token)) {
        throw CancellationError();
    }
    // The task is made outside the co_await: g++ 12 destroys temporaries made for a coroutine's by-value
    // parameters inside a co_await expression twice.
    auto pending = SpeechAccessPreparation::shared().access(token, currentCheck(token),
                                                            fetcher(token, sessionEffects), false, cancel);
    const std::optional<SonioxAccess> access = co_await std::move(pending);
    if (!access || !isCurrentSpeechOwner(token) || cancel.stop_requested()) {
        throw CancellationError();
    }
    if (!access->gateway) {
        // No lifetime is known when nothing is cached, and then no warm-up starts. Gateway access
        // is left out because its tickets are not cached.
        const std::optional<double> left = SpeechAccessPreparation::shared().remainingLifetime(token);
        if (left && *left < SpeechAccessPreparation::warmUpSeconds) {
            prepareSpeechAccess(sessionEffects); // runs on its own
        }
    }
    // The access may come from the cache or from another caller's flight, so the owner and
    // sessionEffects of this call are written over the copy.
    SonioxAccess result = *access;
    result.owner = token;
    result.sessionEffects = sessionEffects;
    co_return result;
}

// Some callers start this without awaiting it, so errors end here. The relay hooks run for an
// access taken from the cache as well as for a new one.
QCoro::Task<void> prepareSpeechAccess(bool sessionEffects) {
    const QString token = speechAccountToken();
    if (token.isEmpty()) {
        co_return;
    }
    std::optional<SonioxAccess> access;
    try {
        auto pending = SpeechAccessPreparation::shared().access(token, currentCheck(token),
                                                                fetcher(token, sessionEffects), true);
        access = co_await std::move(pending);
    } catch (...) {
        co_return; // a warm-up reports nothing; the next use asks again
    }
    if (access && !access->gateway && access->relayURL && access->relayTicket) {
        relayPreconnect().run(*access->relayURL, *access->relayTicket);
    }
}

// Restores a key only for the same owner and only before its expiry. The item holds no relay, so a
// restored access offers none until a new answer arrives.
std::optional<std::pair<SonioxAccess, SpeechExpiry>> loadSpeechAccess(const QString& owner) {
    const std::optional<QString> stored = AuthKeychain::string(accessItem);
    if (!stored) {
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    const QJsonObject item = document.object();
    const QJsonValue storedOwner = item.value(u"owner"_s);
    const QJsonValue key = item.value(u"key"_s);
    const QJsonValue expires = item.value(u"expires"_s);
    if (!document.isObject() || !storedOwner.isString() ||
        storedOwner.toString() != Crypto::sha256Hex(owner.toUtf8()) || !key.isString() ||
        key.toString().isEmpty() || !expires.isDouble() || !std::isfinite(expires.toDouble())) {
        return std::nullopt; // another account's or unreadable: left in place
    }
    const double seconds = expires.toDouble();
    // Bounded before the conversion, because a double outside the range of qint64 has no defined
    // result. The limit of 1e13 s equals the 1e16 ms used above it.
    const qint64 wallMs = seconds <= 0     ? 0
                          : seconds > 1e13 ? qint64(1e16)
                                           : qint64(std::floor(seconds * 1000.0));
    // An expired item of this owner is removed, unlike one that belongs to another account.
    if (wallMs <= Clock::current().nowMs()) {
        clearSpeechAccess();
        return std::nullopt;
    }
    SonioxAccess access = SonioxAccess::developerKey(key.toString());
    access.owner = owner;
    access.sessionEffects = true;
    return std::pair(std::move(access), SpeechExpiry::fromWall(wallMs));
}

// Stores the wall-clock expiry in seconds, as uptime means nothing after a restart: 1700000000500
// ms becomes 1700000000.5, which loading turns back. Gateway tickets are not kept, since each
// belongs to one caller.
void saveSpeechAccess(const QString& owner, const SonioxAccess& access, const SpeechExpiry& expiry) {
    if (access.gateway) {
        return;
    }
    const QJsonObject item{{u"owner"_s, Crypto::sha256Hex(owner.toUtf8())},
                           {u"key"_s, access.key},
                           {u"expires"_s, double(expiry.wallMs) / 1000.0}};
    AuthKeychain::replace(accessItem, QString::fromUtf8(QJsonDocument(item).toJson(QJsonDocument::Compact)));
}

// Replacing the item with nothing removes it, whichever account it belonged to.
void clearSpeechAccess() {
    AuthKeychain::replace(accessItem, std::nullopt);
}

} // namespace SpeechAccess
