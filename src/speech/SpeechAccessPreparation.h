#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

struct SpeechAccess; // the recognizer access (key or relay ticket), defined with speech access

// The one shared object that prepares and caches recognizer access per owner. What exists so far is its
// state and the reset that drops it when the session changes.
class SpeechAccessPreparation {
public:
    // A preparation in progress; its task stops when `cancel` is requested.
    struct Flight {
        std::stop_source cancel;
    };
    // Operations on the stored copy of the access.
    struct Persistence {
        std::function<void()> clear;
        // Deletes the auth keychain item "speech_access"; a missing item is no error.
        static Persistence keychain();
    };

    static SpeechAccessPreparation& shared();

    // Drops the cached and in-flight access: under the lock advances the generation and clears owner, cached
    // and flight; then cancels the flight taken out and clears the persisted copy. Callable from any thread.
    void reset();

    std::mutex lock; // guards the fields below
    quint64 generation = 0;
    std::optional<QString> owner;
    std::shared_ptr<const SpeechAccess> cached;
    std::optional<Flight> flight;
    std::optional<Persistence> persistence;
};
