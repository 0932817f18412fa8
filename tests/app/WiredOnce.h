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
