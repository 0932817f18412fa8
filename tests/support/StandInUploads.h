#pragma once

#include "support/StandInBackend.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <memory>

// The backend's uploads routes on a StandInBackend, as the client's protocol describes them: the listing,
// deletion, the direct PUT and the multipart begin, parts, complete and abort, each checking the bearer
// token. Stored files are served as plain downloads under "files/<token>" of the same server, which counts
// every download. Tests replace any route with StandInBackend::on to plant a fault (the latest route wins).
class StandInUploads {
public:
    struct StoredFile {
        QString token;
        QString name;
        QString type;
        qint64 size = 0;
        QByteArray bytes; // empty when the stand-in keeps no bytes
        double at = 0;
        double exp = 0;
        QString url;
    };

    explicit StandInUploads(StandInBackend& backend, QString sessionToken = QStringLiteral("session-token"));
    ~StandInUploads();
    StandInUploads(const StandInUploads&) = delete;
    StandInUploads& operator=(const StandInUploads&) = delete;

    void setSessionToken(const QString& token);
    // Off: the direct PUT answers 404, as a service without direct uploads does.
    void setDirectSupported(bool supported);
    void setPartSize(qint64 bytes);
    // The upload id the next begin hands out (default "upload-<n>").
    void setNextUploadId(const QString& id);
    // Off: received file bytes are counted, not kept (for transfers too large to keep).
    void setKeepsBytes(bool keeps);
    void setLimits(qint64 limit, qint64 fileLimit);

    // Adds a listed file; an empty `url` serves its bytes from this server.
    StoredFile addFile(const QString& token, const QString& name, const QString& type,
                       const QByteArray& bytes, double atMs, double expMs = 0, const QString& url = {});
    QList<StoredFile> files() const;
    // The file stored under a name, or an empty record.
    StoredFile file(const QString& name) const;
    QUrl fileUrl(const QString& token) const;
    int downloads(const QString& token) const;
    int totalDownloads() const;
    // Multipart uploads begun and not yet completed or aborted.
    int openUploads() const;

    struct State;

private:
    StandInBackend& m_backend;
    std::shared_ptr<State> m_state;
};
