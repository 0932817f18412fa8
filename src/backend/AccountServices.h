#pragma once

#include <QCoroFwd>
#include <functional>

// What the account flows ask of other subsystems, registered by those subsystems when they start. A service
// that nobody registered is skipped, so the account layer works on its own (and in tests) without them.
namespace Backend::AccountServices {

// Speech recognition: prepare recognizer access ahead of use for the current owner (the maintenance loop);
// never throws.
void setPrepareSpeechAccess(std::function<QCoro::Task<void>()> prepare);
// Local history: start a history sync now; runs on the main thread.
void setStartHistorySync(std::function<void()> start);
// Personal sync: check the account binding of the session (without a completion); runs on the main thread.
void setVerifyBinding(std::function<void()> verify);
// Dictionary and learning: make sure the shared dictionary store exists (at sign-in).
void setEnsureDictionaryStore(std::function<void()> ensure);

QCoro::Task<void> prepareSpeechAccess();
void startHistorySync();
void verifyBinding();
void ensureDictionaryStore();

} // namespace Backend::AccountServices
