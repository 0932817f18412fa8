/*
 * Packs one captured context into the maps for the recognizer and the clean-up request. The first
 * leaves out whatever is empty, while the second keeps its five main keys even when some of their
 * texts are empty.
 */
#include "desktop/ScreenContext.h"

#include "desktop/ScreenReader.h"

#include <QVariantList>

QVariantMap ScreenContext::recognitionContext() const {
    QVariantMap context;
    QVariantList general;
    if (!app.isEmpty()) {
        general.append(
            QVariantMap{{QStringLiteral("key"), QStringLiteral("app")}, {QStringLiteral("value"), app}});
    }
    if (!title.isEmpty()) {
        general.append(QVariantMap{{QStringLiteral("key"), QStringLiteral("window_title")},
                                   {QStringLiteral("value"), title}});
    }
    if (!general.isEmpty()) {
        context.insert(QStringLiteral("general"), general);
    }
    // The flag keeps text from read-only fields, or from a read without a known caret, away from
    // the recognizer.
    if (recognitionFieldCaptured && !before.isEmpty()) {
        context.insert(QStringLiteral("text"), ScreenReader::lastCharacters(before, 500));
    }
    return context;
}

std::optional<QVariantMap> ScreenContext::promptFields() const {
    // `id` does not count here: an identifier alone yields no map.
    if (app.isEmpty() && title.isEmpty() && before.isEmpty() && after.isEmpty() && nearby.isEmpty()) {
        return std::nullopt;
    }
    QVariantMap fields{
        {QStringLiteral("app"), app},       {QStringLiteral("title"), title},
        {QStringLiteral("before"), before}, {QStringLiteral("after"), after},
        {QStringLiteral("nearby"), nearby},
    };
    if (!id.isEmpty()) {
        fields.insert(QStringLiteral("id"), id);
    }
    return fields;
}
