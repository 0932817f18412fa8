/*
 * Exercises the diagnostics log by logging through SupportDiagnostics and then reading back the
 * bytes left on disk. A log() call stamps its record and queues it, and flush() waits for the
 * queue, so the tests flush before they look at the file. TempHome has to be in place before the
 * log's path is used, because it moves the log below a throwaway home. TestClock holds the times
 * still so that whole lines and exact lengths can be compared. The last tests cover an exit with
 * records still queued and the helpers for durations and error fields.
 */
#include "base/SupportDiagnostics.h"
#include "base/Error.h"

#include "BuildInfo.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

using namespace Qt::Literals::StringLiterals;

namespace {

// A missing file and an empty one both give empty bytes, so a comparison fails on content instead
// of stopping here.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT leaves this helper but not the calling test. The bytes reach the disk when
// `file` is destroyed on return, so callers can check sizes at once.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Each record ends in a newline, so n records split into n + 1 items, the last one empty. A
// missing file gives one empty item.
QList<QByteArray> logLines() {
    return readFile(SupportDiagnostics::logFileURL()).split('\n');
}

// Keeps the permission bits alone; -1 stands for a failed stat and equals no real mode.
int modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

QString copyPath(int n) {
    return SupportDiagnostics::logFileURL() + u'.' + QString::number(n);
}

} // namespace

TEST(DiagnosticsLog, WritesSortedRecordsPrivatelyInCallOrder) {
    TempHome home;
    // The first value comes back as the timestamp, the second as uptime_ms.
    TestClock clock(1'772'352'930'250, 4'321); // 2026-03-01T08:15:30.250Z
    // The forged event and timestamp must lose to the log's own values, and keys must come out
    // sorted inside the nested map as well.
    SupportDiagnostics::log(
        u"record_stop"_s, u"trace-1"_s,
        {{u"path"_s, u"a/b"_s},
         {u"event"_s, u"forged"_s},
         {u"timestamp"_s, u"forged"_s},
         {u"nested"_s, QVariantMap{{u"z"_s, 1.5}, {u"a"_s, QVariantList{true, u"x"_s}}}}});
    SupportDiagnostics::log(u"second"_s, {{u"count"_s, qint64(7)}});
    SupportDiagnostics::log(u"third"_s, u""_s, {});
    clock.advance(60'000); // the times are those of the calls, not of the writing
    SupportDiagnostics::flush();

    // These three keys sort next to each other in all three records. trace_id sorts after them and
    // is not in every record, so it stays out of the shared piece.
    const QByteArray common = R"("process":"mac","session_id":")" +
                              SupportDiagnostics::processSessionID().toUtf8() +
                              R"(","timestamp":"2026-03-01T08:15:30.250Z",)";
    const QByteArray version = QByteArray(R"("version":")") + BuildInfo::version + "\"}";
    // The call without a trace has no trace_id key, while the call with an empty trace keeps it as
    // "". The final empty item comes from the last newline.
    const QList<QByteArray> expected = {
        R"({"event":"record_stop","nested":{"a":[true,"x"],"z":1.5},"path":"a\/b",)" + common +
            R"("trace_id":"trace-1","uptime_ms":4321,)" + version,
        R"({"count":7,"event":"second",)" + common + R"("uptime_ms":4321,)" + version,
        R"({"event":"third",)" + common + R"("trace_id":"","uptime_ms":4321,)" + version,
        "",
    };
    EXPECT_EQ(logLines(), expected);

    const QString id = SupportDiagnostics::processSessionID();
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toUpper());
    EXPECT_EQ(modeOf(SupportDiagnostics::logFileURL()), 0600);
    EXPECT_EQ(modeOf(QFileInfo(SupportDiagnostics::logFileURL()).absolutePath()), 0700);
    EXPECT_EQ(modeOf(home.file(u".local/state/Velmora"_s)), 0700);
}

