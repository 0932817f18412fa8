#pragma once

#include <QCoro/QCoroFwd>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <optional>
#include <stop_token>

struct HttpRequest;

// The backend's clean-up and translation operations ("v1/cleanup"). Each request carries a trace id
// ("X-Velmora-Trace") and the recovery protocol ("X-Velmora-Recovery"), is hedged, and when its connection
// fails, fetches the result the server may already have made by that trace id (BackendCleanupRecovery.h).
// Awaited on a thread with an event loop; several may run at once.
namespace BackendCleanup {

struct CleanupOptions {
    // The caller's trace id; a new upper-case UUID when none.
    std::optional<QString> trace;
    // "zh" and "en" of the body; none: languageVariants().
    std::optional<QMap<QString, QString>> variants;
    // A 401 for the current session signs this device out.
    bool sessionEffects = true;
    // A caller under a time budget gives what is left of it: then a short text may be answered locally and
    // the request is hedged after 1.2 s. Without one the timeout follows the text's length.
    std::optional<double> timeout;
    std::stop_token cancel;
};

// The cleaned text of `text`: the backend's "text", the input when the answer has no usable text, or the
// local short clean-up's text when a timeout was given and the text qualifies (then nothing is sent). The
// body is "text", "zh", "en", then every member of `context` that is not yet there; a context "terms" is
// replaced by the user's own dictionary words. Throws the request's error after result recovery had its
// chance.
QCoro::Task<QString> requestCleanup(QString text, QJsonObject context, CleanupOptions options = {});

// The text translated into `target` (the target's English name). Throws like requestCleanup.
QCoro::Task<QString> requestTranslation(QString text, QString target, std::optional<QJsonObject> screen = {},
                                        std::optional<QString> trace = {}, std::stop_token cancel = {});

// Stamps, logs, sends (hedged after 1.2 s when `timeoutGiven` and the mode is "cleanup", else 3 s) and
// recovers one clean-up or translation request; returns the answer with "client_ms" added. Posts
// "cleanup_done" or "cleanup_failed".
QCoro::Task<QJsonObject> sendCleanup(HttpRequest request, QString inputText, std::optional<QString> trace,
                                     QString mode, bool timeoutGiven, bool sessionEffects,
                                     std::stop_token cancel = {});

// The timeout of a request without a caller's budget: (min(15000 + 20 × UTF-16 length, 90000) + 10000) ms.
double cleanupTimeoutSeconds(const QString& text);

// "client_ms/ms/engine" of the last finished clean-up (-1 and "-" for what the answer lacked), "0/0/local"
// after a local answer; the round sets "-" when it begins. Any thread.
QString lastCleanupRoute();
void setLastCleanupRoute(const QString& route);

} // namespace BackendCleanup
