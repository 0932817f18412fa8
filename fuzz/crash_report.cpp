// The record files crashed or hung earlier runs left, as the next start reads them: fixed-size records,
// checked, in a file that may be torn anywhere.
#include "FuzzInput.h"
#include "platform/CrashReports.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

// Removed again when the run ends.
QTemporaryDir* folder = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication application(*argc, *argv);
    static QTemporaryDir made;
    folder = &made;
    return folder->isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = fuzzBytes(data, size);
    CrashReports::decode(bytes);
    // A run that has ended (no process has this id), whose file holds the input.
    QFile file(folder->filePath(QStringLiteral("run-1700000000000-2147483646.records")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::abort();
    }
    file.close();
    const CrashReports::Leftovers found = CrashReports::leftovers(folder->path());
    if (qsizetype(found.records.size()) > bytes.size() / CrashReports::recordSize) {
        std::abort();
    }
    return 0;
}
