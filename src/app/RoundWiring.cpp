#include "app/RoundWiring.h"

#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "desktop/EscInterceptor.h"
#include "history/HistoryStore.h"
#include "platform/KeyEvents.h"
#include "platform/Workspace.h"
#include "round/DictationDraftStore.h"
#include "round/RoundController.h"
#include "speech/RecognitionDiagnostics.h"
#include "ui/Onboarding.h"

#include <QCoreApplication>
#include <QPointer>
#include <memory>

namespace {

// The one round controller of the process and its draft store, owned by the application object.
struct Round {
    DictationDraftStore* drafts = nullptr;
    RoundController* controller = nullptr;
    std::unique_ptr<WorkspaceObservation> activation;
};

Round& round() {
    static Round made = [] {
        Round r;
        r.drafts = new DictationDraftStore(AppState::shared(), std::nullopt, QCoreApplication::instance());
        installRetryRecognizer();
        RoundParts parts = defaultRoundParts(*r.drafts, HistoryStore::shared());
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
        r.controller = new RoundController(std::move(parts), HistoryStore::shared(), KeyEvents::current(),
                                           QCoreApplication::instance());
        return r;
    }();
    return made;
}

} // namespace

namespace RoundWiring {

void createObservability() {}
void createRecognitionDiagnostics() {
    RecognitionDiagnostics::shared();
}

void setStatusCallback(std::function<void(const std::optional<QString>&)> onStatus) {
    round().controller->onStatus = std::move(onStatus);
}

void observeWorkspace() {
    Round& r = round();
    QPointer<RoundController> controller(r.controller);
    r.activation = Workspace::current().observeActivation([controller](qint64 pid) {
        if (RoundController* c = controller.data()) {
            runOn(c, [controller, pid] {
                if (controller) {
                    controller->applicationActivated(pid);
                }
            });
        }
    });
    NotificationCenter::instance().observe(Notifications::historyAccountChanged, r.controller,
                                           [controller](const QVariantMap&) {
                                               if (controller) {
                                                   controller->historyAccountChanged();
                                               }
                                           });
}

std::optional<Draft> restoreDraft() {
    const std::optional<DictationDraftStore::Draft> draft = round().drafts->restore();
    if (!draft) {
        return std::nullopt;
    }
    return Draft{draft->raw, draft->clean};
}

void showResultCapsule(const QString& text, const QString& message) {
    round().controller->parts().surface->showResult(text, message, false, false);
}

void handleShortcut(ShortcutAction action) {
    round().controller->handleShortcut(action);
}

bool roundIsActive() {
    return round().controller->isActive();
}

void toggleAction() {
    round().controller->toggleAction();
}

void cancelRound() {
    round().controller->cancel(false);
}

void sendAfterPaste() {
    round().controller->sendAfterPaste();
}

void shutdownRound() {
    round().controller->shutdown();
}

} // namespace RoundWiring
