// The history query and export tools and the recognition export, run as the user runs them: the product's
// executable as a child process, its request on standard input, keys in the session's real keyring.
#include "app/CommandLine.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryLocalCipher.h"
#include "platform/Keychain.h"
#include "speech/RecognitionDiagnostics.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The result of one child process, filled by both runTool and runNative.
struct ToolRun {
    int exitCode = -1; // -1: crashed, killed by a signal or hung
    QByteArray out;
    QByteArray err;
};

// Runs the executable with text arguments and `input` as its whole standard input. In
// `environment` a null string removes a variable while an empty one sets it to nothing, and the
// export tests depend on that difference.
ToolRun runTool(const QStringList& arguments, const QByteArray& input = {},
                const QMap<QString, QString>& environment = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (it.value().isNull()) {
            env.remove(it.key());
        } else {
            env.insert(it.key(), it.value());
        }
    }
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(VELMORA_EXECUTABLE), arguments);
    ToolRun run;
    if (!process.waitForStarted(30'000)) {
        return run;
    }
    // The channel is closed once the input is written, so a tool that reads its request to the end
    // sees the end and does not wait for more.
    process.write(input);
    process.closeWriteChannel();
    // A tool that hangs is killed and waited for; the caller gets -1 with empty output.
    if (!process.waitForFinished(30'000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // A crash also counts as finished, so the code is taken from a normal exit alone, while the
    // output is read in both cases.
    if (process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The bytes of a file named by the file system's own bytes (which need not be UTF-8).
QByteArray nativeContents(const QByteArray& path) {
    // A file name with bytes that are not UTF-8 would not survive the way through QString, so the
    // path goes to open() as it is. If a read fails, what was read before it is returned.
    QByteArray bytes;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return bytes;
    }
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return bytes;
}

// The names in a folder that begin with `first`, as the file system holds them.
QList<QByteArray> namesStartingWith(const QByteArray& folder, char first) {
    // Goes through readdir for the same reason: the names must come back byte for byte. A folder
    // that cannot be opened gives an empty list, and the order is the directory's own.
    QList<QByteArray> names;
    if (DIR* dir = ::opendir(folder.constData())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == first) {
                names.append(QByteArray(entry->d_name));
            }
        }
        ::closedir(dir);
    }
    return names;
}

// Reads a pipe to its end in the background, so that a child never blocks on a full pipe.
struct PipeReader {
    // Declared before the thread because members are initialised in this order, and the thread
    // appends to these bytes as soon as it starts.
    QByteArray bytes;
    std::thread thread;
    // Takes over the descriptor and closes it after the last read. The thread keeps a pointer to
    // this object, so the object must stay where it is until take() has been called.
    explicit PipeReader(int fd)
        : thread([this, fd] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                bytes.append(buffer, qsizetype(n));
            }
            ::close(fd);
        }) {}
    // The join has to come before the bytes are read, as the thread writes them without a lock. It
    // must be called exactly once: a thread destroyed unjoined ends the program, and a second join
    // throws.
    QByteArray take() {
        thread.join();
        return bytes;
    }
};

