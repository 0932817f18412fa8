#include "speech/SpeechAccessPreparation.h"

#include "core/AuthKeychain.h"

SpeechAccessPreparation::Persistence SpeechAccessPreparation::Persistence::keychain() {
    return Persistence{[] {
        AuthKeychain::replace(QStringLiteral("speech_access"), std::nullopt);
    }};
}

SpeechAccessPreparation& SpeechAccessPreparation::shared() {
    static SpeechAccessPreparation* preparation = [] {
        auto* made = new SpeechAccessPreparation; // lives for the whole process
        made->persistence = Persistence::keychain();
        return made;
    }();
    return *preparation;
}

void SpeechAccessPreparation::reset() {
    std::optional<Flight> taken;
    std::optional<Persistence> stored;
    {
        std::lock_guard guard(lock);
        ++generation;
        owner.reset();
        cached.reset();
        taken = std::exchange(flight, std::nullopt);
        stored = persistence;
    }
    if (taken) {
        taken->cancel.request_stop();
    }
    if (stored && stored->clear) {
        stored->clear();
    }
}
