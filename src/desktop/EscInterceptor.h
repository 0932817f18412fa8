#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "platform/KeyInput.h"

// While a dictation round is busy, Esc and Return belong to the round whatever application is in front: Esc
// cancels it, Return (or keypad Enter) ends it and asks for Return after the text is delivered. The keys are
// taken from the desktop only while `active`, so the focused application receives none of their presses;
// every other key passes untouched. Return's auto-repeats are dropped, Esc's are not.
// Main thread only; the callbacks are queued on the main thread, never called from inside a key event.
class EscInterceptor : public QObject {
    Q_OBJECT

public:
    // Over the desktop's keyboard; created on first use, never destroyed.
    static EscInterceptor& shared();

    explicit EscInterceptor(KeyInput& input, QObject* parent = nullptr);
    ~EscInterceptor() override;

    std::function<void()> onEsc;
    std::function<void()> onEnter;

    bool active() const { return m_active; }
    // The round controller's busy state. Becoming active takes the keys; a refusal (another application
    // holds them) is logged, the keys reach the focused application during that busy period, and the next
    // activation tries again.
    void setActive(bool active);

    // Why the keys could not be taken at the last activation; nothing once they were.
    std::optional<QString> failureReason() const { return m_failureReason; }

private:
    void install();
    void handleEvent(const KeyInput::Event& event);

    KeyInput& m_input;
    bool m_active = false;
    bool m_holdsKeys = false;
    std::optional<QString> m_failureReason;
};