// Runs the executable with arguments given as raw bytes (QProcess would pass them through text), extra
// "NAME=value" environment entries and `input` on standard input.
ToolRun runNative(const QList<QByteArray>& arguments, const QList<QByteArray>& environment = {},
                  const QByteArray& input = {}) {
    ToolRun run;
    int in[2], out[2], err[2];
    // With close-on-exec the child keeps just the three ends copied onto its standard streams. If
    // it inherited the writing end of its own input, it would not see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so they stay open in the
    // program that is started.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const QByteArray program = VELMORA_EXECUTABLE;
    // The pointers refer to bytes owned by `program` and `arguments`, which live until the
    // function returns. The casts are there because the call takes pointers to non-const
    // characters.
    std::vector<char*> argv{const_cast<char*>(program.constData())};
    for (const QByteArray& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.constData()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) {
        envp.push_back(*entry);
    }
    // Extra entries are added after the inherited ones and do not replace one of the same name, so
    // this is for variables the test process does not have itself.
    for (const QByteArray& entry : environment) {
        envp.push_back(const_cast<char*>(entry.constData()));
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    // The call returns an error number, with 0 for success. On failure there is no child, so the
    // code below neither writes nor waits, and the result keeps -1.
    const int spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // By now this process has closed its copies of the writing ends, so the readers reach the end
    // once the child's are closed, or at once when there is no child. They start before the input
    // is written, so a child that answers early is not held up by a full pipe.
    PipeReader outReader(out[0]), errReader(err[0]);
    if (spawned == 0) {
        ::write(in[1], input.constData(), size_t(input.size()));
    }
    ::close(in[1]);
    // The input was closed just before this, which lets a child that reads to the end finish. Both
    // readers are joined even after a failed start, since their threads are running.
    run.out = outReader.take();
    run.err = errReader.take();
    int status = 0;
    // An end by signal is not a normal exit, so it leaves the code at -1.
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    return run;
}

// The fixture gives a test one real history database in a temporary home, sealed with a key from
// the session's keyring. The test writes through `db` in this process and lets the executable read
// the same file as a child.
class HistoryToolsTest : public ::testing::Test {
protected:
    TempHome home;
    // A fresh owner each run, so its key in the session keyring is this test's own.
    QString owner = u"tools-%1@example.com"_s.arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    std::shared_ptr<HistoryDatabase> db;
    QString historyFile;

    HistoryToolsTest() {
        // Keys cached by an earlier test in this process are dropped before this test's database
        // is opened.
        HistoryLocalCipher::forgetCachedKeys();
        db = HistoryDatabase::open(Paths::appSupport(), owner, [](const QString& label, bool create) {
            return HistoryLocalCipher(label, create);
        });
        // Listing is refused unless this is "1", so the tests begin with access granted; one of
        // them turns it off.
        db->setMeta(u"aiAllowed"_s, u"1"_s);
        db->setMeta(u"historyDays"_s, u"0"_s);
        historyFile = db->url();
    }
    ~HistoryToolsTest() override {
        // The keyring is the session's own and outlives the temporary home, so the keys for the
        // owner and for the recognition journals are both removed here. Entries are found by the
        // SHA-256 of the label in hexadecimal.
        for (const QString& label : {owner, RecognitionDiagnostics::cipherLabel}) {
            Keychain::current().remove(HistoryLocalCipher::keychainService,
                                       Crypto::sha256Hex(label.toUtf8()));
        }
        HistoryLocalCipher::forgetCachedKeys();
    }
    QString path() const { return historyFile; }

    // Saves one record dated in milliseconds since 1970 and returns it, so that a test can compare
    // ids and texts. The clean text is the raw one with a full stop, which lets the two be told
    // apart in the output.
    HistoryEntry add(qint64 date, const QString& raw, bool cancelled = false) {
        HistoryEntry entry;
        entry.id = QUuid::createUuid();
        entry.date = date;
        entry.raw = raw;
        entry.clean = raw + u'.';
        if (cancelled) {
            entry.cancelled = true;
        }
        db->saveRecord(entry, date, 0);
        return entry;
    }
    // Sends one JSON request on standard input to the query tool, opened on this fixture's
    // database.
    ToolRun query(const QByteArray& request) { return runTool({u"--history-query"_s, path()}, request); }
};

} // namespace

