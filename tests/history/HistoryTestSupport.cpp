/*
 * Builds a controlled setting for history tests and makes the entries that go into it. The fixture
 * derives one database path per owner and opens the database through a cipher factory, while peek
 * and poke go round that layer and run SQL straight on the file. The free functions at the end
 * draw hostile texts and entries from a caller-owned generator, so a fixed seed repeats everything
 * but the random ids.
 */
#include "HistoryTestSupport.h"

#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Paths.h"

#include <QFile>
#include <sqlite3.h>

using namespace Qt::Literals::StringLiterals;

// Keys are dropped on both sides of a test, so none cached earlier reaches it and none it caches
// outlives it.
HistoryTest::HistoryTest() {
    HistoryLocalCipher::forgetCachedKeys();
}

HistoryTest::~HistoryTest() {
    HistoryLocalCipher::forgetCachedKeys();
}

QString HistoryTest::dir() const {
    return Paths::appSupport();
}

// Hashing the owner gives a fixed-length hex folder name, whatever characters the owner holds.
QString HistoryTest::accountFolder(const QString& owner) const {
    return dir() + QStringLiteral("/accounts/") + Crypto::sha256Hex(owner.toUtf8());
}

QString HistoryTest::databasePath(const QString& owner) const {
    return accountFolder(owner) + QStringLiteral("/history-v2.sqlite");
}

HistoryLocalCipher HistoryTest::makeCipher(const QString& owner, bool create) {
    return HistoryLocalCipher(owner, create);
}

std::shared_ptr<HistoryDatabase> HistoryTest::openDatabase(const QString& owner) {
    return HistoryDatabase::open(dir(), owner, &HistoryTest::makeCipher);
}

// Age counts back from the current Clock: 5000 gives a date five seconds ago, and a negative age
// one in the future. The added full stop keeps clean different from raw.
HistoryEntry HistoryTest::entry(qint64 ageMs, const QString& text) {
    HistoryEntry made;
    made.id = QUuid::createUuid();
    made.date = Clock::current().nowMs() - ageMs;
    made.raw = text;
    made.clean = text + QStringLiteral(".");
    made.audioMs = 1200;
    return made;
}

// Returns the first column of the first row. An invalid QVariant means the open or the statement
// failed or no row came back, while a stored NULL comes back as the text "<null>", so the two stay
// distinct.
QVariant HistoryTest::peek(const QString& database, const QString& sql) {
    sqlite3* db = nullptr;
    QVariant value;
    if (sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const QByteArray utf8 = sql.toUtf8();
        if (sqlite3_prepare_v2(db, utf8.constData(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            switch (sqlite3_column_type(statement, 0)) {
            case SQLITE_INTEGER:
                value = qint64(sqlite3_column_int64(statement, 0));
                break;
            case SQLITE_NULL:
                value = QStringLiteral("<null>");
                break;
            default:
                value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            }
        }
        sqlite3_finalize(statement);
    }
    // Runs after a failed open too, since SQLite usually hands back a handle even then.
    sqlite3_close_v2(db);
    return value;
}

bool HistoryTest::poke(const QString& database, const QString& sql) {
    sqlite3* db = nullptr;
    // Without the create flag a missing file makes this fail instead of leaving a new empty
    // database behind.
    bool ok = sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
              SQLITE_OK;
    ok = ok && sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return ok;
}

QString oddText(std::mt19937& random) {
    static const QStringList pieces = [] {
        QStringList list = {
            u"plain words "_s,
            u"\U0001F600"_s,
            u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s, // a family: one grapheme of joined emoji
            u"e\u0301\u0323"_s,                              // combining marks
            u"\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627"_s, // Hebrew and Arabic
            u"\u200F\u202Eabc\u202C\u200E"_s,                             // direction marks and overrides
            u"\u4E2D\u6587"_s,
            u"a/b//c"_s,
            u"\"quoted\" \\ back\\slash"_s,
            u"\u2028\u2029\u007F\u0080\uFEFF\uFFFD"_s,
            QString(QChar(0xD800)), // a lone high surrogate
            QString(QChar(0xDFFF)), // a lone low surrogate
            u"\\u0041 \\/"_s,       // text that looks like escapes
        };
        // Adds the 31 control characters from U+0001 to U+001F; U+0000 is left out.
        for (char16_t c = 1; c < 0x20; ++c) {
            list.append(QString(QChar(c)));
        }
        return list;
    }();
    // One draw in 20 gives an empty text and one a text of 20,000 pieces; the rest join 0 to 11,
    // so they can be empty too.
    const int shape = int(random() % 20);
    if (shape == 0) {
        return {};
    }
    QString text;
    const int count = shape == 1 ? 20'000 : int(random() % 12);
    for (int i = 0; i < count; ++i) {
        // Neighbours can combine: 0xD800 followed by 0xDFFF becomes the valid pair for U+103FF.
        text += pieces[qsizetype(random() % quint32(pieces.size()))];
    }
    return text;
}

HistoryEntry oddEntry(std::mt19937& random) {
    HistoryEntry made;
    made.id = QUuid::createUuid();
    // Any millisecond of years 1900 to 2200, and now and then one of the oddest dates there are.
    const qint64 span = 9'467'280'000'000;
    made.date = -2'208'988'800'000 + qint64(std::uniform_int_distribution<qint64>(0, span)(random));
    if (random() % 50 == 0) {
        made.date = random() % 2 ? 0 : -1;
    }
    made.raw = oddText(random);
    made.clean = oddText(random);
    // Nonzero lengths run up to 4294967295, past the signed 32-bit range.
    made.audioMs = random() % 10 == 0 ? 0 : qint64(random());
    made.flagged = random() % 2 == 0;
    // True about one time in three; otherwise the field keeps its HistoryEntry default. Each call
    // advances the generator, so reordering these blocks changes what a seed produces.
    const auto maybe = [&random] {
        return random() % 3 == 0;
    };
    if (maybe()) {
        made.translated = random() % 2 == 0;
    }
    if (maybe()) {
        made.original = oddText(random);
    }
    if (maybe()) {
        made.shared = random() % 2 == 0;
    }
    if (maybe()) {
        made.synthetic = random() % 2 == 0;
    }
    if (maybe()) {
        made.cancelled = random() % 2 == 0;
    }
    if (maybe()) {
        made.app = oddText(random);
    }
    if (maybe()) {
        made.failure = HistoryFailureStage(random() % 4);
    }
    return made;
}
