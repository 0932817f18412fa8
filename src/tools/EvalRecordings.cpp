#include "tools/EvalRecordings.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/Paths.h"
#include "history/HistoryStore.h"
#include "tools/EvalJson.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTimeZone>

using namespace Qt::Literals::StringLiterals;

namespace EvalRecordings {

namespace {

// Made private on every save rather than once: a folder removed while the program runs comes back with the
// next recording instead of losing every later one.
QString privateFolder(const QString& folder) {
    Paths::ensurePrivateFolder(folder);
    return folder;
}

} // namespace

QString evalDirectory() {
    return Paths::appSupport() + u"/eval"_s;
}

QString stem(qint64 atMs) {
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(atMs, QTimeZone::utc());
    return u"rec-"_s + at.toString(u"yyyy-MM-ddTHH-mm-ss"_s) + u"Z"_s;
}

std::optional<QByteArray> infoJSON(const QVariantMap& info) {
    return EvalJson::pretty(info);
}

void save(const QString& folder, qint64 atMs, const QByteArray& pcm, const QVariantMap& info) {
    const QString base = privateFolder(folder) + u'/' + stem(atMs);
    // A recording of the same second replaces the earlier one: its baseline described other audio.
    QFile::remove(base + u".baseline.txt"_s);
    AtomicFile::write(base + u".wav"_s, HistoryStore::wavFileData(pcm), 0600);
    if (const std::optional<QByteArray> json = infoJSON(info)) {
        AtomicFile::write(base + u".json"_s, *json, 0600);
    } else {
        // No stale description beside new audio.
        QFile::remove(base + u".json"_s);
    }
    prune(folder);
}

void prune(const QString& folder) {
    const QDir dir(folder);
    QStringList recordings;
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort)) {
        if (name.startsWith(u"rec-"_s) && name.endsWith(u".wav"_s)) {
            recordings.append(name);
        }
    }
    if (recordings.size() <= kept) {
        return;
    }
    // The stems carry the UTC time at fixed width: the order of the texts is the order of the saves.
    std::sort(recordings.begin(), recordings.end());
    for (qsizetype i = 0; i < recordings.size() - kept; ++i) {
        const QString base = folder + u'/' + recordings.at(i).chopped(4);
        QFile::remove(base + u".wav"_s);
        QFile::remove(base + u".json"_s);
        QFile::remove(base + u".baseline.txt"_s);
    }
}

void saveEvalRecording(const QByteArray& pcm, const QVariantMap& info) {
    save(evalDirectory(), Clock::current().nowMs(), pcm, info);
}

void pruneEvalRecordings() {
    prune(evalDirectory());
}

} // namespace EvalRecordings
