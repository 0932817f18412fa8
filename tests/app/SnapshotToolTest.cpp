// The screenshot tool as a developer runs it: the product's executable with one of the "--snapshot" switches
// and an output folder, in a temporary home; offscreen for the rendered modes, on the test desktop's X server
// for the window and live modes.
#include "learning/DictionaryStore.h"
#include "platform/Defaults.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace {

// Runs the program as a child process and holds it to two things: the lines it prints and the PNG
// files it leaves. A test calls run() with one switch, builds the expected picture names itself,
// compares them with the printed lines in order, then opens pictures by name. The fixture's
// temporary home is shared with the child through the environment, so both processes work on the
// same stored settings. That is why a test calls reload() after a run, before it reads a setting
// the child could have changed.
struct SnapshotRun {
    // Stays -1 when the child timed out, did not start or crashed, so a check for 0 fails in those
    // cases too.
    int exitCode = -1;
    QStringList lines;
    QString err;
};

class SnapshotToolTest : public ::testing::Test {
protected:
    SnapshotToolTest() {
        // Only the path is set here. Unlike the runtime folder below, this one is not created.
        folder = home.file(u"pictures"_s);
        const QString runtime = home.file(u"runtime"_s);
        QDir().mkpath(runtime);
        // The XDG rules ask for a runtime folder that only its owner can enter, and Qt warns about
        // other permissions.
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Copied in the constructor's body, when the member `home` already exists; a copy taken
        // earlier would lack its folders.
        env = QProcessEnvironment::systemEnvironment(); // the temporary home's folders
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
    }

