/*
 * Turns two outside feeds into calls on the round controller: input events become userInput() or a
 * dismissed result, and login session signals become interrupt() with a reason string. The
 * handlers hold the controller through a QPointer and do nothing once it is null.
 */
#include "round/RoundInputWatch.h"

#include "platform/LoginSession.h"

#include "desktop/ShortcutMonitor.h"
#include "platform/KeyInput.h"
#include "round/RoundController.h"

#include <QPointer>

void watchOtherInput(ShortcutMonitor& monitor, RoundController& controller) {
    QPointer<RoundController> round(&controller);
    // Ends with the controller, so the monitor keeps no registration of a round that is gone.
    monitor.otherInput.add(&controller, [round](const KeyInput::Event& event) {
        RoundController* c = round.data();
        if (!c) {
            return;
        }
        const bool key = event.kind == KeyInput::EventKind::keyDown;
        if (key && event.keyCode == KeyInput::escapeKeyCode) {
            // While a round is busy, Esc does nothing here; the return below is taken either way,
            // so the press never reaches userInput().
            if (!c->busy()) {
                c->parts().surface->dismissResult();
            }
            return;
        }
        if (key && event.keyCode == KeyInput::returnKeyCode) {
            return;
        }
        c->userInput();
    });
}

void watchLoginSession(LoginSession& session, RoundController& controller) {
    QPointer<RoundController> round(&controller);
    // The controller is the context object, so the connection ends with it. Waking passes false
    // and interrupts nothing.
    QObject::connect(&session, &LoginSession::prepareForSleep, &controller, [round](bool sleeping) {
        if (round && sleeping) {
            round->interrupt(QStringLiteral("system_sleep"));
        }
    });
    QObject::connect(&session, &LoginSession::activeChanged, &controller, [round](bool active) {
        if (round && !active) {
            round->interrupt(QStringLiteral("session_inactive"));
        }
    });
    // Shares its reason with the inactive case, so a lock followed by deactivation calls
    // interrupt() twice with the same string.
    QObject::connect(&session, &LoginSession::locked, &controller, [round] {
        if (round) {
            round->interrupt(QStringLiteral("session_inactive"));
        }
    });
}
