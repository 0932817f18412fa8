#include "UploadsTestSupport.h"

#include "backend/Backend.h"
#include "base/Cancellation.h"
#include "base/Json.h"
#include "net/HttpSession.h"
#include "uploads/UploadByteFormatter.h"
#include "uploads/VelmoraUpload.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRandomGenerator>
#include <QTest>

#include <stop_token>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;
using VelmoraUpload::Failure;

namespace {

// What an operation ended in: "ok", the failure's kind and payload, "cancelled" or "decoding".
template <typename T>
QString outcome(QCoro::Task<T>&& task) {
    // The task's result is dropped, since only the way it ends counts here. An exception of a type
    // not listed below leaves this function and fails the calling test.
    try {
        waitForTask(std::move(task));
        return u"ok"_s;
    } catch (const Failure& failure) {
        return u"failure %1 %2"_s.arg(int(failure.kind())).arg(failure.payload());
    } catch (const CancellationError&) {
        return u"cancelled"_s;
    } catch (const Json::DecodeError&) {
        return u"decoding"_s;
    } catch (const VelmoraUpload::FileError&) {
        return u"file"_s;
    }
}

// The format has to stay the same as in outcome(): the tests compare the two strings, so a change
// on one side alone would break every expected failure.
QString failed(Failure failure) {
    return u"failure %1 %2"_s.arg(int(failure.kind())).arg(failure.payload());
}

// An entry complete enough to decode; tests then remove or replace one key at a time. Its values
// appear again in the File expected at the end of ListingsDecodeStrictly, so both places change
// together.
QJsonObject fileObject(const QString& token) {
    return {{u"token"_s, token},         {u"name"_s, u"a.png"_s}, {u"size"_s, 10},
            {u"type"_s, u"image/png"_s}, {u"exp"_s, 2e12},        {u"at"_s, 1.7e12},
            {u"url"_s, u"https://x/a"_s}};
}

// The numbers differ from each other so that a value read from the wrong key is noticed: used has
// to come out as 1 and keep_max as 5.
QJsonObject listing(const QJsonArray& files) {
    return {{u"used"_s, 1}, {u"limit"_s, 2},    {u"file_limit"_s, 3},
            {u"keep"_s, 4}, {u"keep_max"_s, 5}, {u"files"_s, files}};
}

// Adds nothing to UploadsTest; the separate name gives these tests a suite of their own, which can
// be filtered apart from the transfer tests.
class UploadClientTest : public UploadsTest {};

// Success is narrower than the 2xx range: 201 and 204 are failures that carry their status. A
// connection that breaks or answers with something other than HTTP counts as a network failure,
// not as a server one.
TEST_F(UploadClientTest, StatusesBecomeTheirFailures) {
    // A 413 passes on file_limit only when it is a whole number that fits: 10485760 is kept, while
    // 1.5, 1e300, the string "10", a body that is no JSON and a missing body all give a limit of
    // 0.
    const struct {
        Reply reply;
        Failure failure;
    } cases[] = {
        {Reply::status(201), Failure::server(201)},
        {Reply::status(204), Failure::server(204)},
        {Reply::status(401), Failure::signIn()},
        {Reply::status(402), Failure::spaceFull()},
        {Reply::status(413), Failure::tooLarge(0)},
        {Reply::raw("not json", 413), Failure::tooLarge(0)},
        {Reply::json(QJsonObject{{u"file_limit"_s, 10485760}}, 413), Failure::tooLarge(10485760)},
        {Reply::json(QJsonObject{{u"file_limit"_s, 1.5}}, 413), Failure::tooLarge(0)},
        {Reply::json(QJsonObject{{u"file_limit"_s, 1e300}}, 413), Failure::tooLarge(0)},
        {Reply::json(QJsonObject{{u"file_limit"_s, u"10"_s}}, 413), Failure::tooLarge(0)},
        {Reply::status(404), Failure::server(404)},
        {Reply::status(500), Failure::server(500)},
        {Reply::status(503), Failure::server(503)},
        {Reply::drop(), Failure::network()},
        {Reply::garbage(), Failure::network()},
        {Reply::cutOff(), Failure::network()},
    };
    for (const auto& c : cases) {
        backend.on("GET", u"v1/uploads", c.reply);
        EXPECT_EQ(outcome(VelmoraUpload::fetchIndex(u"t"_s)), failed(c.failure)) << c.reply.statusCode;
    }
    // A refused connection is no connection.
    Backend::setBaseURLOverride(QUrl(u"http://127.0.0.1:%1/"_s.arg(StandInBackend::refusingPort())));
    EXPECT_EQ(outcome(VelmoraUpload::fetchIndex(u"t"_s)), failed(Failure::network()));
}

// The limit is shown in binary units: 10485760 is 10 * 1024 * 1024, hence "10 MB". A limit of 0,
// which is what a 413 without a usable file_limit gives, reads "Over 0 KB". The server failures
// 204 and 0 share one text without the status.
TEST_F(UploadClientTest, FailureMessages) {
    const struct {
        Failure failure;
        const char16_t* english;
    } cases[] = {
        {Failure::spaceFull(), u"Upload space is full"}, {Failure::tooLarge(0), u"Over 0 KB"},
        {Failure::tooLarge(10485760), u"Over 10 MB"},    {Failure::server(204), u"Upload failed"},
        {Failure::server(0), u"Upload failed"},          {Failure::signIn(), u"Sign in to Velmora first"},
        {Failure::network(), u"No connection"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure.errorDescription(), QString::fromUtf16(c.english));
    }
}

TEST_F(UploadClientTest, DeletionAnsweredWith204Failed) {
    uploads.addFile(u"f1"_s, u"a.txt"_s, u"text/plain"_s, "abc", 1e12);
    backend.on("DELETE", u"v1/uploads/f1", Reply::status(204));
    // Caught here and not through outcome(), which keeps only kind and payload; the text of the
    // failure is checked as well.
    try {
        waitForTask(VelmoraUpload::deleteFile(u"f1"_s, u"session-token"_s));
        // Reached only when nothing was thrown; without it a deletion that succeeded would pass
        // the test unnoticed.
        FAIL() << "a 204 succeeded";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure, Failure::server(204));
        EXPECT_EQ(failure.errorDescription(), u"Upload failed"_s);
    }
}

