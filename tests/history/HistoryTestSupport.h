#pragma once

#include "history/HistoryDatabase.h"
#include "history/HistoryEntry.h"

#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <QString>
#include <QVariant>
#include <gtest/gtest.h>
#include <memory>
#include <random>

// One day in milliseconds, the unit of entry ages and expiry.
inline constexpr qint64 day = 86'400'000;

// A temporary home, an in-memory keychain and helpers to look into a history database through SQLite.
class HistoryTest : public ::testing::Test {
public:
    HistoryTest();
    ~HistoryTest() override;

    QString dir() const;
    QString accountFolder(const QString& owner = QStringLiteral("local")) const;
    QString databasePath(const QString& owner = QStringLiteral("local")) const;
    static HistoryLocalCipher makeCipher(const QString& owner, bool create);
    std::shared_ptr<HistoryDatabase> openDatabase(const QString& owner = QStringLiteral("local"));

    // An entry dated `ageMs` before now.
    static HistoryEntry entry(qint64 ageMs, const QString& text = QStringLiteral("text"));

    // The first column of the first row of `sql` on a separate connection; an invalid value when no row.
    static QVariant peek(const QString& database, const QString& sql);
    // Runs statements on a separate connection; false when SQLite refuses them.
    static bool poke(const QString& database, const QString& sql);

    TempHome home;
    InMemoryKeychain keychain;
};

// Text that stresses the writers and readers of stored JSON: emoji and joined emoji, combining marks,
// right-to-left runs and marks, every NUL-free control character, "/", quotes, backslashes, lone surrogates,
// now and then empty or very long. Deterministic for a given generator.
QString oddText(std::mt19937& random);
// An entry with odd texts and a random choice of its optional members.
HistoryEntry oddEntry(std::mt19937& random);
