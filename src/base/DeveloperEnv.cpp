/*
 * Reads a KEY=VALUE file afresh into a map. The whole file is read and decoded before a line is
 * looked at, so a read error or bad UTF-8 yields an empty map, not a partial one.
 */
#include "base/DeveloperEnv.h"

#include "BuildInfo.h"
#include "base/Paths.h"

#include <QFile>
#include <QStringDecoder>

using namespace Qt::Literals::StringLiterals;

namespace SupportDiagnostics {

QString developerEnvFileURL() {
    return Paths::home() + u'/' + QString::fromUtf8(BuildInfo::developerEnvDir) + u"/velmora.env"_s;
}

DeveloperEnv loadDeveloperEnv() {
    QFile file(developerEnvFileURL());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return {};
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens in this conversion to QString, so hasError means something only after it.
    // Being stateless, the decoder also counts a sequence cut off at the end as an error.
    const QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return {};
    }
    // Spaces, tabs and the other space separators; line breaks are not trimmed.
    auto isSpace = [](QChar c) {
        return c == u'\t' || c.category() == QChar::Separator_Space;
    };
    DeveloperEnv env;
    for (QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
        if (line.endsWith(u'\r')) {
            line.chop(1); // files saved with CR LF line ends
        }
        while (!line.isEmpty() && isSpace(line.front())) {
            line = line.sliced(1);
        }
        while (!line.isEmpty() && isSpace(line.back())) {
            line.chop(1);
        }
        if (line.isEmpty() || line.startsWith(u'#')) {
            continue;
        }
        // The first "=" splits: "A=b=c" gives "A" and "b=c". Spaces beside it stay, so "A = b" has
        // the key "A ".
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0) {
            continue;
        }
        // A repeated key keeps its last value.
        env.insert(line.first(equals).toString(), line.sliced(equals + 1).toString());
    }
    return env;
}

} // namespace SupportDiagnostics
