/*
 * Plays the server side of an upload protocol in memory: the constructor registers route handlers
 * on the backend, and tests steer and inspect the outcome through the setters and getters below.
 * Handlers and object share one State through a shared pointer, and both sides lock its mutex for
 * the length of a call. A direct PUT puts a file straight into the list. A multipart upload goes
 * from begin, through parts numbered from 1 in order, to complete, which moves it into that list,
 * or to abort, which drops it.
 */
#include "support/StandInUploads.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QUrl>

#include <mutex>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;
using Request = StandInBackend::Request;

namespace {

// A multipart upload between its begin and its complete or abort. `size` is what the client
// announced, `received` what its parts added up to; the stored file gets `received`.
struct OpenUpload {
    QString token;
    QString name;
    QString type;
    qint64 size = 0;
    QByteArray bytes;
    qint64 received = 0;
    int nextPart = 1;
};

// One query item's value, decoded strictly as the client writes it: "+" stays a plus.
QString queryItem(const QString& query, const QString& key) {
    // The key is compared as it stands and only the value is decoded: "name=a%2Bb+c" gives "a+b+c"
    // for "name". The first match wins, and a missing key gives an empty string, just as an empty
    // value does.
    for (const QString& item : query.split(u'&')) {
        const qsizetype equals = item.indexOf(u'=');
        if (equals > 0 && item.left(equals) == key) {
            return QUrl::fromPercentEncoding(item.mid(equals + 1).toLatin1());
        }
    }
    return {};
}

// The segments of a recorded path after "v1/uploads/", each percent-decoded.
QStringList segmentsAfter(const QString& path, const QString& prefix) {
    QStringList segments;
    // Splits before decoding, so an encoded slash stays inside its segment:
    // "v1/uploads/a%2Fb/part/2" gives "a/b", "part" and "2". The prefix is cut off by length,
    // without a check that it is there.
    for (const QString& raw : path.mid(prefix.size()).split(u'/')) {
        segments.append(QUrl::fromPercentEncoding(raw.toLatin1()));
    }
    return segments;
}

} // namespace

// The methods here take no lock; the caller must already hold the mutex, which is not recursive,
// so locking it again inside them would deadlock.
struct StandInUploads::State {
    mutable std::mutex mutex;
    QString sessionToken;
    bool direct = true;
    qint64 partSize = 5 * 1024 * 1024;
    QString nextUploadId;
    bool keepsBytes = true;
    qint64 limit = 1024LL * 1024 * 1024;
    qint64 fileLimit = 100LL * 1024 * 1024;
    QList<StoredFile> files;
    QMap<QString, OpenUpload> uploads; // by upload id
    QMap<QString, int> downloads;
    int counter = 0;
    QUrl base;

    bool authorized(const Request& request) const {
        return request.header("Authorization") == QByteArray("Bearer " + sessionToken.toUtf8()).trimmed();
    }

    // The size comes separately because the bytes may be dropped here. The times are made up but
    // repeatable: a file stored while the counter is 3 gets 1700000000003 as `at`, and `exp` is
    // seven days after 1.7e12, 1700604800000, whatever the counter.
    StoredFile store(const QString& token, const QString& name, const QString& type, qint64 size,
                     QByteArray bytes) {
        StoredFile file{token,
                        name,
                        type,
                        size,
                        keepsBytes ? std::move(bytes) : QByteArray(),
                        1.7e12 + counter,
                        1.7e12 + 7 * 86400000.0,
                        fileUrl(token).toString()};
        files.append(file);
        return file;
    }

    QUrl fileUrl(const QString& token) const {
        QUrl url = base;
        // Encoding the token first and setting the path strictly keeps "a/b" as the one segment
        // "a%2Fb", which the download route decodes back. In decoded mode the percent sign would
        // be encoded a second time.
        url.setPath(u"/files/"_s + QString::fromLatin1(QUrl::toPercentEncoding(token)), QUrl::StrictMode);
        return url;
    }

    Reply index() const {
        QJsonArray list;
        qint64 used = 0;
        for (const StoredFile& file : files) {
            used += file.size;
            list.append(QJsonObject{{u"token"_s, file.token},
                                    {u"name"_s, file.name},
                                    {u"size"_s, file.size},
                                    {u"type"_s, file.type},
                                    {u"exp"_s, file.exp},
                                    {u"at"_s, file.at},
                                    {u"url"_s, file.url}});
        }
        return Reply::json(QJsonObject{{u"used"_s, used},
                                       {u"limit"_s, limit},
                                       {u"file_limit"_s, fileLimit},
                                       {u"keep"_s, 7},
                                       {u"keep_max"_s, 30},
                                       {u"files"_s, list}});
    }
};