TEST_F(UploadClientTest, RequestsCarryTheBearerTokenAndNothingElse) {
    uploads.addFile(u"f1"_s, u"a.txt"_s, u"text/plain"_s, "abc", 1e12);
    uploads.setSessionToken(u""_s);
    // A passed empty token is sent as it is; the keychain's is not read.
    const VelmoraUpload::Index index = waitForTask(VelmoraUpload::fetchIndex(u""_s));
    ASSERT_EQ(index.files.size(), 1);
    const StandInBackend::Request request = backend.lastRequest();
    EXPECT_EQ(request.header("Authorization"), "Bearer"); // a field's trailing blank is no part of it
    EXPECT_FALSE(request.hasHeader("Content-Type"));
    EXPECT_FALSE(request.hasHeader("X-Request-Id"));

    // Without a token passed, the keychain's is read for every call.
    uploads.setSessionToken(u"session-token"_s);
    waitForTask(VelmoraUpload::deleteFile(u"f1"_s));
    EXPECT_EQ(backend.lastRequest().header("Authorization"), "Bearer session-token");
    EXPECT_EQ(backend.lastRequest().method, "DELETE");
}

TEST_F(UploadClientTest, WithoutASessionNothingIsSent) {
    setSession(std::nullopt);
    EXPECT_EQ(outcome(VelmoraUpload::fetchIndex()), failed(Failure::signIn()));
    EXPECT_EQ(outcome(VelmoraUpload::deleteFile(u"f1"_s)), failed(Failure::signIn()));
    // The file exists and holds 10 bytes, so the missing session is the only reason to refuse. A
    // missing or empty file would end in server(0) instead.
    EXPECT_EQ(outcome(VelmoraUpload::upload(makeFile(u"a.txt"_s, 10), u"a.txt"_s)),
              failed(Failure::signIn()));
    setSession(u""_s); // an empty item is no session either
    EXPECT_EQ(outcome(VelmoraUpload::fetchIndex()), failed(Failure::signIn()));
    // Counts over both states, the removed item and the empty one: the session is checked before
    // any connection is made.
    EXPECT_EQ(backend.requestCount(), 0);
}

TEST_F(UploadClientTest, TokensArePathSegmentsOfTheirOwn) {
    backend.on("DELETE", u"v1/uploads/*", Reply::json(QJsonObject{}));
    waitForTask(VelmoraUpload::deleteFile(u"../x"_s, u"t"_s));
    waitForTask(VelmoraUpload::deleteFile(u"a?b#c d"_s, u"t"_s));
    const QList<StandInBackend::Request> sent = backend.requests();
    ASSERT_EQ(sent.size(), 2);
    // The slash inside the token is escaped to %2F, so "../x" stays one segment and cannot climb
    // to another path. In the next token "?" and "#" are escaped too; otherwise they would start a
    // query or a fragment and cut the path short.
    EXPECT_EQ(sent[0].path, u"v1/uploads/..%2Fx"_s);
    EXPECT_EQ(sent[1].path, u"v1/uploads/a%3Fb%23c%20d"_s);
    EXPECT_TRUE(sent[1].query.isEmpty());

    // Escaping cannot help these: dots are plain URL characters and "." and ".." are resolved as
    // path steps, while an empty token leaves no segment at all. They are refused with server(0)
    // before sending, so the request count stays at 2.
    for (const QString& token : {u""_s, u"."_s, u".."_s}) {
        EXPECT_EQ(outcome(VelmoraUpload::deleteFile(token, u"t"_s)), failed(Failure::server(0)))
            << token.toStdString();
    }
    EXPECT_EQ(backend.requestCount(), 2);
}

