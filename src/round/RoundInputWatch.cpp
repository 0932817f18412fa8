#include "round/RoundInputWatch.h"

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
