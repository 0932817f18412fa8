#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// This program's own crash and hang reports. A run keeps one file of fixed-size records in a folder: a fatal
// signal writes a crash record from its handler, and a watchdog thread writes a hang record whenever the main
// thread went longer than the limit without waiting for events (never across the computer's sleep). The
// watchdog times only the main thread's work: while it waits for events, neither thread wakes. The next run
// reads what earlier runs left and removes it once handed on. Records carry times, version and build only.
namespace CrashReports {

struct Record {
    enum class Kind { crash = 1, hang = 2 };
    Kind kind = Kind::crash;
    qint64 processStartMs = 0; // the run's start, ms since 1970
    qint64 beginMs = 0;        // the hang's start; the crash's time for a crash
    qint64 endMs = 0;          // the hang's end; the crash's time for a crash
    QString version;
    QString build;

    bool operator==(const Record&) const = default;
};

inline constexpr int recordSize = 128;
inline constexpr int defaultHangLimitMs = 2000;

// The fixed-size form; none for bytes that are short, of another format, or torn (their check fails).
QByteArray encode(const Record& record);
std::optional<Record> decode(const QByteArray& bytes);

struct Leftovers {
    QList<Record> records;
    QStringList files; // the files they came from, empty ones included
};
// What earlier runs left in `folder`. A run still going keeps its file; partial records are skipped.
Leftovers leftovers(const QString& folder);
void remove(const Leftovers& leftovers);

struct Options {
    QString folder;
    QString version; // at most 39 bytes are kept
    QString build;
    int hangLimitMs = defaultHangLimitMs;
    int heartbeatMs = 250; // how often a hang under way is looked at, to find its end
};
// Main thread, once per process: opens this run's file, installs the handler of SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and SIGABRT (which writes its record and then lets the signal take its course) and starts the
// watchdog. False when the file cannot be made; nothing is installed then.
bool install(const Options& options);
// The file this run writes to; empty before install.
QString runFile();

} // namespace CrashReports
