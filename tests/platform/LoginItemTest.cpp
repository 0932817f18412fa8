/*
 * Exercises the autostart desktop entry that stands for the login item, on real files under a
 * temporary home. The tests go through registering and removing it, an entry that is present but
 * hidden, and a folder that can't be created. setEnabled answers with nothing on success and with
 * an error text on failure.
 */
#include "base/AtomicFile.h"
#include "platform/linux/XdgAutostartLoginItem.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

// The home comes first, so that the paths asked for below lie inside it.
TEST(XdgAutostartLoginItem, RegistersAnEntryThatStartsThisExecutable) {
    TempHome home;
    XdgAutostartLoginItem item;
    const QString path = home.file(QStringLiteral(".config/autostart/velmora.desktop"));
    EXPECT_EQ(XdgAutostartLoginItem::entryPath(), path);
    EXPECT_FALSE(item.isEnabled());
    EXPECT_EQ(item.setEnabled(false), std::nullopt); // nothing to remove
    ASSERT_EQ(item.setEnabled(true), std::nullopt);
    EXPECT_TRUE(item.isEnabled());
    const QByteArray entry = AtomicFile::read(path).value_or(QByteArray());
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
    // The line breaks on both sides make this match the whole Exec line, with the path in quotes
    // and no arguments after it.
    const QByteArray exec = "\nExec=\"" + QFile::encodeName(QCoreApplication::applicationFilePath()) + "\"\n";
    EXPECT_TRUE(entry.contains(exec)) << entry.constData();
    ASSERT_EQ(item.setEnabled(false), std::nullopt);
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(QFile::exists(path));
}

TEST(XdgAutostartLoginItem, AnEntryTheUserSwitchedOffIsNotEnabled) {
    TempHome home;
    QDir().mkpath(home.file(QStringLiteral(".config/autostart")));
    // Hidden=true makes a desktop entry count as absent, so isEnabled can't go by the file's
    // existence alone.
    ASSERT_TRUE(AtomicFile::write(XdgAutostartLoginItem::entryPath(),
                                  "[Desktop Entry]\nType=Application\nExec=velmora\nHidden=true\n"));
    EXPECT_FALSE(XdgAutostartLoginItem().isEnabled());
}

TEST(XdgAutostartLoginItem, AFailedRegistrationSaysWhy) {
    TempHome home;
    QDir().mkpath(home.file(QStringLiteral(".config")));
    // A plain file in the folder's place makes creating the folder fail even for root, whom
    // missing write permission would not stop.
    QFile blocker(home.file(QStringLiteral(".config/autostart"))); // a file where the folder belongs
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    XdgAutostartLoginItem item;
    const auto error = item.setEnabled(true);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->isEmpty());
    EXPECT_FALSE(item.isEnabled());
}
