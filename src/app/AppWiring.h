#pragma once

// The composition root's wiring: every hook a later subsystem registers with an earlier one. Called once at
// start-up on the main thread, before any store or request runs.
namespace AppWiring {

void connectSubsystems();

// Hands the recognition journal the history's local cipher under its own label; also done by
// connectSubsystems. The journal's export command needs nothing else.
void installJournalCipher();

} // namespace AppWiring
