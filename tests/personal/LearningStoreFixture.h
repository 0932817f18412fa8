#pragma once

#include "PersonalTestSupport.h"
#include "personal/PersonalModel.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QList>
#include <QString>

// Fixture tests build their operations with the shared builder.
using PersonalTest::operation;

// A personal store in a temporary home with an in-memory keychain and the test clock, and helpers that write
// its source files directly, as another process of the product would.
class LearningStoreFixture : public ::testing::Test {
public:
    LearningStoreFixture();
    ~LearningStoreFixture() override;

    static inline const QString owner = QStringLiteral("local");

    QString folder(const QString& who = owner) const;
    QString inboxFolder(const QString& who = owner) const;
    QString projectionPath(const QString& who = owner) const;

    // Seals the operation into the owner's inbox under its id, without the cost of an atomic write.
    void writeInboxFile(const PersonalLocalOperation& operation, const QString& who = owner) const;
    // Writes `count` sealed inbox operations, each a new "words" entity.
    void writeInboxFiles(int count, const QString& who = owner) const;
    // Seals the rows as the owner's learning projection.
    void writeProjection(const QList<PersonalLearningRow>& rows, const QString& who = owner) const;

    // Sets the process kind to an app extension for the rest of the test.
    void runAsExtension();

    static PersonalLearningRow row(const QString& key, const PersonalValues& fields = {},
                                   PersonalCategory category = PersonalCategory::Words, qint64 generation = 0,
                                   bool deleted = false, const QMap<QString, qint64>& components = {});
    static QString entity(const QString& key, PersonalCategory category = PersonalCategory::Words);
    // The rows' entities in order.
    static QStringList entities(const QList<PersonalLearningRow>& rows);

    TempHome home;
    InMemoryKeychain keychain;
    TestClock clock;
};
