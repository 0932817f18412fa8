/*
 * Tests how a file is shown in the desktop's file manager. With a fake file manager registered on
 * the session bus, the request must arrive there over D-Bus; without one, the containing folder
 * must be opened through Qt's URL handler. Both receivers record what they are given, and the
 * tests spin the event loop until something has been recorded.
 */
#include "UploadsTestSupport.h"

#include "platform/FileReveal.h"
#include "uploads/UploadSpaceController.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDesktopServices>
#include <QFile>
#include <QUrl>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString fileManagerService = u"org.freedesktop.FileManager1"_s;
const QString fileManagerPath = u"/org/freedesktop/FileManager1"_s;

// The freedesktop file manager interface on a bus connection of its own, recording what it was asked to show.
class StandInFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QStringList shown;
    QString startupId;

public Q_SLOTS:
    // Exported as the D-Bus method of the same name, so the slot's name and parameter types have
    // to match the interface: a list of URIs and a startup id.
    void ShowItems(const QStringList& uris, const QString& startup) {
        shown += uris;
        startupId = startup;
    }
};

// Where the desktop's folder handler would have been asked to open a folder.
class FolderHandler : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};

// Redirects "file" URLs to `folders` for the length of each test, so no real folder window opens.
// The bus part stays off unless a test starts it, and the destructor undoes both before the
// recording members are destroyed.
class UploadRevealTest : public UploadsTest {
protected:
    UploadRevealTest() { QDesktopServices::setUrlHandler(u"file"_s, &folders, "open"); }
    ~UploadRevealTest() override {
        QDesktopServices::unsetUrlHandler(u"file"_s);
        if (bus) {
            bus->unregisterObject(fileManagerPath);
            bus->unregisterService(fileManagerService);
            QDBusConnection::disconnectFromBus(u"stand-in-file-manager"_s);
        }
    }
    // The service gets a named connection of its own, apart from the one the application code
    // uses, so calls really cross the bus. Only the first test calls this; the second relies on
    // nobody owning the service name.
    void startFileManager() {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "the tests run on a private session bus";
        bus.emplace(QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"stand-in-file-manager"_s));
        ASSERT_TRUE(bus->registerService(fileManagerService));
        ASSERT_TRUE(bus->registerObject(fileManagerPath, &fileManager, QDBusConnection::ExportAllSlots));
    }

    StandInFileManager fileManager;
    FolderHandler folders;
    std::optional<QDBusConnection> bus;
};

TEST_F(UploadRevealTest, ShowInFinderReachesTheFileManager) {
    startFileManager();
    uploads.addFile(u"doc"_s, u"a b#1.txt"_s, u"text/plain"_s, "hello", 1.7e12);
    UploadSpaceController::Services services;
    // Does nothing, so loading the listing starts no fetches of its own.
    services.prefetch = [](const QList<VelmoraUpload::File>&) {
    };
    UploadSpaceController controller(services); // the desktop's own reveal
    waitForTask(controller.load());
    const VelmoraUpload::File file = controller.presentation().flatFiles.first();
    controller.showInFinder(file);
    ASSERT_TRUE(waitUntil([&] { return !fileManager.shown.isEmpty(); }));
    const QString copy = UploadSpaceController::localFileURL(file);
    // The file manager expects URIs, not paths. The name "a b#1.txt" must arrive as
    // "a%20b%231.txt", since a bare # would start a fragment and cut the name short.
    EXPECT_EQ(fileManager.shown, QStringList{QUrl::fromLocalFile(copy).toString(QUrl::FullyEncoded)});
    EXPECT_TRUE(fileManager.shown.first().endsWith(u"/a%20b%231.txt"_s));
    EXPECT_TRUE(folders.opened.isEmpty());
    QFile local(copy);
    ASSERT_TRUE(local.open(QIODevice::ReadOnly));
    EXPECT_EQ(local.readAll(), "hello");
}

// No service is registered here, so the request falls back to the parent folder. The file itself
// needn't exist for that.
TEST_F(UploadRevealTest, WithoutAFileManagerTheFolderOpens) {
    const QString path = home.file(u"some/file.txt"_s);
    FileReveal::current().reveal(path);
    ASSERT_TRUE(waitUntil([&] { return !folders.opened.isEmpty(); }));
    EXPECT_EQ(folders.opened.first(), QUrl::fromLocalFile(home.file(u"some"_s)));
}

} // namespace

#include "UploadRevealTest.moc"
