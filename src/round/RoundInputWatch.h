#pragma once

class LoginSession;
class RoundController;
class ShortcutMonitor;

// What the rest of the keyboard and the pointer mean to the round, wherever they are used: a click or a key
// other than Return and Esc during a round means the user did something else (no Return after the text, no
// command); Esc while no round is busy closes a result capsule that is shown. Registered once on the
// monitor's key feed. Main thread.
void watchOtherInput(ShortcutMonitor& monitor, RoundController& controller);

// The login session's events end a running round with its text kept: the computer going to sleep
// ("system_sleep"), the session losing the seat or being locked ("session_inactive"). Main thread; both must
// outlive the watch or go together.
void watchLoginSession(LoginSession& session, RoundController& controller);
