#pragma once

#include <QList>

// The finalize requests sent to the recognizer and not yet acknowledged, oldest first. A value; owned by one
// session.
struct SpeechFinalizationLedger {
    enum class Kind { manual, end };
    QList<Kind> requests;
};