StandInUploads::StandInUploads(StandInBackend& backend, QString sessionToken)
    : m_backend(backend)
    , m_state(std::make_shared<State>()) {
    m_state->sessionToken = std::move(sessionToken);
    m_state->base = backend.baseUrl();
    // A local copy for the handlers to capture by value. Naming m_state inside them would capture
    // `this` instead, and a request served after this object is gone would reach freed memory.
    const std::shared_ptr<State> state = m_state;
    const Reply unauthorized = Reply::json(QJsonObject{{u"error"_s, u"unauthorized"_s}}, 401);
    const Reply notFound = Reply::json(QJsonObject{{u"error"_s, u"not_found"_s}}, 404);
    const Reply bad = Reply::json(QJsonObject{{u"error"_s, u"bad_request"_s}}, 400);

    backend.on("GET", u"v1/uploads", [=](const Request& request) {
        std::lock_guard lock(state->mutex);
        return state->authorized(request) ? state->index() : unauthorized;
    });

    backend.on("DELETE", u"v1/uploads/*", [=](const Request& request) {
        std::lock_guard lock(state->mutex);
        if (!state->authorized(request)) {
            return unauthorized;
        }
        const QStringList segments = segmentsAfter(request.path, u"v1/uploads/"_s);
        if (segments.size() != 1) {
            return notFound;
        }
        // Removes every file with this token and gives how many went, so a second delete answers
        // 404. The token's download count stays.
        const auto removed =
            state->files.removeIf([&](const StoredFile& file) { return file.token == segments[0]; });
        return removed ? Reply::json(QJsonObject{}) : notFound;
    });

    // Parts: "v1/uploads/<token>/part/<n>?upload_id=<id>".
    backend.on("PUT", u"v1/uploads/*", [=](const Request& request) {
        std::lock_guard lock(state->mutex);
        if (!state->authorized(request)) {
            return unauthorized;
        }
        const QStringList segments = segmentsAfter(request.path, u"v1/uploads/"_s);
        const QString id = queryItem(request.query, u"upload_id"_s);
        auto upload = state->uploads.find(id);
        // The order matters: the segment count guards the indexing, and the end check guards the
        // reads through `upload`. Parts must come in sequence: after two of them `nextPart` is 3,
        // so "part/3" is taken while a repeated "part/2" or an early "part/4" gets 400.
        if (segments.size() != 3 || segments[1] != u"part"_s || upload == state->uploads.end() ||
            upload->token != segments[0] || segments[2] != QString::number(upload->nextPart) ||
            request.body.isEmpty()) {
            return bad;
        }
        upload->received += request.body.size();
        if (state->keepsBytes) {
            upload->bytes += request.body;
        }
        return Reply::json(
            QJsonObject{{u"etag"_s, QString(u"etag-"_s + QString::number(upload->nextPart++))}});
    });

    backend.on("PUT", u"v1/uploads/direct", [=](const Request& request) {
        std::lock_guard lock(state->mutex);
        if (!state->authorized(request)) {
            return unauthorized;
        }
        if (!state->direct) {
            return notFound;
        }
        const QString token = u"d"_s + QString::number(++state->counter);
        const StoredFile file =
            state->store(token, queryItem(request.query, u"name"_s), queryItem(request.query, u"type"_s),
                         request.body.size(), request.body);
        return Reply::json(QJsonObject{{u"url"_s, file.url}});
    });

    backend.on("POST", u"v1/uploads", [=](const Request& request) {
        std::lock_guard lock(state->mutex);
        if (!state->authorized(request)) {
            return unauthorized;
        }
        const QJsonObject body = request.json();
        if (!body.value(u"name"_s).isString() || !body.value(u"size"_s).isDouble() ||
            !body.value(u"type"_s).isString()) {
            return bad;
        }
        OpenUpload upload;
        upload.token = u"m"_s + QString::number(++state->counter);
        upload.name = body.value(u"name"_s).toString();
        upload.type = body.value(u"type"_s).toString();
        upload.size = body.value(u"size"_s).toInteger();
        // A planted id serves one begin and is cleared by it; otherwise the id shares the token's
        // number, as in "m3" and "upload-3". A begin refused above leaves the planted id for the
        // next.
        const QString id = state->nextUploadId.isEmpty() ? u"upload-"_s + QString::number(state->counter)
                                                         : std::exchange(state->nextUploadId, QString());
        state->uploads.insert(id, upload);
        return Reply::json(
            QJsonObject{{u"token"_s, upload.token}, {u"upload_id"_s, id}, {u"part_size"_s, state->partSize}});
    });

    // "v1/uploads/<token>/complete" and "v1/uploads/<token>/abort".
    backend.on("POST", u"v1/uploads/*", [=](const Request& request) {
        std::lock_guard lock(state->mutex);
        if (!state->authorized(request)) {
            return unauthorized;
        }
        const QStringList segments = segmentsAfter(request.path, u"v1/uploads/"_s);
        const QJsonObject body = request.json();
        const QString id = body.value(u"upload_id"_s).toString();
        auto upload = state->uploads.find(id);
        if (segments.size() != 2 || upload == state->uploads.end() || upload->token != segments[0]) {
            return notFound;
        }
        if (segments[1] == u"abort"_s) {
            state->uploads.erase(upload);
            return Reply::json(QJsonObject{});
        }
        if (segments[1] != u"complete"_s) {
            return notFound;
        }
        const QJsonArray parts = body.value(u"parts"_s).toArray();
        // The client must list exactly the parts taken: with `nextPart` at 3 that is two, numbered
        // 1 and 2 in order, with the etags handed out for them. A refusal leaves the upload open,
        // so complete can be sent again.
        if (parts.size() != upload->nextPart - 1) {
            return bad;
        }
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const QJsonObject part = parts[i].toObject();
            if (part.value(u"part"_s).toInteger() != i + 1 ||
                part.value(u"etag"_s).toString() != u"etag-"_s + QString::number(i + 1)) {
                return bad;
            }
        }
        // Copied first, because erasing invalidates the iterator.
        const OpenUpload done = *upload;
        state->uploads.erase(upload);
        const StoredFile file = state->store(done.token, done.name, done.type, done.received, done.bytes);
        return Reply::json(QJsonObject{{u"url"_s, file.url}});
    });

    backend.on("GET", u"files/*", [=](const Request& request) {
        std::lock_guard lock(state->mutex);
        const QStringList segments = segmentsAfter(request.path, u"files/"_s);
        const QString token = segments.value(0);
        // Counted before the lookup, so a request for an unknown or deleted token counts too.
        ++state->downloads[token];
        for (const StoredFile& file : state->files) {
            if (file.token == token) {
                return Reply::raw(file.bytes, 200, "application/octet-stream");
            }
        }
        return Reply::status(404);
    });
}

