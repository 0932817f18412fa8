/*
 * Checks how the developer env file is found and parsed, by writing real files below a temporary
 * home and comparing the loaded map.
 */
#include "base/DeveloperEnv.h"

#include "BuildInfo.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::Literals::StringLiterals;

namespace {

void writeEnvFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // On failure this leaves the helper only, and the calling test carries on. On success the
    // QFile destructor flushes and closes the file, so the loader sees all the bytes.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

TEST(DeveloperEnv, ReadsKeyValueLinesByTheRules) {
    // Has to exist before the path is asked for, since the path is built from the home folder.
    TempHome home;
    EXPECT_TRUE(SupportDiagnostics::loadDeveloperEnv().isEmpty()); // no file

    const QString path = SupportDiagnostics::developerEnvFileURL();
    EXPECT_EQ(path, home.path() + u'/' + QString::fromUtf8(BuildInfo::developerEnvDir) + u"/velmora.env"_s);
    writeEnvFile(path, u"# comment\n"
                       "   # indented comment\n"
                       "\n"
                       "SONIOX_API_KEY=abc=def==\n"
                       " KEY = value \n"
                       "export OPENAI_API_KEY=sk-1\n"
                       "QUOTED=\"quoted value\"\n"
                       "=under the empty key\n"
                       "no equals sign\n"
                       "DUP=first\n"
                       "DUP=second\n"
                       "CRLF=windows\r\n"
                       "\t\u3000TABBED=x\t\n"
                       "lower=case"_s.toUtf8());
    // Lines are trimmed as a whole, then split at the first equals sign. " KEY = value " becomes
    // "KEY = value" and so gives "KEY " and " value". Quotes and "export" stay, and the last
    // duplicate wins.
    const SupportDiagnostics::DeveloperEnv expected = {
        {u"SONIOX_API_KEY"_s, u"abc=def=="_s},
        {u"KEY "_s, u" value"_s},
        {u"export OPENAI_API_KEY"_s, u"sk-1"_s},
        {u"QUOTED"_s, u"\"quoted value\""_s},
        {u""_s, u"under the empty key"_s},
        {u"DUP"_s, u"second"_s},
        {u"CRLF"_s, u"windows"_s},
        {u"TABBED"_s, u"x"_s},
        {u"lower"_s, u"case"_s},
    };
    EXPECT_EQ(SupportDiagnostics::loadDeveloperEnv(), expected);

    // The bytes ff and fe cannot occur in UTF-8, so even a line with a proper key gives no entry.
    writeEnvFile(path, "KEY=\xff\xfe broken\n");
    EXPECT_TRUE(SupportDiagnostics::loadDeveloperEnv().isEmpty());
}
