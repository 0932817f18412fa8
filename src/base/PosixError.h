#pragma once

#include "base/Error.h"

#include <cerrno>

// A failed system call, reported with its errno value as code. The domain is the one the design's platform
// gives POSIX errors, so logged errors read the same on every platform.
class PosixError : public Error {
public:
    explicit PosixError(int code, QString description = {})
        : Error(QStringLiteral("NSPOSIXErrorDomain"), code == 0 ? EIO : code, std::move(description)) {}

    int posixCode() const { return int(code()); }
    bool isMissingFile() const { return code() == ENOENT; }
};
