#include "app/RoundWiring.h"

#include "base/Clock.h"
#include "base/NotificationCenter.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "desktop/EscInterceptor.h"
#include "desktop/ShortcutMonitor.h"
#include "diagnostics/Observability.h"
#include "history/HistoryRetry.h"
#include "history/HistoryStore.h"
#include "learning/DomainProfileStore.h"
#include "platform/CrashReports.h"
#include "platform/KeyEvents.h"
#include "platform/LoginSession.h"
#include "platform/Workspace.h"
#include "round/DictationDraftStore.h"
#include "round/RoundController.h"
#include "round/RoundInputWatch.h"
#include "speech/RecognitionDiagnostics.h"
#include "tools/EvalRecordings.h"
#include "ui/onboarding/Onboarding.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The one round controller of the process and its draft store. Torn down on the way out while the
// application object still delivers events: the capture, the spool and the recognition session wait on their
// queues when they close, which nothing runs once the application object is gone.
struct Round {
    std::unique_ptr<DictationDraftStore> drafts;
    std::unique_ptr<RoundController> controller;
    std::unique_ptr<WorkspaceObservation> activation;
    std::unique_ptr<LoginSession> session;
};

Round& round() {
    // Never destroyed: a process that ends without quitting through the event loop leaves what is left to the
    // system (its windows and queues cannot close once the application object is gone), still reachable.
    static Round& made = *new Round;
    static const bool built = [] {
        Round& r = made;
        r.drafts = std::make_unique<DictationDraftStore>(AppState::shared());
        RoundParts parts = defaultRoundParts(*r.drafts, HistoryStore::shared());
        // Delivered dictations teach the domain profile.
        parts.learn = [](const QString& raw, const QString& clean) {
            DomainProfileStore::shared().record(raw, clean);
        };
        // A kept recording is written off the main thread: up to five minutes of audio, synced to disk.
        parts.saveEvalRecording = [](const QByteArray& pcm, const QVariantMap& info) {
            static auto* queue = new SerialQueue(u"velmora.eval-recordings"_s);
            const qint64 at = Clock::current().nowMs();
            const QString folder = EvalRecordings::evalDirectory();
            queue->async([folder, at, pcm, info] { EvalRecordings::save(folder, at, pcm, info); });
        };
        // The consented event log: a delivered round's length and each recognition's outcome.
        parts.dictationDone = [](qint64 audioMs) {
            Observability::shared().record(u"dictation_done"_s, audioMs);
        };
        parts.speechDone = [](const QVariantMap& fields) {
            Observability::shared().recordSpeechDone(fields);
        };
        parts.setInterceptActive = [](bool active) {
            EscInterceptor::shared().setActive(active);
        };
        // The talk-key page takes presses; until onboarding reaches practice, a press brings it forward.
        parts.shortcutOverride = [] {
            Onboarding& onboarding = Onboarding::shared();
            if (!onboarding.onShortcut) {
                return false;
            }
            const std::function<void()> handler = onboarding.onShortcut;
            handler();
            return true;
        };
        parts.allowsDictation = [] {
            return Onboarding::allowsDictation();
        };
        parts.showOnboarding = [] {
            Onboarding::shared().showWindow();
        };
        r.controller =
            std::make_unique<RoundController>(std::move(parts), HistoryStore::shared(), KeyEvents::current());
        return true;
    }();
    static_cast<void>(built);
    return made;
}

// Nothing once the round is torn down: a late key or menu action finds no round.
RoundController* controller() {
    return round().controller.get();
}

} // namespace

namespace RoundWiring {

void createObservability() {
    Observability& observability = Observability::shared();
    // Becoming active and resigning active both send what was collected.
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, &observability,
                     [&observability](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive || state == Qt::ApplicationInactive) {
                             observability.applicationActivationChanged();
                         }
                     });
    // What earlier runs left of their crashes and hangs, then this run's own reports.
    const QString reports = Paths::logs() + u"/CrashReports"_s;
    observability.takeCrashReports(reports);
    CrashReports::Options options;
    options.folder = reports;
    options.version = bundleInfoString(u"CFBundleShortVersionString"_s);
    options.build = bundleInfoString(u"CFBundleVersion"_s);
    CrashReports::install(options);
    HistoryRetry::attemptReported().add([](const QString& code, qint64 durationMs) {
        // Reported from the retry's own context; the log lives on the main thread.
        QMetaObject::invokeMethod(qApp, [code, durationMs] {
            Observability::shared().record(u"speech_retry"_s, durationMs, code);
        });
    });
}
void createRecognitionDiagnostics() {
    RecognitionDiagnostics::shared();
}

void setStatusCallback(std::function<void(const std::optional<QString>&)> onStatus) {
    if (RoundController* c = controller()) {
        c->onStatus = std::move(onStatus);
    }
}

void observeWorkspace() {
    Round& r = round();
    if (!r.controller) {
        return;
    }
    QPointer<RoundController> controller(r.controller.get());
    r.activation = Workspace::current().observeActivation([controller](qint64) {
        if (RoundController* c = controller.data()) {
            runOn(c, [controller] {
                if (controller) {
                    controller->applicationActivated();
                }
            });
        }
    });
    // Sleep and losing the session end a running round, its text kept.
    r.session = LoginSession::open();
    watchLoginSession(*r.session, *r.controller);
    // Clicks and keys anywhere: no Return after a round the user moved on from; Esc closes a capsule.
    watchOtherInput(ShortcutMonitor::shared(), *r.controller);
    NotificationCenter::instance().observe(Notifications::historyAccountChanged, r.controller.get(),
                                           [controller](const QVariantMap&) {
                                               if (controller) {
                                                   controller->historyAccountChanged();
                                               }
                                           });
}

std::optional<Draft> restoreDraft() {
    if (!round().drafts) {
        return std::nullopt;
    }
    const std::optional<DictationDraftStore::Draft> draft = round().drafts->restore();
    if (!draft) {
        return std::nullopt;
    }
    return Draft{draft->raw, draft->clean};
}

void showResultCapsule(const QString& text, const QString& message) {
    if (RoundController* c = controller()) {
        c->parts().surface->showResult(text, message, false, false);
    }
}

void handleShortcut(ShortcutAction action) {
    if (RoundController* c = controller()) {
        c->handleShortcut(action);
    }
}

bool roundIsActive() {
    RoundController* c = controller();
    return c && c->isActive();
}

void toggleAction() {
    if (RoundController* c = controller()) {
        c->toggleAction();
    }
}

void cancelRound() {
    if (RoundController* c = controller()) {
        c->cancel(false);
    }
}

void sendAfterPaste() {
    if (RoundController* c = controller()) {
        c->sendAfterPaste();
    }
}

void shutdownRound() {
    if (RoundController* c = controller()) {
        c->shutdown();
    }
}

void tearDownRound() {
    Round& r = round();
    r.session.reset();
    r.activation.reset();
    r.controller.reset();
    r.drafts.reset();
}

} // namespace RoundWiring
