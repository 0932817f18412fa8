#pragma once

#include "speech/SonioxAccess.h"

#include <QCoro/QCoroFwd>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

// When a recognizer access runs out. The backend gives a calendar time; lifetimes are measured on the
// monotonic clock, so the deadline is kept there too (a change of the system time moves neither).
struct SpeechExpiry {
    qint64 wallMs = 0;   // milliseconds since 1970, as stored in the keychain
    qint64 uptimeMs = 0; // the same moment on Clock::uptimeMs

    // The expiry at `wallMs`, placed on the monotonic clock from the current clock's now.
    static SpeechExpiry fromWall(qint64 wallMs);
    // Seconds from now until the expiry; negative once it passed.
    double remainingSeconds() const;
};

// Hands out recognizer access: reuses a direct access while enough of its lifetime is left, lets concurrent
// callers for one account token share one backend request (the flight), keeps a direct key in the keychain
// for the next start, forgets everything when the account token changes or on reset(), and prepares access
// ahead of use. Callable from any thread with an event loop; the flight runs on the thread of the caller that
// started it and resumes every awaiting caller on its own thread.
class SpeechAccessPreparation {
public:
    using Access = SonioxAccess;

    // The result of one backend request.
    struct Outcome {
        enum class Kind { Direct, GatewayTicket, GatewayPrepared };
        Kind kind = Kind::GatewayPrepared;
        std::optional<Access> access; // Direct and GatewayTicket
        SpeechExpiry expiry;          // Direct

        static Outcome direct(Access access, SpeechExpiry expiry);
        static Outcome gatewayTicket(Access access);
        static Outcome gatewayPrepared();
    };

    // The stored copy of a direct access (the keychain item "speech_access"); each callable from any thread,
    // and each called without `lock` held.
    struct Persistence {
        std::function<std::optional<std::pair<Access, SpeechExpiry>>(const QString& owner)> load;
        std::function<void(const QString& owner, const Access& access, const SpeechExpiry& expiry)> save;
        std::function<void()> clear;
        // The keychain operations of SpeechAccess::loadSpeechAccess, saveSpeechAccess and clearSpeechAccess.
        static Persistence keychain();
    };

    // One backend request: told whether it is a warm-up, and given a token cancelled when the flight is
    // dropped (owner change, reset).
    using Fetch = std::function<QCoro::Task<Outcome>(bool prewarm, std::stop_token cancel)>;

    struct FlightState; // the running request's outcome and its waiters
    // A backend request in progress, for `owner` in `generation`.
    struct Flight {
        Flight() = default;
        explicit Flight(std::stop_source cancelSource)
            : cancel(std::move(cancelSource)) {}

        std::stop_source cancel;
        QUuid id;
        QString owner;
        quint64 generation = 0;
        std::shared_ptr<FlightState> state;
    };

    struct Cached {
        Access value;
        SpeechExpiry expires;
    };

    // An access is handed out from the cache, restored from the keychain, or cached and saved, only with
    // more than this many seconds left; a warm-up only accepts the cache with more than warmUpSeconds left.
    static constexpr double handOutSeconds = 120;
    static constexpr double warmUpSeconds = 900;

    SpeechAccessPreparation() = default;
    explicit SpeechAccessPreparation(std::optional<Persistence> persistence);

    // The process's one instance, with the keychain persistence.
    static SpeechAccessPreparation& shared();

    // An access for `owner`: the cached one when it lives long enough, else the outcome of the flight in
    // progress or of a new one. None for a warm-up whose answer was a gateway (nothing is kept for one).
    // Throws CancellationError when `cancel` is cancelled, `isCurrent` says the owner is no longer current,
    // or the owner or generation changed while the flight ran; a direct access that already expired gives
    // HttpTransferError::BadServerResponse; the flight's own error reaches every caller awaiting it.
    QCoro::Task<std::optional<Access>> access(QString owner, std::function<bool()> isCurrent, Fetch fetch,
                                              bool prewarm, std::stop_token cancel = {});

    // Drops the cached and in-flight access: under the lock advances the generation and clears owner, cached
    // and flight; then cancels the flight taken out and clears the persisted copy. Callable from any thread.
    void reset();

    // Seconds left of the cached access of `owner`; none when nothing is cached for it.
    std::optional<double> remainingLifetime(const QString& owner);

    std::mutex lock; // guards the fields below
    quint64 generation = 0;
    std::optional<QString> owner;
    std::optional<Cached> cached;
    std::optional<Flight> flight;
    std::optional<Persistence> persistence;

private:
    // Both with `lock` held.
    bool complete(const Flight& finished, const QString& forOwner, const Outcome& outcome);
    void clearFlight(const Flight& finished);
};
