#pragma once

#include <functional>

// Runs the calling thread's event loop until `condition` holds or `timeoutMs` passes; true when it held.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30'000);
