#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QCoro/QCoroFwd>
#include <QList>
#include <QString>
#include <optional>
#include <stop_token>

struct HttpRequest;

// The client of the backend's uploads space: the records of the signed-in user's files, the folder of a file,
// the failures with their messages, and the requests that list, delete and upload files. It keeps no state
// of its own; each operation takes the session token (or reads it), awaits its answer and returns or throws.
// The operations may be awaited from any thread with an event loop; their transfers run on the HTTP session's
// worker and the keychain is read on Qt's thread pool, never on the awaiting thread.
namespace VelmoraUpload {

// One uploaded file. `token` is its identity everywhere in the uploads space.
struct File {
    QString token;
    QString name;
    qint64 size = 0;
    QString type;
    double exp = 0; // expiry, milliseconds since 1970
    double at = 0;  // upload time, milliseconds since 1970
    QString url;

    bool operator==(const File&) const = default;
};

// The listing of the space.
struct Index {
    qint64 used = 0;
    qint64 limit = 0;
    qint64 file_limit = 0;
    qint64 keep = 0;
    qint64 keep_max = 0;
    QList<File> files;

    bool operator==(const Index&) const = default;
};

enum class Folder { image, video, audio, document, archive, other };
const QList<Folder>& allFolders(); // in the order above
QString rawValue(Folder folder);
std::optional<Folder> folderFromRawValue(const QString& raw);

// What every operation throws besides CancellationError (never shown) and, for a listing, Json::DecodeError.
class Failure : public Error {
public:
    enum class Kind { spaceFull, tooLarge, server, signIn, network };

    static Failure spaceFull() { return Failure(Kind::spaceFull, 0); }
    static Failure tooLarge(qint64 limit) { return Failure(Kind::tooLarge, limit); }
    static Failure server(int status) { return Failure(Kind::server, status); }
    static Failure signIn() { return Failure(Kind::signIn, 0); }
    static Failure network() { return Failure(Kind::network, 0); }

    Kind kind() const { return m_kind; }
    // The size limit of tooLarge, the HTTP status of server (0 without one); 0 for the other kinds.
    qint64 payload() const { return m_payload; }
    // The user's message in the interface language.
    QString errorDescription() const;

    bool operator==(const Failure& other) const {
        return m_kind == other.m_kind && m_payload == other.m_payload;
    }

private:
    Failure(Kind kind, qint64 payload);
    Kind m_kind;
    qint64 m_payload;
};

// The "session" item of the auth keychain; none when it is missing, unreadable or empty. Synchronous: a
// keychain call bounded by its deadline.
std::optional<QString> sessionToken();

// The request step: a 200 answer's body, or the failure of any other answer or of the transfer. A cancelled
// request (through `cancel` or the transfer's own cancellation) throws CancellationError.
QCoro::Task<QByteArray> send(HttpRequest request, std::stop_token cancel = {});

// The listing; with no token passed the keychain's is read, and without one signIn is thrown unsent.
QCoro::Task<Index> fetchIndex(std::optional<QString> sessionToken = std::nullopt,
                              std::stop_token cancel = {});
// Strict decoding of a listing: every key required, sizes exact integers. Throws Json::DecodeError.
Index decodeIndex(const QByteArray& body);
QCoro::Task<void> deleteFile(QString fileToken, std::optional<QString> sessionToken = std::nullopt,
                             std::stop_token cancel = {});

Folder folder(const File& file);

// ---- transfer

// Sends the local file at `path` under `name` and returns its link: directly up to 8 MiB (falling back to
// parts when the service has no direct uploads), in parts above. Throws Failure, CancellationError, or
// FileError when the file cannot be opened or read once a multipart upload began.
QCoro::Task<QString> upload(QString path, QString name, std::stop_token cancel = {});
QCoro::Task<QString> uploadDirect(QString path, QString name, std::stop_token cancel = {});
QCoro::Task<QString> uploadMultipart(QString path, QString name, qint64 size, std::stop_token cancel = {});

inline constexpr qint64 directLimit = 8 * 1024 * 1024;

// The MIME type sent for a name, from its extension alone.
QString mimeType(const QString& name);

// A local file that could not be opened or read during a multipart upload.
class FileError : public Error {
public:
    FileError(int posixError, QString description)
        : Error(QStringLiteral("NSPOSIXErrorDomain"), posixError, std::move(description)) {}
};

} // namespace VelmoraUpload
