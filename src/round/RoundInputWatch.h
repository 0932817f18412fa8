#pragma once

class RoundController;
class ShortcutMonitor;

// What the rest of the keyboard and the pointer mean to the round, wherever they are used: a click or a key
// other than Return and Esc during a round means the user did something else (no Return after the text, no
// command); Esc while no round is busy closes a result capsule that is shown. Registered once on the
// monitor's key feed. Main thread.
void watchOtherInput(ShortcutMonitor& monitor, RoundController& controller);
