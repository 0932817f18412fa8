#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

// What is on the screen around the caret of the frontmost application when a round starts. Lengths in
// characters count grapheme clusters. Missing pieces are empty texts.
struct ScreenContext {
    QString app;     // the application's name, at most 200 characters
    QString id;      // its identifier, at most 200 characters
    QString title;   // the focused (else main) window's title, at most 200 characters
    QString before;  // the focused field's text before the selection, its last 1,500 characters
    QString after;   // the text after the selection, its first 500 characters
    QString nearby;  // texts of nearby elements chosen within 3,000 characters, one a line
    QString nearest; // the same within 500 characters
    bool recognitionFieldCaptured = false; // `before` and `after` come from an editable plain text field

    // The recognizer's context: "general" (a list of {"key", "value"} maps for "app" and "window_title") and
    // "text" (the last 500 characters of `before`, only from an editable plain field). Can be empty.
    QVariantMap recognitionContext() const;
    // The clean-up request's "screen" member: "app", "title", "before", "after", "nearby" and, when known,
    // "id"; empty when the first five are all empty.
    std::optional<QVariantMap> promptFields() const;
};
