#pragma once

#include "app/AppWiring.h"
#include "base/SerialQueue.h"
#include "history/HistoryStore.h"
#include "learning/ContextualCorrectionStore.h"
#include "learning/DictionaryStore.h"
#include "learning/DomainProfileStore.h"
#include "learning/StyleLearner.h"
#include "sync/AccountDataSync.h"
#include "sync/AccountPersonalization.h"

#include "support/EventLoopWait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

// The application's hooks, registered once per test process like at start-up: every test program file that
// needs them shares this one registration, so no hook runs twice.
inline void wireSubsystemsOnce() {
    static const bool wired = (AppWiring::connectSubsystems(), true);
    static_cast<void>(wired);
}

// The account hooks queue work on the shared stores (the account's data and settings, the history database,
// the learners) that reads the home and keychain of the test that ran them. It ends before they go, with what
// it hands back to the main thread (which queues more), and the opening the binding started is applied, so the
// next test starts from a settled binding whatever ran before it.
inline void settleAccountWork() {
    AccountPersonalization& binding = AccountPersonalization::shared();
    for (int turn = 0; turn < 100; ++turn) {
        AccountPersonalization::finishSharedWork();
        AccountDataSync::shared().io().drain();
        HistoryStore::shared().io().drain();
        StyleLearner::shared().io().drain();
        DictionaryStore::shared().io().drain();
        DomainProfileStore::shared().io().drain();
        ContextualCorrectionStore::shared().io().drain();
        QCoreApplication::processEvents();
        if (turn >= 4 && !binding.openingAccount()) {
            return;
        }
    }
}

// Lets the shared account binding open this home's account (none signed in to personalization: the local one)
// and apply its projection, so that nothing of it replaces the stores a test fills afterwards.
inline void settleOnTheLocalAccount() {
    settleAccountWork();
    AccountPersonalization& binding = AccountPersonalization::shared();
    binding.accountChanged();
    const bool settled = waitUntil(
        [&] {
            return binding.loaded() && !binding.openingAccount() && binding.projectionReady() &&
                   binding.owner() == QStringLiteral("local");
        },
        30'000);
    EXPECT_TRUE(settled) << "the account binding did not settle on the local account";
    DictionaryStore::shared().io().drain();
    QCoreApplication::processEvents();
}