TEST_F(UploadClientTest, CancelledRequestEndsInCancellation) {
    backend.on("GET", u"v1/uploads", Reply::hang());
    std::stop_source stop;
    // A QCoro task starts running as soon as it is called, so the request goes out before anything
    // waits for the task.
    QCoro::Task<VelmoraUpload::Index> task = VelmoraUpload::fetchIndex(u"t"_s, stop.get_token());
    // Waits until the request has arrived, so that the stop meets a transfer under way and not one
    // that has yet to begin. The hanging reply leaves the stop as the way for the task to end.
    ASSERT_TRUE(backend.waitForRequests(1));
    stop.request_stop();
    EXPECT_EQ(outcome(std::move(task)), u"cancelled"_s);
}

TEST_F(UploadClientTest, ListingsDecodeStrictly) {
    // Gives a listing whose one file differs in a single key: an undefined value removes the key,
    // any other value replaces or adds it. Null is kept as a value, so a missing key and a null
    // one are separate cases.
    const auto withFile = [](const char16_t* key, const QJsonValue& value) {
        QJsonObject file = fileObject(u"t1"_s);
        if (value.isUndefined()) {
            file.remove(QString::fromUtf16(key));
        } else {
            file.insert(QString::fromUtf16(key), value);
        }
        return listing({file});
    };
    const auto without = [](const char16_t* key) {
        QJsonObject top = listing({fileObject(u"t1"_s)});
        top.remove(QString::fromUtf16(key));
        return top;
    };
    // Puts any JSON value in place of the array, which covers both a "files" that is no array and
    // an array whose items are no objects.
    const auto filesAre = [](const QJsonValue& files) {
        QJsonObject top = listing({});
        top.insert(u"files"_s, files);
        return top;
    };
    // Unknown keys are ignored, but one missing key or one value of the wrong type fails the whole
    // listing; no file is skipped to save the rest. For size, 10.5 has a fraction and 1e300 is
    // beyond 64 bits, so neither is an integer.
    const struct {
        QJsonObject body;
        const char16_t* expected;
    } cases[] = {
        {listing({fileObject(u"t1"_s)}), u"ok"},
        {withFile(u"extra", u"ignored"_s), u"ok"},
        {withFile(u"size", 10.0), u"ok"}, // an integral number is an integer
        {without(u"used"), u"decoding"},
        {without(u"limit"), u"decoding"},
        {without(u"file_limit"), u"decoding"},
        {without(u"keep"), u"decoding"},
        {without(u"keep_max"), u"decoding"},
        {without(u"files"), u"decoding"},
        {withFile(u"token", QJsonValue::Undefined), u"decoding"},
        {withFile(u"name", QJsonValue::Undefined), u"decoding"},
        {withFile(u"url", QJsonValue::Undefined), u"decoding"},
        {withFile(u"exp", QJsonValue::Undefined), u"decoding"},
        {withFile(u"at", u"yesterday"_s), u"decoding"},
        {withFile(u"token", 5), u"decoding"},
        {withFile(u"type", QJsonValue::Null), u"decoding"},
        {withFile(u"size", 10.5), u"decoding"},
        {withFile(u"size", 1e300), u"decoding"},
        {withFile(u"size", u"10"_s), u"decoding"},
        {filesAre(u"none"_s), u"decoding"},
        {filesAre(QJsonArray{1}), u"decoding"},
    };
    for (const auto& c : cases) {
        backend.on("GET", u"v1/uploads", Reply::json(c.body));
        EXPECT_EQ(outcome(VelmoraUpload::fetchIndex(u"t"_s)), QString::fromUtf16(c.expected))
            << QJsonDocument(c.body).toJson().toStdString();
    }
    // Two valid JSON texts whose top level is no object, and one that breaks off after a key. The
    // status is 200, so the end is "decoding" and not a server failure.
    for (const QByteArray& body : {QByteArray("[]"), QByteArray("null"), QByteArray("{\"used\":")}) {
        backend.on("GET", u"v1/uploads", Reply::raw(body, 200, "application/json"));
        EXPECT_EQ(outcome(VelmoraUpload::fetchIndex(u"t"_s)), u"decoding"_s) << body.toStdString();
    }

    // A valid listing keeps every field, files in the service's order.
    backend.on("GET", u"v1/uploads", Reply::json(listing({fileObject(u"t2"_s), fileObject(u"t1"_s)})));
    // t2 is listed before t1, so a client that sorted the files by token would be noticed.
    const VelmoraUpload::Index index = waitForTask(VelmoraUpload::fetchIndex(u"t"_s));
    EXPECT_EQ(index.used, 1);
    EXPECT_EQ(index.keep_max, 5);
    ASSERT_EQ(index.files.size(), 2);
    EXPECT_EQ(index.files[0].token, u"t2"_s);
    EXPECT_EQ(index.files[1],
              (VelmoraUpload::File{u"t1"_s, u"a.png"_s, 10, u"image/png"_s, 2e12, 1.7e12, u"https://x/a"_s}));
}

