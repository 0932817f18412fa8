/*
 * Talks to the uploads service over HTTP: it lists, deletes and sends files, and sorts listed
 * files into folders by MIME type. Requests are built from an encoded URL and a session token,
 * then pass through one awaiting step that returns the body of a 200 answer or throws a typed
 * failure. The abort of a broken upload skips that step, since nobody waits for its answer. A
 * small file goes in one request; a larger one is begun, sent in numbered parts and completed, in
 * that order, and a failure after the begin triggers the abort. No state is kept between calls
 * apart from constant tables.
 */
#include "uploads/VelmoraUpload.h"

#include "backend/Backend.h"
#include "base/Cancellation.h"
#include "base/Json.h"
#include "base/Text.h"
#include "core/AuthKeychain.h"
#include "core/InterfaceLanguage.h"
#include "net/HttpSession.h"
#include "uploads/UploadByteFormatter.h"
#include "uploads/UploadPool.h"

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <QFile>
#include <QFuture>
#include <QHash>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace VelmoraUpload {

namespace {

constexpr double plainTimeout = 60.0;
// Applies to each request that carries file bytes, so a multipart upload gets this allowance anew
// for each part, not once for the whole file.
constexpr double fileDataTimeout = 120.0;

// The session token, read on Qt's thread pool: a keychain call may wait for the Secret Service up to its
// deadline, and the awaiting thread (usually the main one) must not.
QCoro::Task<std::optional<QString>> readSessionToken() {
    QFuture<std::optional<QString>> future = UploadPool::run([] { return sessionToken(); });
    std::optional<QString> token = co_await future;
    co_return token;
}

// The base URL with each segment percent-encoded as one segment, so no value from outside can add a segment,
// climb out of the path or start a query. Empty and dot segments are refused before anything is sent.
QUrl requestURL(const QStringList& segments, const QByteArray& encodedQuery = {}) {
    // The base may carry a path of its own. Without the slash added below, a base ending in "/api"
    // would run into the first segment and give "/apiv1/uploads".
    QByteArray encoded = Backend::baseURL().toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (!encoded.endsWith('/')) {
        encoded += '/';
    }
    QByteArrayList parts;
    for (const QString& segment : segments) {
        // Percent-encoding leaves dots as they are, so "." and ".." would reach the URL as path
        // steps; they have to be refused by value. An empty segment would make a deletion address
        // the list instead of one file.
        if (segment.isEmpty() || segment == u"."_s || segment == u".."_s) {
            throw Failure::server(0);
        }
        // A slash inside a value becomes "%2F": the token "a/b" turns into the single segment
        // "a%2Fb".
        parts.append(QUrl::toPercentEncoding(segment));
    }
    encoded += parts.join('/');
    // The query is appended as it stands, so callers must already have encoded its values with
    // queryValue.
    if (!encodedQuery.isEmpty()) {
        encoded += '?' + encodedQuery;
    }
    // Strict mode takes the bytes as already encoded and yields an invalid URL on malformed input
    // instead of repairing it.
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

// Leaves the body unset: jsonRequest fills it with bytes, the file uploads point it at a window of
// an open file, and listing and deletion send none.
HttpRequest makeRequest(const QUrl& url, const QByteArray& method, const QString& token,
                        double timeout = plainTimeout) {
    HttpRequest request;
    request.url = url;
    request.method = method;
    request.timeoutSeconds = timeout;
    request.headers.set("Authorization", "Bearer " + token.toUtf8());
    return request;
}

// The shape shared by the begin, complete and abort steps: a POST with a JSON body and the short
// timeout.
HttpRequest jsonRequest(const QUrl& url, const QString& token, const Json::Value& body) {
    HttpRequest request = makeRequest(url, "POST", token);
    request.headers.set("Content-Type", "application/json");
    if (std::optional<QByteArray> bytes = Json::encode(body)) {
        request.body = std::move(*bytes);
    }
    return request;
}

// A query value with everything outside the unreserved characters percent-encoded ("&", "=", "+" and "#"
// included), so a value can never add or end a query item.
QByteArray queryValue(const QString& value) {
    return QUrl::toPercentEncoding(value);
}

// Treats unparsable bytes and valid JSON of another shape, such as "[]", alike, so callers can
// look up members without checking the type again.
std::optional<Json::Value> answerObject(const QByteArray& body) {
    std::optional<Json::Value> value = Json::parse(body);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return value;
}

// A missing member and one of another type, null included, both give none. An empty string still
// counts as present, so callers that need text must test for it themselves.
std::optional<QString> stringMember(const Json::Value& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return Json::toQString(*it);
}

// Runs for answers other than 200, whose body may not be JSON at all; an empty object then stands
// in, so the lookup below still works.
Failure failureFor(const HttpResponse& response) {
    const Json::Value answer = answerObject(response.body).value_or(Json::Value::object());
    switch (response.status) {
    case 413: {
        // A 413 with {"file_limit": 1048576} becomes tooLarge(1048576). Without a usable number
        // the limit is 0.
        const auto it = answer.find("file_limit");
        return Failure::tooLarge(it == answer.end() ? 0 : Json::toInt64(*it).value_or(0));
    }
    case 402:
        return Failure::spaceFull();
    case 401:
        return Failure::signIn();
    default:
        // The status is kept in the failure because upload compares it with 404 to decide whether
        // to fall back to parts.
        return Failure::server(response.status);
    }
}

// A file descriptor closed when it goes out of scope; errors on close are of no interest.
class OpenFile {
public:
    // A failed open is not thrown here but shows as a negative fd(), which callers must test
    // before asking for a size or a window. O_CLOEXEC keeps the descriptor out of programs the
    // process starts.
    explicit OpenFile(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // file that had been given the number since.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // Ownership stays with this object, so it must outlive any transfer that reads through the
    // number.
    int fd() const { return m_fd; }

    // The bytes the file holds now. Throws FileError.
    qint64 size() const {
        // Measures the open descriptor, not the path, so renaming or replacing the file meanwhile
        // does not change which file is measured.
        struct stat info {};
        if (::fstat(m_fd, &info) != 0) {
            throw FileError(errno, u"cannot read the file's attributes"_s);
        }
        return qint64(info.st_size);
    }

    // The next window of at most `limit` bytes from `offset`, never more than the file holds past it;
    // streamed from the file as the transfer sends it, so no part is held in memory. Empty at the end of the
    // file.
    HttpBodyFile window(qint64 offset, qint64 limit) const {
        // With 20 MiB in the file, an offset of 16 MiB and a limit of 8 MiB, the length is 4 MiB.
        // If the file has shrunk below the offset the difference is negative and is clamped to 0.
        // The size is read again on each call.
        return HttpBodyFile{m_fd, offset, std::min(limit, std::max<qint64>(0, size() - offset))};
    }

private:
    int m_fd;
};

// Tells the service to drop a begun multipart upload, without waiting for it: the transfer runs on the HTTP
// session's worker after the task handle is let go, and its answer is of no interest.
QCoro::Task<void> sendAbort(QString fileToken, QString uploadId) {
    // The caller drops this task while it is suspended here, which is why the parameters are taken
    // by value: references into the caller's frame would dangle. There is no stop token, so the
    // abort also goes out after a cancelled upload. When signed out it ends quietly.
    const std::optional<QString> token = co_await readSessionToken();
    if (!token) {
        co_return;
    }
    try {
        HttpSession::shared().start(jsonRequest(requestURL({u"v1"_s, u"uploads"_s, fileToken, u"abort"_s}),
                                                *token, {{"upload_id", uploadId.toStdString()}}));
    } catch (const Failure&) {
        // No path can name this upload; there is nothing to abort.
    }
}

} // namespace

// ---- records

const QList<Folder>& allFolders() {
    // Built once, on first use, and valid for the rest of the program. A new folder must be added
    // here as well, or folderFromRawValue will not find it.
    static const QList<Folder> folders{Folder::image,    Folder::video,   Folder::audio,
                                       Folder::document, Folder::archive, Folder::other};
    return folders;
}

QString rawValue(Folder folder) {
    switch (folder) {
    case Folder::image:
        return u"image"_s;
    case Folder::video:
        return u"video"_s;
    case Folder::audio:
        return u"audio"_s;
    case Folder::document:
        return u"document"_s;
    case Folder::archive:
        return u"archive"_s;
    // Leaves the switch for the return below. Having no default case lets the compiler warn when a
    // new folder lacks a name.
    case Folder::other:
        break;
    }
    return u"other"_s;
}

// Inverts rawValue by comparing with each folder's name, so the two cannot drift apart. The match
// is exact: "Image" gives none.
std::optional<Folder> folderFromRawValue(const QString& raw) {
    for (Folder folder : allFolders()) {
        if (rawValue(folder) == raw) {
            return folder;
        }
    }
    return std::nullopt;
}

Folder folder(const File& file) {
    // Lowercased first because MIME types are case-insensitive and the comparisons below are not.
    const QString type = file.type.toLower();
    if (type.startsWith(u"image/"_s)) {
        return Folder::image;
    }
    if (type.startsWith(u"video/"_s)) {
        return Folder::video;
    }
    if (type.startsWith(u"audio/"_s)) {
        return Folder::audio;
    }
    if (type == u"application/zip"_s) {
        return Folder::archive;
    }
    if (type.startsWith(u"text/"_s) || type == u"application/pdf"_s || type == u"application/json"_s ||
        type.startsWith(u"application/vnd.openxmlformats-officedocument"_s)) {
        return Folder::document;
    }
    return Folder::other;
}

// ---- failures

Failure::Failure(Kind kind, qint64 payload)
    : Error(u"VelmoraUpload.Failure"_s, qint64(kind), {})
    , m_kind(kind)
    , m_payload(payload) {}

QString Failure::errorDescription() const {
    switch (m_kind) {
    case Kind::spaceFull:
        return InterfaceLanguage::localized(u"Upload space is full"_s, u"上传空间满了"_s);
    case Kind::tooLarge: {
        const QString limit = uploadByteFormatter(m_payload);
        return InterfaceLanguage::localized(u"Over "_s + limit, u"超过 "_s + limit);
    }
    // Shares the general message at the end; the status is not shown, so server(0) and server(500)
    // read the same to the user.
    case Kind::server:
        break;
    case Kind::signIn:
        return InterfaceLanguage::localized(u"Sign in to Velmora first"_s, u"先在 Velmora 里登录"_s);
    case Kind::network:
        return InterfaceLanguage::localized(u"No connection"_s, u"网络不通"_s);
    }
    return InterfaceLanguage::localized(u"Upload failed"_s, u"上传失败"_s);
}

// ---- requests

std::optional<QString> sessionToken() {
    std::optional<QString> token = AuthKeychain::string(u"session"_s);
    // An empty item counts as signed out, so the requests fail with signIn instead of sending a
    // bearer header with no token.
    if (!token || token->isEmpty()) {
        return std::nullopt;
    }
    return token;
}

QCoro::Task<QByteArray> send(HttpRequest request, std::stop_token cancel) {
    // Checked before the start, so a stop that came earlier, for instance during a keychain read,
    // keeps the request from being sent at all.
    if (cancel.stop_requested()) {
        throw CancellationError();
    }
    const std::shared_ptr<HttpTask> task = HttpSession::shared().start(std::move(request));
    // Must stay a named local so that it is registered for the whole await. If the stop came after
    // the check above, the callback runs at once, inside this constructor. The captured shared
    // pointer keeps the task alive for it.
    std::stop_callback onCancel(cancel, [task] { task->cancel(); });
    HttpResponse response;
    try {
        response = co_await *task;
    } catch (const HttpTransferError& error) {
        // Cancellation is tested first: once a stop was requested, whatever error the transfer
        // ended with is reported as a cancellation and not as a lost connection.
        if (error.code() == HttpTransferError::Cancelled || cancel.stop_requested()) {
            throw CancellationError();
        }
        // A local problem, kept apart from the network failure. uploadDirect turns it into
        // server(0), while uploadMultipart passes it on after its abort.
        if (error.code() == HttpTransferError::CannotOpenFile) {
            throw FileError(EIO, u"cannot read the file being sent"_s);
        }
        throw Failure::network();
    }
    // Other success codes are refused too: a 204 becomes server(204).
    if (response.status != 200) {
        throw failureFor(response);
    }
    // The move is spelled out because a member of a local is not moved implicitly on return.
    co_return std::move(response.body);
}

// All or nothing: one bad entry throws away the whole listing, so callers never get a partly
// filled one.
Index decodeIndex(const QByteArray& body) {
    const Json::Value root = Json::parseOrThrow(body);
    Index index;
    index.used = Json::requireInt64(root, "used");
    index.limit = Json::requireInt64(root, "limit");
    index.file_limit = Json::requireInt64(root, "file_limit");
    index.keep = Json::requireInt64(root, "keep");
    index.keep_max = Json::requireInt64(root, "keep_max");
    const Json::Value& files = Json::require(root, "files");
    // Iterating a JSON object would silently walk its member values, and null would pass as an
    // empty list, so the type is checked first.
    if (!files.is_array()) {
        throw Json::DecodeError("files is not an array", Json::DecodeError::Kind::TypeMismatch);
    }
    // For the two times, which are held as doubles, unlike the sizes, which must be exact
    // integers.
    const auto requireNumber = [](const Json::Value& object, const char* key) {
        const std::optional<double> value = Json::toDouble(Json::require(object, key));
        if (!value) {
            throw Json::DecodeError(std::string("member is not a number: ") + key,
                                    Json::DecodeError::Kind::TypeMismatch);
        }
        return *value;
    };
    index.files.reserve(qsizetype(files.size()));
    for (const Json::Value& entry : files) {
        File file;
        file.token = Json::requireString(entry, "token");
        file.name = Json::requireString(entry, "name");
        file.size = Json::requireInt64(entry, "size");
        file.type = Json::requireString(entry, "type");
        file.exp = requireNumber(entry, "exp");
        file.at = requireNumber(entry, "at");
        file.url = Json::requireString(entry, "url");
        index.files.append(std::move(file));
    }
    return index;
}

QCoro::Task<Index> fetchIndex(std::optional<QString> sessionToken, std::stop_token cancel) {
    // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
    std::optional<QString> token = std::move(sessionToken);
    // A token passed in is used as it is and spares the keychain read.
    if (!token) {
        token = co_await readSessionToken();
    }
    if (!token) {
        throw Failure::signIn();
    }
    HttpRequest request = makeRequest(requestURL({u"v1"_s, u"uploads"_s}), "GET", *token);
    const QByteArray body = co_await send(std::move(request), cancel);
    co_return decodeIndex(body);
}

QCoro::Task<void> deleteFile(QString fileToken, std::optional<QString> sessionToken, std::stop_token cancel) {
    // Built before the token is read, so an unusable file token fails with server(0) without
    // touching the keychain.
    const QUrl url = requestURL({u"v1"_s, u"uploads"_s, fileToken});
    // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
    std::optional<QString> token = std::move(sessionToken);
    if (!token) {
        token = co_await readSessionToken();
    }
    if (!token) {
        throw Failure::signIn();
    }
    HttpRequest request = makeRequest(url, "DELETE", *token);
    // The answer's body is dropped; returning without an exception means the service said 200.
    co_await send(std::move(request), cancel);
}

// ---- transfer

QString mimeType(const QString& name) {
    // Keys must be lower case and without a dot, since the extension is lowercased before the
    // lookup.
    static const QHash<QString, QString> types{
        {u"jpg"_s, u"image/jpeg"_s},
        {u"jpeg"_s, u"image/jpeg"_s},
        {u"png"_s, u"image/png"_s},
        {u"gif"_s, u"image/gif"_s},
        {u"webp"_s, u"image/webp"_s},
        {u"heic"_s, u"image/heic"_s},
        {u"pdf"_s, u"application/pdf"_s},
        {u"txt"_s, u"text/plain"_s},
        {u"log"_s, u"text/plain"_s},
        {u"md"_s, u"text/plain"_s},
        {u"csv"_s, u"text/csv"_s},
        {u"json"_s, u"application/json"_s},
        {u"mp4"_s, u"video/mp4"_s},
        {u"mov"_s, u"video/quicktime"_s},
        {u"mp3"_s, u"audio/mpeg"_s},
        {u"m4a"_s, u"audio/mp4"_s},
        {u"zip"_s, u"application/zip"_s},
        {u"docx"_s, u"application/vnd.openxmlformats-officedocument.wordprocessingml.document"_s},
        {u"xlsx"_s, u"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"_s},
        {u"pptx"_s, u"application/vnd.openxmlformats-officedocument.presentationml.presentation"_s},
        {u"html"_s, u"text/html"_s},
        {u"htm"_s, u"text/html"_s},
        {u"svg"_s, u"image/svg+xml"_s},
    };
    // Only the last path component counts, so the dot in "v1.2/readme" is not taken for an
    // extension.
    const QString last = name.section(u'/', -1);
    const qsizetype dot = last.lastIndexOf(u'.');
    // "photo.JPG" gives "jpg" and image/jpeg; "a.tar.gz" gives "gz", which is not in the table,
    // and so application/octet-stream. A name with no dot, or ending in one, gives an empty
    // extension and the same fallback.
    const QString extension = dot < 0 ? QString() : last.mid(dot + 1).toLower();
    return types.value(extension, u"application/octet-stream"_s);
}

QCoro::Task<QString> upload(QString path, QString name, std::stop_token cancel) {
    struct stat info {};
    // Turns away directories, pipes, devices and empty files before any request is made. stat
    // follows symbolic links, so a link to a regular file is accepted.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size <= 0) {
        throw Failure::server(0);
    }
    const qint64 size = info.st_size;
    // The limit itself is included: 8388608 bytes go directly, one byte more goes in parts.
    if (size <= directLimit) {
        try {
            co_return co_await uploadDirect(path, name, cancel);
        } catch (const Failure& failure) {
            // A service without direct uploads answers 404; the same file then goes in parts.
            if (failure != Failure::server(404)) {
                throw;
            }
        }
    }
    // Placed after the handler because co_await is not allowed inside a catch block.
    co_return co_await uploadMultipart(path, name, size, cancel);
}

QCoro::Task<QString> uploadDirect(QString path, QString name, std::stop_token cancel) {
    const OpenFile file(path);
    HttpBodyFile body;
    try {
        if (file.fd() < 0) {
            throw FileError(errno, u"cannot open the file"_s);
        }
        // With no practical limit the window is the whole file as it is now, measured on the
        // descriptor that will be sent.
        body = file.window(0, std::numeric_limits<qint64>::max());
    } catch (const FileError&) {
        throw Failure::server(0);
    }
    // A file that grew past the limit since it was measured is no direct upload.
    if (body.length <= 0 || body.length > directLimit) {
        throw Failure::server(0);
    }
    const std::optional<QString> token = co_await readSessionToken();
    if (!token) {
        throw Failure::signIn();
    }
    // A file called "a&b.txt" gives "name=a%26b.txt&type=text%2Fplain".
    const QByteArray query = "name=" + queryValue(name) + "&type=" + queryValue(mimeType(name));
    HttpRequest request =
        makeRequest(requestURL({u"v1"_s, u"uploads"_s, u"direct"_s}, query), "PUT", *token, fileDataTimeout);
    // The request reads through the descriptor of the local file object, which lives in this
    // coroutine's frame until the send below has ended.
    request.bodyFile = body;
    QByteArray answer;
    try {
        answer = co_await send(std::move(request), cancel);
    } catch (const FileError&) {
        throw Failure::server(0);
    }
    const std::optional<Json::Value> object = answerObject(answer);
    const std::optional<QString> link = object ? stringMember(*object, "url") : std::nullopt;
    // A 200 without a link counts as a failure, because the link is the whole result.
    if (!link) {
        throw Failure::server(0);
    }
    co_return *link;
}

QCoro::Task<QString> uploadMultipart(QString path, QString name, qint64 size, std::stop_token cancel) {
    std::optional<QString> token = co_await readSessionToken();
    if (!token) {
        throw Failure::signIn();
    }
    const Json::Value beginBody{
        {"name", name.toStdString()}, {"size", size}, {"type", mimeType(name).toStdString()}};
    HttpRequest beginRequest = jsonRequest(requestURL({u"v1"_s, u"uploads"_s}), *token, beginBody);
    const QByteArray begun = co_await send(std::move(beginRequest), cancel);

    const std::optional<Json::Value> answer = answerObject(begun);
    const std::optional<QString> fileToken = answer ? stringMember(*answer, "token") : std::nullopt;
    const std::optional<QString> uploadId = answer ? stringMember(*answer, "upload_id") : std::nullopt;
    std::optional<qint64> partSize;
    // The presence test comes first because at() throws on a missing key.
    if (answer && answer->contains("part_size")) {
        partSize = Json::toInt64(answer->at("part_size"));
    }
    // A token that cannot be one path segment could not be addressed by the parts or the abort either.
    if (!fileToken || !uploadId || !partSize || *partSize <= 0 || fileToken->isEmpty() ||
        *fileToken == u"."_s || *fileToken == u".."_s) {
        throw Failure::server(0);
    }

    // From here on the service holds a begun upload: every failure sends the abort before it is thrown.
    std::exception_ptr failure;
    QString link;
    try {
        // Opened inside the try so that a failed open also leads to the abort.
        const OpenFile file(path);
        if (file.fd() < 0) {
            throw FileError(errno, u"cannot open the file"_s);
        }
        const QByteArray encodedId = queryValue(*uploadId);
        Json::Value parts = Json::Value::array();
        qint64 offset = 0;
        // Parts are numbered from 1. With parts of 8 MiB, a 20 MiB file gives two of 8 MiB and one
        // of 4 MiB; the fourth window is empty and ends the loop.
        for (int number = 1;; ++number) {
            if (cancel.stop_requested()) {
                throw CancellationError();
            }
            const HttpBodyFile window = file.window(offset, *partSize);
            if (window.length <= 0) {
                break;
            }
            offset += window.length;
            // Read again for each part, since a long upload may see the session replaced or signed
            // out; the next part then uses the new token or stops with signIn.
            token = co_await readSessionToken();
            if (!token) {
                throw Failure::signIn();
            }
            HttpRequest request = makeRequest(
                requestURL({u"v1"_s, u"uploads"_s, *fileToken, u"part"_s, QString::number(number)},
                           "upload_id=" + encodedId),
                "PUT", *token, fileDataTimeout);
            request.bodyFile = window;
            const QByteArray partAnswer = co_await send(std::move(request), cancel);
            const std::optional<Json::Value> partObject = answerObject(partAnswer);
            const std::optional<QString> etag = partObject ? stringMember(*partObject, "etag") : std::nullopt;
            // The completing request has to list a tag for each part, so a part without one cannot
            // be used.
            if (!etag) {
                throw Failure::server(0);
            }
            // Each inner pair becomes a member, so this appends one object. The list stays in
            // ascending part order because the parts are sent one after another.
            parts.push_back({{"part", number}, {"etag", etag->toStdString()}});
        }
        token = co_await readSessionToken();
        if (!token) {
            throw Failure::signIn();
        }
        // Here the upload id goes into JSON as it is; the percent-encoded form is for the query of
        // the part requests.
        const Json::Value completeBody{{"upload_id", uploadId->toStdString()}, {"parts", std::move(parts)}};
        HttpRequest completeRequest =
            jsonRequest(requestURL({u"v1"_s, u"uploads"_s, *fileToken, u"complete"_s}), *token, completeBody);
        const QByteArray completed = co_await send(std::move(completeRequest), cancel);
        const std::optional<Json::Value> completeObject = answerObject(completed);
        const std::optional<QString> url =
            completeObject ? stringMember(*completeObject, "url") : std::nullopt;
        if (!url) {
            throw Failure::server(0);
        }
        link = *url;
    } catch (...) {
        // Catches cancellation and file errors as well as failures, and keeps the exception with
        // its type.
        failure = std::current_exception();
    }
    if (failure) {
        // Not awaited: the coroutine runs up to its first suspension and finishes on its own, so
        // the caller gets the error without waiting for the keychain or the service.
        sendAbort(*fileToken, *uploadId);
        std::rethrow_exception(failure);
    }
    co_return link;
}

} // namespace VelmoraUpload
