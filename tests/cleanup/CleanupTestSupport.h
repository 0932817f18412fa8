#pragma once

#include "base/Error.h"
#include "base/NotificationCenter.h"
#include "base/SupportDiagnostics.h"
#include "cleanup/CleanupRecoveryProtocolState.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"
#include "support/DictionaryWords.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/LoggedRecords.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/TextPrinting.h"
#include "support/WaitForTask.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <ostream>

// A signed-in home with a stand-in backend, the user's own dictionary words, the server flags as a fresh
// process has them, and a record of the observability events.
class CleanupTest : public ::testing::Test {
protected:
    static inline const QString token = QStringLiteral("session-token-1");
    static inline const QStringList dictionary{QStringLiteral("Velmora"), QStringLiteral("GitHub")};

    CleanupTest() {
        Defaults::reloadAll();
        backend.serveAsBackend();
        AuthKeychain::set(QStringLiteral("session"), token);
        CleanupRecoveryProtocolState::shared().update(QByteArray(R"({"cleanup_short_local": true})"), 200);
        events = QObject::connect(&NotificationCenter::instance(), &NotificationCenter::posted,
                                  [this](const QString& name, const QVariantMap& info) {
                                      if (name == Notifications::observability) {
                                          observed.append(info);
                                      }
                                  });
    }

    ~CleanupTest() override {
        QObject::disconnect(events);
        QCoreApplication::processEvents();
        SupportDiagnostics::flush();
    }

    // The diagnostics records written so far with this event name.
    static QList<QJsonObject> logged(const QString& event) { return loggedRecords(event); }

    static QByteArray logText() {
        SupportDiagnostics::flush();
        QFile file(SupportDiagnostics::logFileURL());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The observability events posted so far with this name.
    QList<QVariantMap> observedEvents(const QString& name) const {
        QList<QVariantMap> found;
        for (const QVariantMap& info : observed) {
            if (info.value(QStringLiteral("name")).toString() == name) {
                found.append(info);
            }
        }
        return found;
    }

    TempHome home;
    DictionaryWords words{dictionary};
    InMemoryKeychain keychain;
    StandInBackend backend;
    QList<QVariantMap> observed;
    QMetaObject::Connection events;
};

// What a task ended with, for tasks driven step by step.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;

    // The domain and code of the error it ended with; empty when it did not fail with an Error.
    std::pair<QString, qint64> failure() const {
        if (!error) {
            return {};
        }
        try {
            std::rethrow_exception(error);
        } catch (const Error& e) {
            return {e.domain(), e.code()};
        } catch (...) {
        }
        return {};
    }
};

template <typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    try {
        outcome->value.emplace(co_await std::move(task));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

// The domain and code a task failed with, or ("none", 0).
template <typename T>
std::pair<QString, qint64> failureOf(QCoro::Task<T>&& task) {
    try {
        waitForTask(std::move(task));
    } catch (const Error& error) {
        return {error.domain(), error.code()};
    }
    return {QStringLiteral("none"), 0};
}
