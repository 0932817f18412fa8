#pragma once

#include "base/Error.h"

// Thrown when work ends because its caller cancelled it (the design's cancellation error). Cancelling is
// cooperative: callers pass a std::stop_token, and work checks it or registers a std::stop_callback.
class CancellationError : public Error {
public:
    CancellationError()
        : Error(QStringLiteral("Swift.CancellationError"), 1) {}
};
