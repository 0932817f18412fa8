#pragma once

#include "core/Shortcut.h"

#include <QString>
#include <functional>
#include <optional>

// The places where launch, the menus and termination call subsystems that are not in this build yet: one
// function for each, named after what it will call. Each does nothing (or answers "nothing there") until its
// subsystem lands and the call goes in here. Main thread.
namespace PendingSubsystems {

// ---- Diagnostics, feedback and privacy: Observability::shared() (loads its state and consent).
void createObservability();

// ---- Speech recognition: RecognitionDiagnostics::shared() (the journal of recognition diagnostics).
void createRecognitionDiagnostics();

// ---- Dictation round: the round controller the delegate owns (Controller).
struct Draft {
    QString raw;
    std::optional<QString> clean;
};
// Controller::onStatus: the controller reports its status text here.
void setStatusCallback(std::function<void(const std::optional<QString>&)> onStatus);
void observeWorkspace();                                             // Controller::observeWorkspace()
std::optional<Draft> restoreDraft();                                 // controller.drafts.restore()
void showResultCapsule(const QString& text, const QString& message); // controller.resultPanel.show(...)
void handleShortcut(ShortcutAction action);                          // Controller::handleShortcut(action)
bool roundIsActive();                                                // Controller::isActive()
void toggleAction();                                                 // Controller::toggleAction()
void cancelRound();                                                  // Controller::cancel()
void sendAfterPaste();                                               // Controller::sendAfterPaste()
void shutdownRound(); // Controller::shutdown(): keeps the draft, stops capture

} // namespace PendingSubsystems
