/*
 * Retries the keychain write every quarter of a second, taking an exception from AuthKeychain::set
 * as the sign that the write failed.
 */
#include "support/SessionKeyring.h"

#include "core/AuthKeychain.h"
#include "support/OffMainThread.h"

#include <QDeadlineTimer>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

void writeSessionUntilItReadsBack(const QString& token) {
    offMainThread([&token] {
        const QDeadlineTimer deadline(60'000);
        for (;;) {
            try {
                AuthKeychain::set(QStringLiteral("session"), token);
                return;
            } catch (const std::exception& failure) {
                // Looked at only after a failure, so at least one write is tried, and one that
                // succeeds late still counts.
                if (deadline.hasExpired()) {
                    throw std::runtime_error(
                        std::string("the session's keyring write did not read back within 60 s: ") +
                        failure.what());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        }
    });
}