// A sentence of JSON with a line end is the answer in success and failure alike, and standard
// error stays empty throughout.
TEST_F(HistoryToolsTest, TheQueryToolAnswersOnStandardOutputOnly) {
    const HistoryEntry entry = add(1'714'552'200'250, u"hello / world"_s);
    ToolRun run = query(R"({"command":"list"})");
    EXPECT_EQ(run.exitCode, 0);
    // Compared as exact bytes: keys in alphabetical order, slashes escaped, null for the
    // application that was not recorded, and 1714552200250 ms printed as 08:30:00.250 UTC.
    EXPECT_EQ(run.out, (u"{\"next_offset\":null,\"records\":[{\"app\":null,\"clean\":\"hello \\/ world.\","
                        "\"date\":\"2024-05-01T08:30:00.250Z\",\"id\":\"%1\",\"raw\":\"hello \\/ world\","
                        "\"status\":\"insertion_unverified\"}]}\n"_s)
                           .arg(entry.lowerId())
                           .toUtf8());
    EXPECT_EQ(run.err, QByteArray());

    // Ids are stored in lower case and matched as they are, so the upper-case form finds nothing.
    // That is an answer with a null record and status 0, not an error.
    run = query(R"({"command":"get","args":{"id":")" + entry.upperId().toUtf8() + "\"}}");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "{\"record\":null}\n");

    // Access is turned off while the database stays open here; the child reads the change from the
    // file. "status" is still answered and reports it, while "list" is refused.
    db->setMeta(u"aiAllowed"_s, u"0"_s);
    // The long input is 16 × 1024 + 1 bytes. The invocation cases show that the switch must come
    // first with the database as its sole argument.
    const struct {
        QStringList arguments;
        QByteArray input;
        int status;
        QByteArray out;
    } cases[] = {
        {{u"--history-query"_s, path()},
         R"({"command":"status"})",
         0,
         "{\"ai_allowed\":false,\"available\":true}\n"},
        {{u"--history-query"_s, path()},
         R"({"command":"list"})",
         1,
         "{\"error\":\"AI history access is disabled in Velmora\"}\n"},
        {{u"--history-query"_s, path()},
         QByteArray(16'385, ' '),
         1,
         "{\"error\":\"Invalid history query request\"}\n"},
        {{u"--history-query"_s, path()}, "not json", 1, "{\"error\":\"Invalid history query request\"}\n"},
        {{u"--history-query"_s, home.file(u"none.sqlite"_s)},
         R"({"command":"status"})",
         1,
         "{\"error\":\"History unavailable\"}\n"},
        // Without its database the switch is a usage mistake of the command line (CommandLineTest).
        {{path(), u"--history-query"_s, path()},
         R"({"command":"status"})",
         1,
         "{\"error\":\"Invalid history query invocation\"}\n"},
        {{u"--history-query"_s, path(), u"extra"_s},
         R"({"command":"status"})",
         1,
         "{\"error\":\"Invalid history query invocation\"}\n"},
    };
    for (const auto& c : cases) {
        run = runTool(c.arguments, c.input);
        EXPECT_EQ(run.exitCode, c.status) << c.out.toStdString();
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, QByteArray());
    }
}

