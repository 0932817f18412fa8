#include "platform/Defaults.h"
#include "base/PosixError.h"
#include "base/SupportDiagnostics.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <sys/resource.h>
#include <unistd.h>

TEST(Defaults, ValuesKeepTheirTypesAcrossAReload) {
    TempHome home;
    Defaults& d = Defaults::standard();
    d.set(QStringLiteral("flag"), false);
    d.set(QStringLiteral("count"), 3);
    d.set(QStringLiteral("ratio"), 2.0);
    d.set(QStringLiteral("name"), QStringLiteral("a/b 中"));
    d.set(QStringLiteral("names"), QStringList{QStringLiteral("x"), QStringLiteral("y")});
    d.set(QStringLiteral("blob"), QByteArray("\x00\x01", 2));
    d.set(QStringLiteral("dict"),
          QVariantMap{{QStringLiteral("k"), true}, {QStringLiteral("d"), QByteArray("z")}});

    d.reload(); // a new process's view of the file
    EXPECT_EQ(d.boolValue(QStringLiteral("flag")), false);
    EXPECT_EQ(d.integerValue(QStringLiteral("count")), 3);
    EXPECT_EQ(d.boolValue(QStringLiteral("count")), std::nullopt);
    EXPECT_EQ(d.type(QStringLiteral("ratio")), Defaults::Type::Double);
    EXPECT_EQ(d.integerValue(QStringLiteral("ratio")), std::nullopt);
    EXPECT_EQ(d.textValue(QStringLiteral("name")), QStringLiteral("a/b 中"));
    EXPECT_EQ(d.textListValue(QStringLiteral("names")),
              (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    EXPECT_EQ(d.dataValue(QStringLiteral("blob")), QByteArray("\x00\x01", 2));
    EXPECT_EQ(d.textValue(QStringLiteral("blob")), std::nullopt);
    const auto dict = d.dictionaryValue(QStringLiteral("dict"));
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->value(QStringLiteral("d")).typeId(), QMetaType::QByteArray);
    EXPECT_FALSE(d.set(QStringLiteral("bad"), QVariant::fromValue(QDir())));
    EXPECT_FALSE(d.hasStoredValue(QStringLiteral("bad")));
}

TEST(Defaults, ABatchWritesTheFileOnceWhenTheOutermostEnds) {
    TempHome home;
    Defaults& d = Defaults::standard();
    d.set(QStringLiteral("before"), 1);
    const auto file = [&] {
        QFile f(d.filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray written = file();
    QSignalSpy changed(&d, &Defaults::changed);
    {
        const Defaults::Batch outer(d);
        d.set(QStringLiteral("a"), true);
        {
            const Defaults::Batch inner(d);
            d.set(QStringLiteral("b"), QStringLiteral("x"));
            d.remove(QStringLiteral("before"));
        }
        // Values and notifications at once, the file untouched until the outer batch ends.
        EXPECT_EQ(d.boolValue(QStringLiteral("a")), true);
        EXPECT_FALSE(d.hasStoredValue(QStringLiteral("before")));
        EXPECT_EQ(changed.count(), 3);
        EXPECT_EQ(file(), written);
    }
    d.reload();
    EXPECT_EQ(d.boolValue(QStringLiteral("a")), true);
    EXPECT_EQ(d.textValue(QStringLiteral("b")), QStringLiteral("x"));
    EXPECT_FALSE(d.hasStoredValue(QStringLiteral("before")));
}

TEST(Defaults, ASuiteFileThatCannotBeReadIsKnownAsSuch) {
    TempHome home;
    Defaults& d = Defaults::shared();
    d.set(QStringLiteral("item"), QByteArray("{}"));
    d.reload();
    EXPECT_FALSE(d.loadFailed());
    ASSERT_TRUE(QFile::remove(d.filePath()));
    ASSERT_TRUE(QDir().mkpath(d.filePath())); // reading a folder fails, even for root
    d.reload();
    EXPECT_TRUE(d.loadFailed());
    EXPECT_FALSE(d.value(QStringLiteral("item")).isValid());
    QDir(d.filePath()).removeRecursively();
    d.reload();
    EXPECT_FALSE(d.loadFailed());
}

TEST(Defaults, RegisteredDefaultsSitUnderStoredValuesAndAreNeverWritten) {
    TempHome home;
    Defaults& d = Defaults::standard();
    d.registerDefaults({{QStringLiteral("saveHistory"), true}});
    EXPECT_EQ(d.boolValue(QStringLiteral("saveHistory")), true);
    EXPECT_FALSE(d.hasStoredValue(QStringLiteral("saveHistory")));
    QSignalSpy spy(&d, &Defaults::changed);
    d.set(QStringLiteral("saveHistory"), false);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(d.boolValue(QStringLiteral("saveHistory")), false);
    d.remove(QStringLiteral("saveHistory"));
    EXPECT_EQ(d.boolValue(QStringLiteral("saveHistory")), true);
    d.reload();
    EXPECT_FALSE(d.value(QStringLiteral("saveHistory")).isValid());
}

TEST(Defaults, DamagedFileIsSetAsideAndDefaultsApply) {
    TempHome home;
    Defaults& d = Defaults::standard();
    QDir().mkpath(QFileInfo(d.filePath()).absolutePath());
    QFile f(d.filePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{not json");
    f.close();
    d.reload();
    EXPECT_TRUE(d.wasReset());
    EXPECT_FALSE(d.hasStoredValue(QStringLiteral("anything")));
    const auto aside =
        QDir(QFileInfo(d.filePath()).absolutePath()).entryList({QStringLiteral("*.damaged-*")}, QDir::Files);
    EXPECT_EQ(aside.size(), 1);
    d.set(QStringLiteral("k"), 1);
    d.reload();
    EXPECT_EQ(d.integerValue(QStringLiteral("k")), 1);
    EXPECT_FALSE(d.wasReset());
}

TEST(Defaults, ADeeplyNestedFileIsSetAsideLikeAnyDamagedOne) {
    TempHome home;
    Defaults& d = Defaults::standard();
    QDir().mkpath(QFileInfo(d.filePath()).absolutePath());
    // Lists and dictionaries nested far deeper than any setting; decoding them overflowed the stack at start.
    QByteArray dictionaries;
    for (int i = 0; i < 20'000; ++i) {
        dictionaries += R"({"$dictionary":{"d":)";
    }
    dictionaries += "1" + QByteArray("}}").repeated(20'000);
    const QByteArray files[] = {
        "{\"k\":" + QByteArray("[").repeated(80'000) + QByteArray("]").repeated(80'000) + "}",
        "{\"k\":" + dictionaries + "}",
    };
    for (const QByteArray& content : files) {
        QFile f(d.filePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        d.reload();
        EXPECT_FALSE(d.hasStoredValue(QStringLiteral("k")));
        EXPECT_FALSE(QFileInfo::exists(d.filePath()));
    }
    const auto aside =
        QDir(QFileInfo(d.filePath()).absolutePath()).entryList({QStringLiteral("*.damaged-*")}, QDir::Files);
    EXPECT_EQ(aside.size(), 2); // two within one millisecond must not share a name
    SupportDiagnostics::flush();
    QFile log(SupportDiagnostics::logFileURL());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains("was damaged and set aside"));
    EXPECT_TRUE(text.contains("nested deeper than")) << text.constData();

    // A value of our own that nests too deeply is refused up front instead of failing every later write.
    QVariant deep = 1;
    for (int i = 0; i < 1'000; ++i) {
        deep = QVariantList{deep};
    }
    EXPECT_FALSE(d.set(QStringLiteral("deep"), deep));
    EXPECT_FALSE(d.hasStoredValue(QStringLiteral("deep")));
    EXPECT_TRUE(d.set(QStringLiteral("shallow"), QVariantList{QVariantMap{{QStringLiteral("a"), 1}}}));
}

TEST(Defaults, AWriteThatCannotReachTheDiskIsLogged) {
    TempHome home;
    // A file standing where the config folder should be makes every write fail.
    QDir().mkpath(home.file(QStringLiteral(".config")));
    QFile blocker(home.file(QStringLiteral(".config/Velmora")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    Defaults& d = Defaults::standard();
    EXPECT_TRUE(d.set(QStringLiteral("k"), 1));
    EXPECT_EQ(d.integerValue(QStringLiteral("k")), 1); // still in effect for this run
    SupportDiagnostics::flush();
    QFile log(SupportDiagnostics::logFileURL());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("defaults suite app.velmora.mac could not be written"));
}

// Only a file that reads but does not parse is damaged. One that cannot be read stays as it is, the run goes
// on defaults, and no change of this run writes over it.
TEST(Defaults, AnUnreadableFileIsKeptAndNeverWrittenOver) {
    TempHome home;
    Defaults& d = Defaults::standard();
    d.set(QStringLiteral("k"), 1);
    const auto contents = [&] {
        QFile f(d.filePath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray saved = contents();
    ASSERT_FALSE(saved.isEmpty());
    const auto setAside = [&] {
        return QDir(QFileInfo(d.filePath()).absolutePath())
            .entryList({QStringLiteral("*.damaged-*")}, QDir::AllEntries | QDir::NoDotAndDotDot);
    };

    // Too many open files: no descriptor is left for the read. The undefined-behaviour sanitizer needs a pipe
    // the first time it checks the type of an object it has not met, so it meets the read's error first.
    static_cast<void>(SupportDiagnostics::errorFields(PosixError(EMFILE)));
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int spare = ::dup(0);
    ASSERT_GE(spare, 0);
    rlimit tight = limit;
    tight.rlim_cur = rlim_t(spare);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    d.reload();
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::close(spare);
    EXPECT_FALSE(d.hasStoredValue(QStringLiteral("k")));
    EXPECT_FALSE(d.wasReset()); // unknown, not reset
    EXPECT_TRUE(d.set(QStringLiteral("other"), 2));
    EXPECT_EQ(d.integerValue(QStringLiteral("other")), 2); // in effect for this run
    EXPECT_EQ(contents(), saved);
    EXPECT_TRUE(setAside().isEmpty());
    d.reload();
    EXPECT_EQ(d.integerValue(QStringLiteral("k")), 1);

    // A folder in its place reads with an error too: it is left where it is.
    ASSERT_TRUE(QFile::remove(d.filePath()));
    ASSERT_TRUE(QDir().mkpath(d.filePath()));
    d.reload();
    d.set(QStringLiteral("k"), 3);
    EXPECT_TRUE(QFileInfo(d.filePath()).isDir());
    EXPECT_TRUE(setAside().isEmpty());
    SupportDiagnostics::flush();
    QFile log(SupportDiagnostics::logFileURL());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("defaults suite app.velmora.mac could not be read"));
}