TEST_F(UploadClientTest, LargeListingsDecode) {
    // Built as text, entry by entry. An entry takes a little over 90 bytes, so 100000 of them make
    // a body of about 9 MB, which goes straight to decodeIndex() without a request.
    QByteArray body = R"({"used":0,"limit":1,"file_limit":1,"keep":1,"keep_max":1,"files":[)";
    for (int i = 0; i < 100000; ++i) {
        if (i) {
            body += ',';
        }
        body += R"({"token":"t)" + QByteArray::number(i) +
                R"(","name":"n","size":1,"type":"text/plain","exp":1,"at":1,"url":"https://x/"})";
    }
    body += "]}";
    EXPECT_EQ(VelmoraUpload::decodeIndex(body).files.size(), 100000);
}

TEST(UploadListingFuzz, MutatedListingsDecodeOrFailCleanly) {
    const QByteArray valid = QJsonDocument(listing({fileObject(u"a"_s), fileObject(u"b"_s)})).toJson();
    // The fixed seed gives the same mutations on every run, so a round that fails can be repeated.
    QRandomGenerator random(36);
    const QByteArray alphabet = R"({}[]":,0123456789.eE+-truefalsnl\ )";
    int decoded = 0;
    for (int round = 0; round < 5000; ++round) {
        QByteArray bytes = valid;
        // Makes one to four edits, as bounded(4) gives 0 to 3 and is drawn once per round. Four
        // removals take at most 32 bytes, far less than the listing has, so the text never becomes
        // empty and bounded() below always gets a positive size.
        for (int edits = 1 + random.bounded(4); edits > 0; --edits) {
            const qsizetype at = random.bounded(bytes.size());
            switch (random.bounded(3)) {
            case 0:
                bytes[at] = alphabet[random.bounded(alphabet.size())];
                break;
            case 1:
                bytes.remove(at, 1 + random.bounded(8));
                break;
            default:
                bytes.insert(at, alphabet[random.bounded(alphabet.size())]);
            }
        }
        // DecodeError is the one exception a broken listing may raise; any other leaves the loop
        // and fails the test.
        try {
            const VelmoraUpload::Index index = VelmoraUpload::decodeIndex(bytes);
            // Four small edits can spoil an entry but cannot write a complete third one, so a
            // larger count would mean that the decoder made up a file.
            EXPECT_LE(index.files.size(), 2);
            ++decoded;
        } catch (const Json::DecodeError&) {
        }
    }
    // Without this check the loop would also pass if every text were refused, valid ones included.
    EXPECT_GT(decoded, 0); // some mutations keep a valid listing
    // Deep nesting is refused, not recursed into.
    EXPECT_THROW(VelmoraUpload::decodeIndex(QByteArray(100000, '[')), Json::DecodeError);
}

// The type is compared without regard to case. Among the archive types tried, "application/zip"
// counts and "application/x-zip-compressed" falls to other, as do the empty type and
// "application/octet-stream".
TEST(UploadFolderTest, FolderByMimeType) {
    const struct {
        const char16_t* type;
        VelmoraUpload::Folder folder;
    } cases[] = {
        {u"image/png", VelmoraUpload::Folder::image},
        {u"IMAGE/PNG", VelmoraUpload::Folder::image},
        {u"video/mp4", VelmoraUpload::Folder::video},
        {u"audio/mpeg", VelmoraUpload::Folder::audio},
        {u"application/zip", VelmoraUpload::Folder::archive},
        {u"application/x-zip-compressed", VelmoraUpload::Folder::other},
        {u"text/plain", VelmoraUpload::Folder::document},
        {u"application/pdf", VelmoraUpload::Folder::document},
        {u"application/json", VelmoraUpload::Folder::document},
        {u"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
         VelmoraUpload::Folder::document},
        {u"application/octet-stream", VelmoraUpload::Folder::other},
        {u"", VelmoraUpload::Folder::other},
    };
    for (const auto& c : cases) {
        VelmoraUpload::File file;
        file.type = QString::fromUtf16(c.type);
        EXPECT_EQ(VelmoraUpload::folder(file), c.folder) << file.type.toStdString();
    }
    // Every folder has to survive the way to its raw value and back. Unlike MIME types, raw values
    // are matched with their case, so "Image" finds no folder.
    for (VelmoraUpload::Folder folder : VelmoraUpload::allFolders()) {
        EXPECT_EQ(VelmoraUpload::folderFromRawValue(VelmoraUpload::rawValue(folder)), folder);
    }
    EXPECT_EQ(VelmoraUpload::folderFromRawValue(u"Image"_s), std::nullopt);
}

