/*
 * Overrides Backend's base URL and stores the callback that clears it.
 */
#include "support/StandInBackend.h"

#include "backend/Backend.h"

void StandInBackend::serveAsBackend() {
    Backend::setBaseURLOverride(baseUrl());
    m_stopServing = [] {
        Backend::setBaseURLOverride(std::nullopt);
    };
}