    SnapshotRun run(const QString& mode, bool offscreen) {
        QProcessEnvironment childEnv = env;
        if (offscreen) {
            childEnv.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        } else {
            // The test process may itself run offscreen, and a child that inherited the setting
            // would open no X window.
            childEnv.remove(u"QT_QPA_PLATFORM"_s);
        }
        QProcess process;
        process.setProcessEnvironment(childEnv);
        process.start(QStringLiteral(VELMORA_EXECUTABLE), {mode, folder});
        SnapshotRun result;
        // Also false when the program could not be started; the result then goes back with exit
        // code -1 and no output.
        if (!process.waitForFinished(600'000)) { // a failure cap: a loaded machine renders slowly
            process.kill();
            process.waitForFinished();
            return result;
        }
        // After a crash exitCode() means nothing, so it is not read.
        if (process.exitStatus() == QProcess::NormalExit) {
            result.exitCode = process.exitCode();
        }
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        // Skipping empty parts drops the piece after the last newline: "a\nb\n" gives two lines,
        // and no output gives an empty list, which the blocked-folder check compares with.
        result.lines = out.split(u'\n', Qt::SkipEmptyParts);
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    QString png(const QString& name) const { return folder + u'/' + name + u".png"_s; }

    // The picture at `name` decodes, at the size given in points (drawn at twice that).
    void expectPicture(const QString& name, QSize points) const {
        // A missing or undecodable file gives a null image of size 0x0, so both checks fail, with
        // the picture's name. A size of 980x660 points expects 1960x1320 pixels.
        const QImage image(png(name));
        EXPECT_FALSE(image.isNull()) << name.toStdString();
        EXPECT_EQ(image.size(), points * 2) << name.toStdString();
    }

    // Ten names, three pages and then seven settings sections. Their order matters, since callers
    // match them against the printed lines by position.
    static QStringList mainAndSettingsNames() {
        return {u"mac-main-home-light"_s,        u"mac-main-history-light"_s,
                u"mac-main-dictionary-light"_s,  u"mac-settings-general-light"_s,
                u"mac-settings-talk-light"_s,    u"mac-settings-personalization-light"_s,
                u"mac-settings-privacy-light"_s, u"mac-settings-uploads-light"_s,
                u"mac-settings-about-light"_s,   u"mac-settings-account-light"_s};
    }

    // Declared first, so it is built before the other members and destroyed after them.
    TempHome home;
    QString folder;
    QProcessEnvironment env;
};

TEST_F(SnapshotToolTest, RendersEveryPageOffscreenAndLeavesTheOnboardingStep) {
    ASSERT_FALSE(Defaults::standard().textValue(u"onboardStep"_s));
    // Kept as an optional, so that "nothing stored" can be told from a stored value when compared
    // after the run.
    const std::optional<QString> storedLanguage = Defaults::standard().textValue(u"language"_s);
    const SnapshotRun pages = run(u"--snapshot"_s, true);
    ASSERT_EQ(pages.exitCode, 0) << pages.err.toStdString();
    QStringList names;
    // Dark comes first here and light first in the later groups; the lists are compared in order,
    // so the loops must nest as the program prints.
    for (const QString& look : {u"dark"_s, u"light"_s}) {
        for (const QString& tab : {u"home"_s, u"history"_s, u"dictionary"_s}) {
            names.append(tab + u'-' + look);
        }
    }
    // The size changes fastest: history-960x640-en-light, history-760x540-en-light, then the dark
    // pair, then the same four in Chinese. Eight names.
    for (const QString& language : {u"en"_s, u"zh"_s}) {
        for (const QString& look : {u"light"_s, u"dark"_s}) {
            for (const QString& size : {u"960x640"_s, u"760x540"_s}) {
                names.append(u"history-%1-%2-%3"_s.arg(size, language, look));
            }
        }
    }
    names += {u"settings-cmd-light"_s, u"caption-status"_s};
    for (const QString& look : {u"light"_s, u"dark"_s}) {
        for (const QString& step :
             {u"0splash"_s, u"login"_s, u"mic"_s, u"accessibility"_s, u"shortcut"_s, u"trial"_s}) {
            names.append(u"onboard-"_s + step + u'-' + look);
        }
    }
    // Sixteen names for a look: one smallest home, seven sections, one notices, six dictionary
    // states, one device limit. With the 6, 8, 2 and 12 before them the list has 60.
    for (const QString& look : {u"light"_s, u"dark"_s}) {
        names.append(u"home-smallest-"_s + look);
        for (const QString& section : {u"general"_s, u"talk"_s, u"personalization"_s, u"privacy"_s,
                                       u"uploads"_s, u"about"_s, u"account"_s}) {
            names.append(u"section-"_s + section + u'-' + look);
        }
        names.append(u"notices-"_s + look);
        for (const QString& state :
             {u"loading"_s, u"empty"_s, u"grid"_s, u"no-match"_s, u"sheet"_s, u"sheet-typed"_s}) {
            names.append(u"dictionary-"_s + state + u'-' + look);
        }
        names.append(u"device-limit-"_s + look);
    }
    QStringList expected;
    for (const QString& name : names) {
        expected.append(u"snapshot "_s + png(name));
    }
    // Comparing whole lists catches a missing, an extra and a misplaced picture alike.
    EXPECT_EQ(pages.lines, expected);
    // The dictionary's sample words are shown only: the user's own files hold none of them.
    EXPECT_FALSE(QFile::exists(DictionaryStore::viewFile(u"local"_s)));
    EXPECT_FALSE(QFile::exists(DictionaryStore::legacyFile()));
    expectPicture(u"dictionary-grid-dark"_s, {980, 660});
    expectPicture(u"section-account-light"_s, {980, 660});
    expectPicture(u"home-dark"_s, {980, 660});
    expectPicture(u"settings-cmd-light"_s, {980, 660});
    expectPicture(u"history-760x540-zh-dark"_s, {760, 540});
    expectPicture(u"caption-status"_s, {420, 90});
    expectPicture(u"onboard-trial-dark"_s, {560, 520});
    // Dark pictures are dark: the page background differs from the light one.
    EXPECT_LT(qGray(QImage(png(u"home-dark"_s)).pixel(1900, 1300)),
              qGray(QImage(png(u"home-light"_s)).pixel(1900, 1300)));
    // The child wrote from its own process, so the values held here must be read again.
    Defaults::standard().reload();
    EXPECT_FALSE(Defaults::standard().textValue(u"onboardStep"_s)); // absent again
    EXPECT_EQ(Defaults::standard().textValue(u"language"_s),
              storedLanguage); // the pictures in Chinese left it

    // A folder that cannot be made: nothing written, nothing claimed, the user's step still as it was.
    Defaults::standard().set(u"onboardStep"_s, u"mic"_s);
    // The first run's pictures have to go before a plain file can take the folder's path.
    QDir(folder).removeRecursively();
    QFile blocker(folder);
    // Opening for writing creates the empty file, and no directory can be made where a file
    // exists.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const SnapshotRun blocked = run(u"--snapshot"_s, true);
    // Exit code 0 is expected here as well; only the missing lines tell that nothing was drawn.
    EXPECT_EQ(blocked.exitCode, 0) << blocked.err.toStdString();
    EXPECT_EQ(blocked.lines, QStringList());
    Defaults::standard().reload();
    EXPECT_EQ(Defaults::standard().textValue(u"onboardStep"_s), u"mic"_s);
}

TEST_F(SnapshotToolTest, BaselineRendersPagesSectionsAndCaptionStates) {
    const SnapshotRun baseline = run(u"--snapshot-baseline"_s, true);
    ASSERT_EQ(baseline.exitCode, 0) << baseline.err.toStdString();
    QStringList expected;
    // Captions come after the pages here, while the live mode prints them first. Thirteen lines.
    for (const QString& name : mainAndSettingsNames() + QStringList{u"mac-caption-status-listening"_s,
                                                                    u"mac-caption-status-polishing"_s,
                                                                    u"mac-caption-status-translating"_s}) {
        expected.append(u"snapshot "_s + png(name));
    }
    EXPECT_EQ(baseline.lines, expected);
    expectPicture(u"mac-settings-uploads-light"_s, {980, 660});
    expectPicture(u"mac-caption-status-polishing"_s, {300, 64});
    // The settings panel covers part of the page: its picture is not the bare home page.
    EXPECT_NE(QImage(png(u"mac-settings-general-light"_s)), QImage(png(u"mac-main-home-light"_s)));
}

TEST_F(SnapshotToolTest, WindowModeImagesTheMainWindowOffScreen) {
    const SnapshotRun window = run(u"--snapshot-window"_s, false);
    ASSERT_EQ(window.exitCode, 0) << window.err.toStdString();
    const QStringList names = mainAndSettingsNames();
    // Two lines a picture, twenty in all. Asserted, because the loop indexes up to 2 * i + 1.
    ASSERT_EQ(window.lines.size(), names.size() * 2) << window.lines.join(u'\n').toStdString();
    // Accepts, for example, "  sidebar-selected rows: home:[12, 13] history:[]": a word, a colon
    // and bracketed numbers, with a space between groups. Brackets may be empty.
    const QRegularExpression rows(u"^  sidebar-selected rows: ((\\w+:\\[[0-9, ]*\\])( |$))*$"_s);
    for (qsizetype i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        const QImage image(png(names[i]));
        ASSERT_FALSE(image.isNull());
        // The expected size comes from the decoded file, so the printed numbers must agree with
        // the picture whatever size the window got.
        EXPECT_EQ(window.lines[2 * i], u"window "_s + png(names[i]) + u' ' + QString::number(image.width()) +
                                           u'x' + QString::number(image.height()));
        EXPECT_GE(image.width(), 760);
        EXPECT_TRUE(rows.match(window.lines[2 * i + 1]).hasMatch()) << window.lines[2 * i + 1].toStdString();
    }
}

TEST_F(SnapshotToolTest, LiveModeCapturesTheWindowsFromTheXServer) {
    const SnapshotRun live = run(u"--snapshot-live"_s, false);
    ASSERT_EQ(live.exitCode, 0) << live.err.toStdString();
    const QStringList names =
        QStringList{u"mac-caption-status-listening"_s, u"mac-caption-status-polishing"_s,
                    u"mac-caption-status-translating"_s} +
        mainAndSettingsNames();
    // One line a picture in this mode, so line i belongs to name i.
    ASSERT_EQ(live.lines.size(), names.size()) << live.lines.join(u'\n').toStdString();
    for (qsizetype i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        const QImage image(png(names[i]));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(live.lines[i], u"live "_s + png(names[i]) + u" (QScreen::grabWindow "_s +
                                     QString::number(image.width()) + u'x' + QString::number(image.height()) +
                                     u")"_s);
    }
}

} // namespace
