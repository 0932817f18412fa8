#include "HistoryTestSupport.h"

#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Paths.h"

#include <QFile>
#include <sqlite3.h>

HistoryTest::HistoryTest() {
    HistoryLocalCipher::forgetCachedKeys();
}

HistoryTest::~HistoryTest() {
    HistoryLocalCipher::forgetCachedKeys();
}

QString HistoryTest::dir() const {
    return Paths::appSupport();
}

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

HistoryEntry HistoryTest::entry(qint64 ageMs, const QString& text) {
    HistoryEntry made;
    made.id = QUuid::createUuid();
    made.date = Clock::current().nowMs() - ageMs;
    made.raw = text;
    made.clean = text + QStringLiteral(".");
    made.audioMs = 1200;
    return made;
}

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
    sqlite3_close_v2(db);
    return value;
}

bool HistoryTest::poke(const QString& database, const QString& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
              SQLITE_OK;
    ok = ok && sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return ok;
}
