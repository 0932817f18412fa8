#include "platform/Defaults.h"
#include "base/SupportDiagnostics.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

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
    EXPECT_FALSE(d.hasStoredValue(QStringLiteral("anything")));
    const auto aside =
        QDir(QFileInfo(d.filePath()).absolutePath()).entryList({QStringLiteral("*.damaged-*")}, QDir::Files);
    EXPECT_EQ(aside.size(), 1);
    d.set(QStringLiteral("k"), 1);
    d.reload();
    EXPECT_EQ(d.integerValue(QStringLiteral("k")), 1);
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