// Only the part after the last dot of the last path segment counts, in any case: "backup.tar.gz"
// is looked up as "gz", and the dot in "dir.png/notes" belongs to the directory. With no
// extension, an empty one or an unknown one the type is "application/octet-stream". The names
// stand for no files on disk.
TEST(UploadMimeTypeTest, TypeFromTheExtensionAlone) {
    const struct {
        const char16_t* name;
        const char16_t* type;
    } cases[] = {
        {u"photo.JPG", u"image/jpeg"},
        {u"photo.jpeg", u"image/jpeg"},
        {u"REPORT.PDF", u"application/pdf"},
        {u"notes.md", u"text/plain"},
        {u"clip.mov", u"video/quicktime"},
        {u"song.m4a", u"audio/mp4"},
        {u"deck.pptx", u"application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {u"page.htm", u"text/html"},
        {u"logo.svg", u"image/svg+xml"},
        {u"backup.tar.gz", u"application/octet-stream"},
        {u"notes", u"application/octet-stream"},
        {u"dir.png/notes", u"application/octet-stream"},
        {u"trailing.", u"application/octet-stream"},
        {u"", u"application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VelmoraUpload::mimeType(QString::fromUtf16(c.name)), QString::fromUtf16(c.type))
            << QString::fromUtf16(c.name).toStdString();
    }
}

// KB are whole numbers: 1536 / 1024 is 1.5 and reads "2 KB", yet a single byte reads "1 KB" and
// not 0. The unit follows the rounded value, so 1048575 bytes, just under 1024 KB, become "1 MB".
// MB show one decimal here (2000000 / 1048576 is about 1.907, "1.9 MB") and GB two. GB is the
// largest unit, so 5120 of them stay GB.
TEST(UploadByteFormatterTest, BinaryUnitsKBToGB) {
    const struct {
        qint64 bytes;
        const char16_t* english;
    } cases[] = {
        {0, u"0 KB"},
        {-5, u"0 KB"},
        {1, u"1 KB"},
        {1024, u"1 KB"},
        {1536, u"2 KB"},
        {500000, u"488 KB"},
        {1048575, u"1 MB"},
        {1048576, u"1 MB"},
        {1572864, u"1.5 MB"},
        {2000000, u"1.9 MB"},
        {10485760, u"10 MB"},
        {1073741824, u"1 GB"},
        {1342177280, u"1.25 GB"},
        {5497558138880, u"5,120 GB"},
    };
    for (const auto& c : cases) {
        // The locale is passed in, so the separators do not depend on the machine's settings.
        EXPECT_EQ(uploadByteFormatter(c.bytes, QLocale(QLocale::English, QLocale::UnitedStates)),
                  QString::fromUtf16(c.english))
            << c.bytes;
    }
    // The locale changes the decimal sign but not the unit's name.
    EXPECT_EQ(uploadByteFormatter(1572864, QLocale(QLocale::German, QLocale::Germany)), u"1,5 MB"_s);
    EXPECT_EQ(uploadByteFormatter(10485760, QLocale(QLocale::Chinese, QLocale::China)), u"10 MB"_s);
}

// ---- transfer

class UploadTransferTest : public UploadsTest {
protected:
    // Passes no token, so the one in the keychain is used. A failure is thrown out of here and
    // fails the test; tests that expect one go through outcome() instead.
    QString upload(const QString& path, const QString& name) {
        return waitForTask(VelmoraUpload::upload(path, name));
    }
    // Matches by prefix, so "v1/uploads/m" finds the requests of uploads in parts and leaves out
    // "v1/uploads/direct".
    QList<StandInBackend::Request> sent(const QByteArray& method, const QString& prefix) const {
        QList<StandInBackend::Request> matching;
        for (const StandInBackend::Request& request : backend.requests()) {
            if (request.method == method && request.path.startsWith(prefix)) {
                matching.append(request);
            }
        }
        return matching;
    }
    int aborts() const {
        int count = 0;
        for (const StandInBackend::Request& request : backend.requests()) {
            count += request.path.endsWith(u"/abort"_s);
        }
        return count;
    }
};

TEST_F(UploadTransferTest, EightMebibytesGoDirectOneByteMoreInParts) {
    // With parts of 4 MiB, 8388609 bytes split into 4194304, 4194304 and 1. That is why three
    // parts are expected below and the last body holds a single byte.
    uploads.setPartSize(4 * 1024 * 1024);
    const QString link = upload(makeFile(u"exact.bin"_s, VelmoraUpload::directLimit), u"exact.bin"_s);
    EXPECT_EQ(link, uploads.file(u"exact.bin"_s).url);
    ASSERT_EQ(backend.requests().size(), 1);
    const StandInBackend::Request direct = backend.lastRequest();
    EXPECT_EQ(direct.method, "PUT");
    EXPECT_EQ(direct.path, u"v1/uploads/direct"_s);
    EXPECT_EQ(direct.query, u"name=exact.bin&type=application%2Foctet-stream"_s);
    EXPECT_FALSE(direct.hasHeader("Content-Type"));
    EXPECT_EQ(uploads.file(u"exact.bin"_s).bytes, pattern(VelmoraUpload::directLimit));

    // Forgets the direct request, so that the lists below hold the second upload alone.
    backend.clearRequests();
    upload(makeFile(u"over.bin"_s, VelmoraUpload::directLimit + 1), u"over.bin"_s);
    const QList<StandInBackend::Request> parts = sent("PUT", u"v1/uploads/m"_s);
    ASSERT_EQ(parts.size(), 3);
    // Skips the three leading segments "v1", "uploads" and the file token, which leaves "part/1";
    // parts are numbered from 1.
    EXPECT_EQ(parts[0].path.section(u'/', 3), u"part/1"_s);
    EXPECT_EQ(parts[2].path.section(u'/', 3), u"part/3"_s);
    EXPECT_EQ(parts[2].body.size(), 1);
    EXPECT_TRUE(sent("PUT", u"v1/uploads/direct"_s).isEmpty());
    EXPECT_EQ(uploads.file(u"over.bin"_s).bytes, pattern(VelmoraUpload::directLimit + 1));
    // The prefix also matches the POST that completes the upload, so the first match is taken: the
    // begin comes before everything else.
    const QJsonObject begin = sent("POST", u"v1/uploads"_s).first().json();
    EXPECT_EQ(begin, (QJsonObject{{u"name"_s, u"over.bin"_s},
                                  {u"size"_s, VelmoraUpload::directLimit + 1},
                                  {u"type"_s, u"application/octet-stream"_s}}));
    EXPECT_EQ(uploads.openUploads(), 0);
}

TEST_F(UploadTransferTest, ServiceWithoutDirectUploadsGetsParts) {
    uploads.setDirectSupported(false);
    const QString path = makeFile(u"small.txt"_s, 1000);
    const QString link = upload(path, u"small.txt"_s);
    EXPECT_EQ(link, uploads.file(u"small.txt"_s).url);
    // The direct upload is tried once and refused, and only then does the client turn to parts;
    // the 1000 bytes go in a single one.
    EXPECT_EQ(sent("PUT", u"v1/uploads/direct"_s).size(), 1);
    EXPECT_EQ(sent("PUT", u"v1/uploads/m"_s).size(), 1);
    EXPECT_EQ(uploads.file(u"small.txt"_s).bytes, pattern(1000));
    EXPECT_EQ(uploads.file(u"small.txt"_s).type, u"text/plain"_s);

    // Any other failure of the direct upload is the upload's failure.
    backend.clearRequests();
    backend.on("PUT", u"v1/uploads/direct", Reply::status(500));
    EXPECT_EQ(outcome(VelmoraUpload::upload(path, u"small.txt"_s)), failed(Failure::server(500)));
    // A single request shows that no begin followed the 500.
    EXPECT_EQ(backend.requestCount(), 1);
}

TEST_F(UploadTransferTest, QueryValuesCannotAddItems) {
    // The file on disk is odd.txt, so the name sent comes from the argument. Its "&" and "=" would
    // add a second type if left as they are, and "+" is often read as a space in a query; they go
    // out as %26, %3D and %2B.
    upload(makeFile(u"odd.txt"_s, 5), u"a&type=x+y.txt"_s);
    EXPECT_EQ(backend.lastRequest().query, u"name=a%26type%3Dx%2By.txt&type=text%2Fplain"_s);
    EXPECT_EQ(uploads.file(u"a&type=x+y.txt"_s).type, u"text/plain"_s);

    uploads.setDirectSupported(false);
    // The same id travels in two forms: escaped in the query of a part, and unchanged in the JSON
    // body of the complete request.
    uploads.setNextUploadId(u"+=&"_s);
    upload(makeFile(u"id.txt"_s, 5), u"id.txt"_s);
    const StandInBackend::Request part = sent("PUT", u"v1/uploads/m"_s).first();
    EXPECT_EQ(part.query, u"upload_id=%2B%3D%26"_s);
    const StandInBackend::Request complete = backend.lastRequest();
    EXPECT_TRUE(complete.path.endsWith(u"/complete"_s));
    EXPECT_EQ(complete.json().value(u"upload_id"_s).toString(), u"+=&"_s);
    EXPECT_EQ(complete.header("Content-Type"), "application/json");
}

TEST_F(UploadTransferTest, PartSizesFromTheService) {
    uploads.setDirectSupported(false);
    // 3000 bytes in parts of 1000 give 3 parts, and 3001 give 4, the last with one byte. A part
    // size of 1 << 40 must be cut down to the 5000 bytes the file holds. Zero and negative sizes
    // could never get through the file, so they are refused.
    const struct {
        qint64 partSize;
        qint64 fileSize;
        int parts; // -1: refused before any part
    } cases[] = {
        {1000, 3000, 3},                       // an exact multiple sends no empty last part
        {1000, 3001, 4}, {1LL << 40, 5000, 1}, // larger than the file: one part of what the file holds
        {0, 100, -1},    {-5, 100, -1},
    };
    for (const auto& c : cases) {
        backend.clearRequests();
        uploads.setPartSize(c.partSize);
        const QString path = makeFile(u"p.bin"_s, c.fileSize);
        if (c.parts < 0) {
            EXPECT_EQ(outcome(VelmoraUpload::upload(path, u"p.bin"_s)), failed(Failure::server(0)));
            // The answer to the begin is itself refused, so the upload ends with server(0) before
            // any part and without an abort.
            EXPECT_EQ(aborts(), 0);
            continue;
        }
        EXPECT_EQ(outcome(VelmoraUpload::upload(path, u"p.bin"_s)), u"ok"_s) << c.partSize;
        EXPECT_EQ(sent("PUT", u"v1/uploads/m"_s).size(), c.parts) << c.partSize;
    }

    // Numbers that are no exact 64-bit integer are no part size.
    for (const QJsonValue& partSize : {QJsonValue(1e300), QJsonValue(2.5), QJsonValue(u"100"_s)}) {
        backend.on("POST", u"v1/uploads",
                   Reply::json(QJsonObject{
                       {u"token"_s, u"m9"_s}, {u"upload_id"_s, u"u"_s}, {u"part_size"_s, partSize}}));
        EXPECT_EQ(outcome(VelmoraUpload::upload(makeFile(u"q.bin"_s, 10), u"q.bin"_s)),
                  failed(Failure::server(0)));
    }
    // Neither is a file token that cannot be a path segment.
    for (const QString& token : {u".."_s, u""_s}) {
        backend.on(
            "POST", u"v1/uploads",
            Reply::json(QJsonObject{{u"token"_s, token}, {u"upload_id"_s, u"u"_s}, {u"part_size"_s, 5}}));
        EXPECT_EQ(outcome(VelmoraUpload::upload(makeFile(u"q.bin"_s, 10), u"q.bin"_s)),
                  failed(Failure::server(0)));
    }
    EXPECT_EQ(aborts(), 0);
}

// 250 bytes in parts of 100 make three parts of 100, 100 and 50, so each case below can pick its
// failing part from 1 to 3.
TEST_F(UploadTransferTest, FailuresAfterTheBeginSendOneAbort) {
    uploads.setDirectSupported(false);
    uploads.setPartSize(100);
    const QString path = makeFile(u"f.bin"_s, 250);
    const auto partRoute = [&](int failingPart, Reply failure) {
        // The handler runs after partRoute has returned, so it holds copies of the part number and
        // the reply; references to the parameters would dangle.
        backend.on("PUT", u"v1/uploads/m*", [failingPart, failure](const StandInBackend::Request& request) {
            return request.path.endsWith(u"/part/"_s + QString::number(failingPart))
                       ? failure
                       : Reply::json(QJsonObject{{u"etag"_s, u"e"_s}});
        });
    };
    // The last case answers 200 but names the key "tag": a part without an "etag" counts as
    // failed.
    const struct {
        int failingPart;
        Reply reply;
        Failure failure;
    } cases[] = {
        {2, Reply::drop(), Failure::network()},
        {1, Reply::status(402), Failure::spaceFull()},
        {3, Reply::json(QJsonObject{{u"tag"_s, u"e"_s}}), Failure::server(0)},
    };
    for (const auto& c : cases) {
        backend.clearRequests();
        partRoute(c.failingPart, c.reply);
        EXPECT_EQ(outcome(VelmoraUpload::upload(path, u"f.bin"_s)), failed(c.failure));
        // The abort may reach the backend after the upload has already thrown, so it is waited for
        // and not just counted.
        ASSERT_TRUE(waitUntil([&] { return aborts() == 1; }));
        // (libcurl sends a request again once when a reused connection turns out closed.)
        EXPECT_TRUE(sent("PUT", u"v1/uploads/m"_s)
                        .last()
                        .path.endsWith(u"/part/"_s + QString::number(c.failingPart)));
    }

    // A complete answer of 200 without "url" still aborts.
    backend.clearRequests();
    // No part has the number 99, so every part succeeds, the 500 is never sent and the upload gets
    // as far as its complete request.
    partRoute(99, Reply::status(500));
    backend.on("POST", u"v1/uploads/m*", [](const StandInBackend::Request& request) {
        return request.path.endsWith(u"/complete"_s) ? Reply::json(QJsonObject{{u"link"_s, u"x"_s}})
                                                     : Reply::json(QJsonObject{});
    });
    EXPECT_EQ(outcome(VelmoraUpload::upload(path, u"f.bin"_s)), failed(Failure::server(0)));
    ASSERT_TRUE(waitUntil([&] { return aborts() == 1; }));
    EXPECT_EQ(backend.lastRequest().json().value(u"upload_id"_s).toString().isEmpty(), false);
}

TEST_F(UploadTransferTest, CancelDuringThePartThreeSendsOneAbort) {
    uploads.setDirectSupported(false);
    uploads.setPartSize(100);
    uploads.setNextUploadId(u"upload-x"_s);
    backend.on("PUT", u"v1/uploads/m*", [](const StandInBackend::Request& request) {
        return request.path.endsWith(u"/part/3"_s) ? Reply::hang()
                                                   : Reply::json(QJsonObject{{u"etag"_s, u"e"_s}});
    });
    std::stop_source stop;
    QCoro::Task<QString> task =
        VelmoraUpload::upload(makeFile(u"c.bin"_s, 1000), u"c.bin"_s, stop.get_token());
    // Three part requests mean that part 3 is the one hanging. The file has 1000 bytes and so ten
    // parts, which leaves seven that must not be sent after the stop.
    ASSERT_TRUE(waitUntil([&] { return sent("PUT", u"v1/uploads/m"_s).size() == 3; }));
    stop.request_stop();
    EXPECT_EQ(outcome(std::move(task)), u"cancelled"_s);
    ASSERT_TRUE(waitUntil([&] { return aborts() == 1; }));
    // Leaves time for a second abort or a further part to arrive; without the pause the counts
    // below could be taken too early to show one.
    QTest::qWait(100);
    EXPECT_EQ(aborts(), 1);
    EXPECT_EQ(sent("PUT", u"v1/uploads/m"_s).size(), 3);
    const StandInBackend::Request abort = backend.lastRequest();
    EXPECT_EQ(abort.json(), (QJsonObject{{u"upload_id"_s, u"upload-x"_s}}));
    EXPECT_EQ(uploads.openUploads(), 0);
}

TEST_F(UploadTransferTest, LocalChecksRefuseBeforeSending) {
    const QString missing = home.file(u"picked/missing.txt"_s);
    const QString empty = makeFile(u"empty.txt"_s, 0);
    // The directory exists by now because makeFile() created it for the empty file.
    const QString folder = home.file(u"picked"_s);
    for (const QString& path : {missing, empty, folder}) {
        EXPECT_EQ(outcome(VelmoraUpload::upload(path, u"x.txt"_s)), failed(Failure::server(0)))
            << path.toStdString();
    }
    EXPECT_EQ(backend.requestCount(), 0);

    // Limits come back from the service.
    backend.on("PUT", u"v1/uploads/direct", Reply::json(QJsonObject{{u"file_limit"_s, 1024}}, 413));
    // The client learns the limit from this answer, not beforehand: the 2000 bytes are sent, and
    // the 1024 from the 413 ends up in the failure.
    EXPECT_EQ(outcome(VelmoraUpload::upload(makeFile(u"big.txt"_s, 2000), u"big.txt"_s)),
              failed(Failure::tooLarge(1024)));
    backend.on("PUT", u"v1/uploads/direct", Reply::json(QJsonObject{{u"link"_s, u"x"_s}}));
    // As with the complete request, a 200 without "url" is a failure, since there is no link to
    // return.
    EXPECT_EQ(outcome(VelmoraUpload::upload(makeFile(u"big.txt"_s, 2000), u"big.txt"_s)),
              failed(Failure::server(0)));
}

} // namespace