TEST(DiagnosticsLog, DropsOnlyRecordsThatCannotBeWritten) {
    TempHome home;
    // One value that JSON cannot carry, at whatever depth, must cost the whole record: the last
    // two entries hide it inside a list and two maps down.
    const QVariant unwritable[] = {
        QVariant(QByteArray("raw")),
        QVariant(std::numeric_limits<double>::quiet_NaN()),
        QVariant(std::numeric_limits<double>::infinity()),
        QVariant(),
        QVariant(QVariantList{1, QVariant(QDateTime::currentDateTimeUtc())}),
        QVariant(QVariantMap{{u"deep"_s, QVariantMap{{u"x"_s, QVariant(QUrl())}}}}),
    };
    for (const QVariant& value : unwritable) {
        SupportDiagnostics::log(u"bad"_s, {{u"value"_s, value}});
    }
    SupportDiagnostics::log(u"good"_s, {{u"value"_s, QStringList{u"a"_s}}});
    SupportDiagnostics::flush();
    // Six records dropped and one written: one line plus the empty item makes 2.
    const QList<QByteArray> lines = logLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(R"({"event":"good",)"));

    // A log folder that cannot be created drops the record; the next one succeeds once it can.
    QDir(QFileInfo(SupportDiagnostics::logFileURL()).absolutePath()).removeRecursively();
    // A plain file at the folder's path makes creating the folder fail.
    writeFile(QFileInfo(SupportDiagnostics::logFileURL()).absolutePath(), "in the way");
    SupportDiagnostics::log(u"lost"_s);
    // This flush must come before the obstacle is removed, or "lost" could still be written
    // afterwards.
    SupportDiagnostics::flush();
    QFile::remove(QFileInfo(SupportDiagnostics::logFileURL()).absolutePath());
    SupportDiagnostics::log(u"kept"_s);
    SupportDiagnostics::flush();
    ASSERT_EQ(logLines().size(), 2);
    EXPECT_TRUE(logLines()[0].startsWith(R"({"event":"kept",)"));
}

TEST(DiagnosticsLog, RotatesBeforeALineWouldPassOneMebibyte) {
    TempHome home;
    TestClock clock;
    const QString log = SupportDiagnostics::logFileURL();
    // The clock stands still, so a record's length depends only on its padding.
    SupportDiagnostics::log(u"pad"_s, {{u"p"_s, QString()}});
    SupportDiagnostics::flush();
    // The length with empty padding, newline included. One ASCII x adds one byte, so logLineOf can
    // produce a record of an exact size, provided that size is at least bareLength.
    const qint64 bareLength = QFileInfo(log).size();
    auto logLineOf = [&](qint64 length) {
        SupportDiagnostics::log(u"pad"_s, {{u"p"_s, QString(length - bareLength, u'x')}});
        SupportDiagnostics::flush();
    };
    // 1,048,000 bytes with the newline: 576 more reach 1,048,576, which is 1 MiB, and 577 pass it
    // by one.
    const QByteArray old = QByteArray(1'047'999, 'o') + '\n';

    writeFile(log, old);
    logLineOf(576); // exactly 1,048,576 bytes: still appended
    EXPECT_EQ(QFileInfo(log).size(), 1'048'576);
    EXPECT_FALSE(QFile::exists(copyPath(1)));

    // With all three copies present, a rotation moves the log to .1, "one" to .2 and "two" to .3,
    // and "three" is gone.
    writeFile(log, old);
    writeFile(copyPath(1), "one");
    writeFile(copyPath(2), "two");
    writeFile(copyPath(3), "three");
    logLineOf(577);
    EXPECT_EQ(QFileInfo(log).size(), 577);
    EXPECT_EQ(readFile(copyPath(1)), old);
    EXPECT_EQ(readFile(copyPath(2)), "one");
    EXPECT_EQ(readFile(copyPath(3)), "two");
    // The previous log was made by writeFile with default permissions, so this shows that the
    // fresh file gets its own private mode.
    EXPECT_EQ(modeOf(log), 0600);

    // A record larger than the limit is never split: it lands alone in a fresh file.
    logLineOf(1'100'000);
    // A second rotation: the 577-byte log is now .1, and "one" has moved on from .2 to .3.
    EXPECT_EQ(QFileInfo(log).size(), 1'100'000);
    EXPECT_EQ(QFileInfo(copyPath(1)).size(), 577);
    EXPECT_EQ(readFile(copyPath(3)), "one");
}

