#pragma once

#include "core/Shortcut.h"

#include <QString>
#include <functional>
#include <optional>

// Where launch, the menus and termination reach the dictation round (and the few subsystems created at
// launch): one function for each, named after what it calls, so the delegate needs no round headers. Main
// thread.
namespace RoundWiring {

// ---- Diagnostics, feedback and privacy: Observability::shared() (loads its state and consent).
void createObservability();

// ---- Speech recognition: RecognitionDiagnostics::shared() (the journal of recognition diagnostics).
void createRecognitionDiagnostics();

// ---- Dictation round: the round controller the delegate owns (RoundController).
struct Draft {
    QString raw;
    std::optional<QString> clean;
};
// RoundController::onStatus: the controller reports its status text here.
void setStatusCallback(std::function<void(const std::optional<QString>&)> onStatus);
void observeWorkspace();                                             // RoundController::observeWorkspace()
std::optional<Draft> restoreDraft();                                 // controller.drafts.restore()
void showResultCapsule(const QString& text, const QString& message); // controller.resultPanel.show(...)
void handleShortcut(ShortcutAction action); // RoundController::handleShortcut(action)
bool roundIsActive();                       // RoundController::isActive()
void toggleAction();                        // RoundController::toggleAction()
void cancelRound();                         // RoundController::cancel()
void sendAfterPaste();                      // RoundController::sendAfterPaste()
void shutdownRound();                       // RoundController::shutdown(): keeps the draft, stops capture
// Destroys the controller and its draft store; every function above does nothing afterwards. On quitting,
// while the application object still runs the queues' work.
void tearDownRound();

} // namespace RoundWiring