TEST_F(HistoryToolsTest, AReaderThatWentAwayEndsTheQueryWithStatusOne) {
    add(1'714'552'200'250, u"x"_s);
    // Standard output is a pipe whose reading end is closed before the tool writes.
    int output[2];
    // The four descriptors come from plain pipe() and are inherited by a child, so the file
    // actions below have to close them.
    int input[2];
    ASSERT_EQ(::pipe(output), 0);
    ASSERT_EQ(::pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added: the copies onto the standard streams must be
    // made before the originals are closed.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // The child must also lose its own copy of the output's reading end. With that copy open the
    // pipe would still have a reader, and the tool's write would succeed.
    for (int fd : {input[0], input[1], output[0], output[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    const QByteArray program = VELMORA_EXECUTABLE;
    const QByteArray database = QFile::encodeName(path());
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>("--history-query"),
                    const_cast<char*>(database.constData()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(output[0]);
    const char request[] = R"({"command":"list"})";
    // The request is sent after this process has closed the reading end. The tool answers a
    // request it has read, so by the time it writes no reader is left. One is taken off the size
    // to leave out the terminating zero: 18 bytes go out.
    ASSERT_EQ(::write(input[1], request, sizeof request - 1), ssize_t(sizeof request - 1));
    ::close(input[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. The tool
    // has to exit by itself with status 1 instead.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(HistoryToolsTest, TheExportToolWritesJSONLinesAStandardParserReads) {
    // Quotes and a line break in the text: unless the break is escaped, this record would spread
    // over two lines and the split below would give more than three parts.
    const HistoryEntry first = add(1'714'552'200'250, u"first \"quoted\"\nline"_s);
    const HistoryEntry second = add(1'714'552'200'251, u"second"_s, true);
    const QString out = home.file(u"history.jsonl"_s);
    ToolRun run = runTool({u"--history-export"_s, out}, {}, {{u"VELMORA_HISTORY_DB"_s, path()}});
    EXPECT_EQ(run.exitCode, 0);
    // The count goes to standard error, while the records go to the file, so standard output stays
    // empty.
    EXPECT_EQ(run.err, "exported 2 records\n");
    EXPECT_EQ(run.out, QByteArray());
    const QList<QByteArray> lines = contents(out).split('\n');
    // Two records that each end in a line break split into three parts, the last one empty.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[2], QByteArray());
    QList<QJsonObject> objects;
    for (int i = 0; i < 2; ++i) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(lines[i], &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << lines[i].toStdString();
        objects.append(document.object());
    }
    // The records come oldest first: the two dates are one millisecond apart.
    EXPECT_EQ(objects[0].value(u"raw"_s).toString(), first.raw);
    EXPECT_EQ(objects[0].value(u"time"_s).toString(), u"2024-05-01T08:30:00.250Z"_s);
    EXPECT_EQ(objects[1].value(u"id"_s).toString(), second.lowerId());
    EXPECT_TRUE(objects[1].value(u"cancelled"_s).toBool());

    // The located database, found without the variable (set empty); a second run keeps the first file.
    const QByteArray written = contents(out);
    // An empty value is treated like no value, so the tool looks for the database itself. The
    // output exists from the first run, and this run must fail without touching it.
    run = runTool({u"--history-export"_s, out}, {}, {{u"VELMORA_HISTORY_DB"_s, u""_s}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Cannot create output (exists or not writable); refusing to overwrite\n");
    EXPECT_EQ(contents(out), written);

    // Mistakes in the command line end with status 2 and the usage, failures while running with
    // status 1. In the last case the variable is removed and the data folder points to a place
    // without a database.
    const struct {
        QStringList arguments;
        QMap<QString, QString> environment;
        int status;
        QByteArray err;
    } cases[] = {
        {{out, u"--history-export"_s, out}, {}, 2, "usage: Velmora --history-export <output.jsonl>\n"},
        {{u"--history-export"_s, out, u"extra"_s}, {}, 2, "usage: Velmora --history-export <output.jsonl>\n"},
        {{u"--history-export"_s, home.file(u"a.jsonl"_s)},
         {{u"VELMORA_HISTORY_DB"_s, home.file(u"none.sqlite"_s)}},
         1,
         "History unavailable\n"},
        {{u"--history-export"_s, home.file(u"b.jsonl"_s)},
         {{u"VELMORA_HISTORY_DB"_s, QString()}, {u"XDG_DATA_HOME"_s, home.file(u"empty"_s)}},
         1,
         "No local history database found\n"},
    };
    for (const auto& c : cases) {
        run = runTool(c.arguments, {}, c.environment);
        EXPECT_EQ(run.exitCode, c.status) << c.err.toStdString();
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, QByteArray());
    }
    // The database is opened before the output is created, so a failed export leaves no empty file
    // behind.
    EXPECT_FALSE(QFileInfo::exists(home.file(u"a.jsonl"_s)));
}

// A start that opened the signed-out user's history beside the account's left an empty database there: the
// export takes the one that holds the history and names the other, instead of refusing.
TEST_F(HistoryToolsTest, TheExportTakesTheHistoryBesideALeftoverEmptyDatabaseAndNamesIt) {
    add(1'714'552'200'250, u"first"_s);
    add(1'714'552'200'251, u"second"_s);
    // Opening creates the file for the owner "local". The handle is not kept, as just the path is
    // needed, to find it named in the message.
    const QString leftover =
        HistoryDatabase::open(Paths::appSupport(), u"local"_s, [](const QString& label, bool create) {
            return HistoryLocalCipher(label, create);
        })->url();
    ASSERT_NE(leftover, path());
    const QString out = home.file(u"history.jsonl"_s);
    const ToolRun run = runTool({u"--history-export"_s, out}, {}, {{u"VELMORA_HISTORY_DB"_s, QString()}});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The path in the message is the leftover's, and two records means that the database holding
    // the history was the one exported. Naming the other does not change the status from 0.
    EXPECT_EQ(run.err, "exported 2 records\nnot exported: " + leftover.toUtf8() +
                           " (set VELMORA_HISTORY_DB to export it)\n");
    EXPECT_EQ(contents(out).count('\n'), 2);
}

TEST_F(HistoryToolsTest, TheRecognitionExportDecryptsTheJournals) {
    // The journal's writer in this process uses the same cipher label as the exporter, so the
    // child can open what is sealed here. Both functions share one cipher, which lives as long as
    // either of them is kept.
    const auto factory = [](bool mayCreate) {
        const auto cipher =
            std::make_shared<const HistoryLocalCipher>(RecognitionDiagnostics::cipherLabel, mayCreate);
        return RecognitionDiagnostics::Cipher{
            [cipher](const QByteArray& p, const QString& k, const QString& i) {
                return cipher->seal(p, k, i);
            },
            [cipher](const QByteArray& e, const QString& k, const QString& i) {
                return cipher->open(e, k, i);
            }};
    };
    const QString out = home.file(u"journals.json"_s);
    // Nothing recorded yet: an empty array, no key needed.
    ToolRun run = runTool({u"--recognition-export"_s, out});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "Exported local recognition diagnostics\n");
    EXPECT_EQ(QJsonDocument::fromJson(contents(out)).array(), QJsonArray());

    // Declared outside the block because the journal's name is needed later, to compare its id and
    // to damage its file.
    QString name;
    {
        RecognitionDiagnostics journal(
            RecognitionDiagnostics::defaultDirectory(), factory,
            [] { return double(QDateTime::currentMSecsSinceEpoch()) / 1000; }, false);
        name = journal.beginTrace(u"TRACE"_s);
        journal.append(name, {{"kind", "tokens"}, {"message", "{\"tokens\":[]}"}});
        // Appending goes through the journal's queue. Draining it here makes sure the records are
        // on disk before the child reads them.
        journal.queue().drain();
    }
    const QString out2 = home.file(u"journals2.json"_s);
    run = runTool({u"--recognition-export"_s, out2});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, QByteArray());
    const QJsonArray journals = QJsonDocument::fromJson(contents(out2)).array();
    ASSERT_EQ(journals.size(), 1);
    // The id is the journal's name without its last five characters.
    EXPECT_EQ(journals[0][u"id"_s].toString(), name.chopped(5));
    EXPECT_EQ(journals[0][u"trace"_s].toString(), u"TRACE"_s);
    // Index 1, because the journal already holds one event when the first append is made; the two
    // together are counted again at the end of the test.
    EXPECT_EQ(journals[0][u"events"_s][1][u"message"_s].toString(), u"{\"tokens\":[]}"_s);

    const QByteArray failure =
        "Cannot export local recognition diagnostics (key unavailable, damaged journal, or output exists)\n";
    const QByteArray usage = "usage: Velmora --recognition-export <output.json>\n";
    // The switch with nothing after it is a mistake in the command, answered in the common form.
    const QByteArray noOutput =
        (u"velmora: --recognition-export needs an output file\n\n"_s + CommandLine::usage()).toUtf8();
    const QByteArray outputFirst =
        (u"velmora: the output file must follow --recognition-export\n\n"_s + CommandLine::usage()).toUtf8();
    // The first case names a file that exists and fails with status 1. The others are mistakes in
    // the arguments and give status 2 with one of three messages, depending on what is out of
    // place.
    const struct {
        QStringList arguments;
        int status;
        QByteArray err;
    } cases[] = {
        {{u"--recognition-export"_s, out2}, 1, failure},
        {{out2, u"--recognition-export"_s}, 2, outputFirst},
        {{u"--recognition-export"_s, out2, u"x"_s}, 2, usage},
        {{u"x"_s, u"--recognition-export"_s, out2}, 2, usage},
        {{u"--recognition-export"_s}, 2, noOutput},
    };
    for (const auto& c : cases) {
        run = runTool(c.arguments);
        EXPECT_EQ(run.exitCode, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, QByteArray());
    }

    // A cut journal: what reads is exported, the cut named, and the status says something was skipped.
    QFile journalFile(RecognitionDiagnostics::defaultDirectory() + u'/' + name);
    ASSERT_TRUE(journalFile.open(QIODevice::Append));
    // The length is given because the data begins with a zero byte and would otherwise be taken
    // for an empty string. Two bytes are too few for a record, so the reader finds a cut one.
    journalFile.write("\x00\x00", 2);
    // Closing writes out the buffered bytes before the child opens the journal.
    journalFile.close();
    // A path that is not UTF-8 names exactly the file asked for.
    const QByteArray odd = QFile::encodeName(home.file(u"journals"_s)) + "\xff.json";
    run = runNative({"--recognition-export", odd});
    // Status 1 together with a written file: the export was made but is not complete.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "Exported local recognition diagnostics\nSkipped 1 damaged record\n");
    const QJsonArray partial = QJsonDocument::fromJson(nativeContents(odd)).array();
    ::unlink(odd.constData());
    ASSERT_EQ(partial.size(), 1);
    // Both events from before the cut are still there.
    EXPECT_EQ(partial[0][u"events"_s].toArray().size(), 2);
}

// Three records with the middle one damaged, to show that the export goes on after it rather than
// stopping there.
TEST_F(HistoryToolsTest, TheExportSkipsDamagedRecordsAndKeepsThePathsBytes) {
    const HistoryEntry first = add(1'714'552'200'250, u"first"_s);
    const HistoryEntry damaged = add(1'714'552'200'251, u"damaged"_s);
    const HistoryEntry last = add(1'714'552'200'252, u"last"_s);
    {
        // Sealed bytes changed on disk: that record no longer opens.
        HistoryDatabase::Statement select =
            db->prepare("SELECT json FROM records WHERE id=?", {damaged.lowerId()});
        ASSERT_EQ(select.step(), 100); // a row
        QByteArray sealed = select.blob(0);
        // One flipped bit is enough: the seal is checked as a whole when it is opened, so the
        // record is refused instead of read with wrong text.
        sealed[20] = char(sealed[20] ^ 0x01);
        db->execute("UPDATE records SET json=? WHERE id=?", {sealed, damaged.lowerId()});
    }
    const QByteArray out = QFile::encodeName(home.file(u"x"_s)) + "\xff.jsonl";
    // Both paths are passed as raw bytes, the output as an argument and the database through the
    // environment.
    const ToolRun run =
        runNative({"--history-export", out}, {"VELMORA_HISTORY_DB=" + QFile::encodeName(historyFile)});
    // As with the recognition export, skipped data gives status 1 even though the readable records
    // were written.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "exported 2 records\nskipped 1 damaged record\n");
    const QList<QByteArray> lines = nativeContents(out).split('\n');
    ASSERT_EQ(lines.size(), 3);
    // The records on either side of the damaged one follow each other directly, with no empty line
    // or placeholder in between.
    EXPECT_EQ(QJsonDocument::fromJson(lines[0]).object().value(u"id"_s).toString(), first.lowerId());
    EXPECT_EQ(QJsonDocument::fromJson(lines[1]).object().value(u"id"_s).toString(), last.lowerId());
    // No file under the name the bytes would have become as text.
    EXPECT_EQ(namesStartingWith(QFile::encodeName(home.file(QString())), 'x'),
              QList<QByteArray>{out.mid(out.lastIndexOf('/') + 1)});
    ::unlink(out.constData());
}