StandInUploads::~StandInUploads() = default;

void StandInUploads::setSessionToken(const QString& token) {
    std::lock_guard lock(m_state->mutex);
    m_state->sessionToken = token;
}

void StandInUploads::setDirectSupported(bool supported) {
    std::lock_guard lock(m_state->mutex);
    m_state->direct = supported;
}

void StandInUploads::setPartSize(qint64 bytes) {
    std::lock_guard lock(m_state->mutex);
    m_state->partSize = bytes;
}

void StandInUploads::setNextUploadId(const QString& id) {
    std::lock_guard lock(m_state->mutex);
    m_state->nextUploadId = id;
}

void StandInUploads::setKeepsBytes(bool keeps) {
    std::lock_guard lock(m_state->mutex);
    m_state->keepsBytes = keeps;
}

void StandInUploads::setLimits(qint64 limit, qint64 fileLimit) {
    std::lock_guard lock(m_state->mutex);
    m_state->limit = limit;
    m_state->fileLimit = fileLimit;
}

StandInUploads::StoredFile StandInUploads::addFile(const QString& token, const QString& name,
                                                   const QString& type, const QByteArray& bytes, double atMs,
                                                   double expMs, const QString& url) {
    std::lock_guard lock(m_state->mutex);
    // Calls the State method, as the public fileUrl() would lock the mutex already held here. The
    // bytes are kept whatever setKeepsBytes() says.
    StoredFile file{token, name, type,  bytes.size(),
                    bytes, atMs, expMs, url.isEmpty() ? m_state->fileUrl(token).toString() : url};
    m_state->files.append(file);
    return file;
}

QList<StandInUploads::StoredFile> StandInUploads::files() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->files;
}

StandInUploads::StoredFile StandInUploads::file(const QString& name) const {
    std::lock_guard lock(m_state->mutex);
    // Several files may share a name; the one added first is returned.
    for (const StoredFile& file : m_state->files) {
        if (file.name == name) {
            return file;
        }
    }
    return {};
}

QUrl StandInUploads::fileUrl(const QString& token) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->fileUrl(token);
}

int StandInUploads::downloads(const QString& token) const {
    std::lock_guard lock(m_state->mutex);
    // value() gives 0 for a token not requested yet and, unlike operator[], adds no entry.
    return m_state->downloads.value(token);
}

int StandInUploads::totalDownloads() const {
    std::lock_guard lock(m_state->mutex);
    int total = 0;
    for (int count : m_state->downloads) {
        total += count;
    }
    return total;
}

int StandInUploads::openUploads() const {
    std::lock_guard lock(m_state->mutex);
    return int(m_state->uploads.size());
}
