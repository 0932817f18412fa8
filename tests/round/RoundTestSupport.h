/*
 * Gives round tests a fixture whose files and keys live in a throwaway home and keychain. A test
 * adjusts `settings`, builds a store with makeStore(), acts on it, and calls settle() before it
 * looks at files under accountFolder(). The store's work is spread over its own queue and the main
 * thread's events, so settle() has to drive both.
 */
#pragma once

#include "base/Crypto.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryStore.h"
#include "platform/Defaults.h"

#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QFile>
#include <gtest/gtest.h>
#include <memory>

// A temporary home and keychain, the settings with history saving on, and a history store over them.
class RoundTest : public ::testing::Test {
protected:
    RoundTest() {
        // Cached keys can outlive one test, so they are dropped here and again in the destructor;
        // otherwise a key from one test's keychain could serve the next.
        HistoryLocalCipher::forgetCachedKeys();
        settings.setSaveHistory(true);
        settings.setHistoryDays(0);
    }
    ~RoundTest() override { HistoryLocalCipher::forgetCachedKeys(); }

    std::unique_ptr<HistoryStore> makeStore() {
        auto store = std::make_unique<HistoryStore>(
            Paths::appSupport(),
            [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false,
            settings);
        settle(*store);
        return store;
    }

    // Runs the queue and the main thread until the store is idle and nothing is left in flight.
    static void settle(HistoryStore& store) {
        for (int round = 0; round < 2000; ++round) {
            store.io().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            // Work can hop between the queue and the main thread, so an early idle answer is not
            // trusted: rounds 0 to 5 cannot return, which makes at least seven passes.
            if (!store.isBusy() && round > 5) {
                return;
            }
        }
        ADD_FAILURE() << "the store stayed busy";
    }

    static QString accountFolder(const QString& owner = QStringLiteral("local")) {
        return Paths::appSupport() + QStringLiteral("/accounts/") + Crypto::sha256Hex(owner.toUtf8());
    }

    static QByteArray readAll(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static void writeBytes(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    TempHome home;
    InMemoryKeychain keychain;
    AppState settings{Defaults::standard()};
};
