/*
 * Keeps no state and answers each query with a fixed idle value; only the recognition diagnostics
 * call reaches another object.
 */
#include "app/PendingSubsystems.h"

#include "speech/RecognitionDiagnostics.h"

namespace PendingSubsystems {

void createObservability() {}
void createRecognitionDiagnostics() {
    RecognitionDiagnostics::shared();
}

// The callback is destroyed unstored, so no status ever reaches it.
void setStatusCallback(std::function<void(const std::optional<QString>&)>) {}
void observeWorkspace() {}
std::optional<Draft> restoreDraft() {
    // No draft at all, unlike a Draft whose clean text is absent.
    return std::nullopt;
}
void showResultCapsule(const QString&, const QString&) {}
void handleShortcut(ShortcutAction) {}
bool roundIsActive() {
    return false;
}
void toggleAction() {}
void cancelRound() {}
void sendAfterPaste() {}
void shutdownRound() {}

} // namespace PendingSubsystems
