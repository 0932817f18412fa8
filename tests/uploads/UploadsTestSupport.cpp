#include "UploadsTestSupport.h"

#include "core/AuthKeychain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

UploadsTest::UploadsTest() {
    backend.serveAsBackend();
    setSession(u"session-token"_s);
}

UploadsTest::~UploadsTest() = default;

void UploadsTest::setSession(const std::optional<QString>& token) {
    AuthKeychain::replace(u"session"_s, token);
}

QByteArray UploadsTest::pattern(qint64 size) {
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    // The 256-byte cycle shifts by one every 4096 bytes: byte 0 is 0 and byte 4096 is 1, so
    // neighbouring blocks differ.
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = char((i * 31 + i / 4096) & 0xff);
    }
    return bytes;
}

QString UploadsTest::makeFile(const QString& name, qint64 size) {
    const QString path = home.file(u"picked/"_s + name);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pattern(size));
    return path;
}

bool UploadsTest::waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    return QTest::qWaitFor(condition, timeoutMs);
}