// The log's queue outlives the process's own statics: a process that ends while records are still being
// written must end cleanly (the sanitizers see any record that reaches into what the exit tore down), and
// every record logged before the end is in the file.
TEST(DiagnosticsLog, AProcessEndingWhileRecordsAreWrittenEndsCleanly) {
    if (isChildRun()) {
        for (int i = 0; i < 2000; ++i) {
            SupportDiagnostics::log(u"closing"_s, {{u"n"_s, i}});
        }
        return; // no flush: the process ends with records on their way
    }
    // Made in the parent alone and before the child starts, so that the child's records land where
    // the parent reads.
    TempHome home;
    // The child runs this same test by name, so renaming the test means changing this string too.
    const ChildRun child =
        runTestInChild(u"DiagnosticsLog.AProcessEndingWhileRecordsAreWrittenEndsCleanly"_s);
    ASSERT_EQ(child.exitCode, 0) << child.output.toStdString();

    QFile file(SupportDiagnostics::logFileURL());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    std::vector<int> seen(2000, 0);
    for (const QByteArray& line : file.readAll().split('\n')) {
        // The empty item after the last newline parses to an empty object and is passed over.
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        if (record.value(u"event"_s) == u"closing"_s) {
            const int n = record.value(u"n"_s).toInt(-1);
            ASSERT_TRUE(n >= 0 && n < 2000) << line.toStdString();
            ++seen[size_t(n)];
        }
    }
    // A lost record leaves a 0 and a repeated one a 2; either lowers the number of ones below
    // 2000.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 2000) << "each record written exactly once";
}

// The result is the first time minus the second, with its sign. A missing or invalid time on
// either side gives "-".
TEST(DiagnosticsLog, MillisecondsText) {
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'000'000, Qt::UTC);
    const QDateTime later = start.addMSecs(1999);
    EXPECT_EQ(SupportDiagnostics::millisecondsText(later, start), u"1999"_s);
    EXPECT_EQ(SupportDiagnostics::millisecondsText(start, later), u"-1999"_s);
    EXPECT_EQ(SupportDiagnostics::millisecondsText(start, start), u"0"_s);
    EXPECT_EQ(SupportDiagnostics::millisecondsText(std::nullopt, start), u"-"_s);
    EXPECT_EQ(SupportDiagnostics::millisecondsText(later, std::nullopt), u"-"_s);
    EXPECT_EQ(SupportDiagnostics::millisecondsText(later, QDateTime()), u"-"_s);
}

TEST(DiagnosticsLog, ErrorFieldsNameDomainAndCode) {
    struct Case {
        SupportDiagnostics::Fields fields;
        QString domain;
        qint64 code;
    };
    // An error type of a later layer adds its own fields through logFields().
    class WithStatus : public Error {
    public:
        WithStatus()
            : Error(u"Backend.PersonalFailure"_s, 409) {}
        QVariantMap logFields() const override { return {{u"http_status"_s, 409}}; }
    };
    // An Error brings its own domain and code, a plain runtime_error its type name and 0, and a
    // system_error the errno value it wraps.
    const Case cases[] = {
        {SupportDiagnostics::errorFields(Error(u"Backend"_s, 503)), u"Backend"_s, 503},
        {SupportDiagnostics::errorFields(WithStatus()), u"Backend.PersonalFailure"_s, 409},
        {SupportDiagnostics::errorFields(std::runtime_error("boom")), u"std::runtime_error"_s, 0},
        {SupportDiagnostics::errorFields(
             std::system_error(std::make_error_code(std::errc::permission_denied))),
         u"std::system_error"_s, EACCES},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.fields.value(u"error_domain"_s).toString(), c.domain);
        EXPECT_EQ(c.fields.value(u"error_code"_s).toLongLong(), c.code);
    }
    EXPECT_EQ(cases[1].fields.value(u"http_status"_s).toInt(), 409);
    // A plain Error adds nothing beyond domain and code, so http_status above can only stem from
    // the override.
    EXPECT_EQ(cases[0].fields.size(), 2);
}
