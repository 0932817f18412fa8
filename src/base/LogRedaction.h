#pragma once

#include <QString>

// Turns a free text (an error description, a server message, a failure reason) into one line of at most 240
// characters without web addresses, e-mail addresses, tokens or long numbers, fit for the "message" of a
// "diagnostic" record. Pure; callable from any thread; its time grows linearly with the input.
QString redactForLog(const QString& text);
