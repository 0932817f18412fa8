#pragma once

#include <QByteArray>
#include <mutex>
#include <optional>

// A clean-up the round starts before the recognizer's final text is in, adopted when its text turns out to
// be the text to clean.
namespace CleanupSpeculation {

// Whether the round's clean-up result came from the speculative request. Shared between tasks; every access
// holds the lock.
class Outcome {
public:
    bool value() const;
    void setValue(bool used);

private:
    mutable std::mutex m_lock;
    bool m_value = false;
};

// None without a start; otherwise end - start in milliseconds, rounded half away from zero, 0 below 1.
std::optional<qint64> elapsedMilliseconds(std::optional<double> startSeconds, double endSeconds);

// True only for a 200 health answer whose JSON object has "cleanup_speculative" as the boolean true.
bool readServerFlag(const std::optional<QByteArray>& body, int status);

} // namespace CleanupSpeculation
