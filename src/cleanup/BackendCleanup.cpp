/*
 * Sends a dictated text to the backend to be cleaned or translated and hands back the text to
 * deliver. requestCleanup() and requestTranslation() build the JSON body and pass the request to
 * sendCleanup(), which stamps the headers, logs, sends, and gives a failed request to
 * BackendCleanupRecovery under the same trace id and deadline. A clean-up with a caller's timeout
 * may be answered by ShortLocalCleanup instead, before any request is built. The answer comes back
 * as a JSON object, and deliveredText() falls back to the input when its text is missing or blank.
 * Threads share the last clean-up's route behind routeMutex.
 */
#include "cleanup/BackendCleanup.h"

#include "backend/Backend.h"
#include "backend/BackendEvents.h"
#include "backend/HedgedTransport.h"
#include "base/Clock.h"
#include "base/Json.h"
#include "base/SupportDiagnostics.h"
#include "base/Text.h"
#include "cleanup/BackendCleanupRecovery.h"
#include "cleanup/CleanupRecoveryProtocolState.h"
#include "cleanup/ShortLocalCleanup.h"
#include "core/TranslationTargets.h"
#include "learning/DictionaryStore.h"
#include "net/HttpSession.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QUuid>

#include <cmath>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace BackendCleanup {

namespace {

const QString cleanupPath = u"v1/cleanup"_s;
// A cleaned or translated dictation is a few kilobytes; anything near this is no answer to use.
constexpr qint64 maxAnswerBytes = 4 * 1024 * 1024;

// Guards route: a QString must not be read in one thread while another assigns it.
std::mutex routeMutex;
QString route = u"-"_s;

// Covers an absent key and a value of another type alike; an empty string counts as present and is
// returned.
QString stringOr(const QJsonObject& body, const QString& key, const QString& fallback) {
    const QJsonValue value = body.value(key);
    return value.isString() ? value.toString() : fallback;
}

// All or nothing: ["a", 1] gives an empty list, not ["a"]. A value that is no array gives an empty
// list as well.
QStringList stringsOf(const QJsonValue& value) {
    QStringList strings;
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element : array) {
        if (!element.isString()) {
            return {}; // not an array of strings
        }
        strings.append(element.toString());
    }
    return strings;
}

// The text an answer delivers: its "text", or the input when it has none. A blank "text" for a text that was
// not blank is a misbehaving service, never a reason to deliver nothing.
QString deliveredText(const QJsonObject& answer, const QString& input) {
    const QJsonValue text = answer.value(u"text"_s);
    if (!text.isString()) {
        return input;
    }
    const QString cleaned = text.toString();
    if (Text::trimmed(cleaned).isEmpty() && !Text::trimmed(input).isEmpty()) {
        return input;
    }
    return cleaned;
}

// QJsonObject::insert() would overwrite; here the first writer of a key wins, which keeps a
// context from replacing the text itself.
void insertMissing(QJsonObject& body, const QString& key, const QJsonValue& value) {
    if (!body.contains(key)) {
        body.insert(key, value);
    }
}

QString newTraceId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// "timeout", "network" or "backend" for the observability event.
QString failureCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        // A transfer error that is not a timeout counts as network; every other exception, of type
        // Error or not, ends at "backend" below.
        if (error.domain() == HttpTransferError::domainName) {
            return error.code() == HttpTransferError::TimedOut ? u"timeout"_s : u"network"_s;
        }
    } catch (...) {
    }
    return u"backend"_s;
}

HttpRequest buildCleanupRequest(const QJsonObject& body, double timeoutSeconds) {
    // The builder takes Backend::authLock itself while it adds the clean-up extras.
    HttpRequest request = Backend::authorizedRequest(cleanupPath, "POST", body);
    request.timeoutSeconds = timeoutSeconds;
    // recoverCleanupResult() copies this limit to its polls, so it is set for a recovered answer
    // too.
    request.maxResponseBytes = maxAnswerBytes;
    return request;
}

} // namespace

// Works in milliseconds and converts at the end. 100 units give 15000 + 2000 + 10000 = 27 s; from
// 3750 units on the inner sum is capped at 90000, so the result stays at 100 s.
double cleanupTimeoutSeconds(const QString& text) {
    const double units = double(text.size());
    return (std::min(15000.0 + 20.0 * units, 90000.0) + 10000.0) / 1000.0;
}

QString lastCleanupRoute() {
    std::lock_guard lock(routeMutex);
    return route;
}

void setLastCleanupRoute(const QString& value) {
    std::lock_guard lock(routeMutex);
    route = value;
}

QCoro::Task<QString> requestCleanup(QString text, QJsonObject context, CleanupOptions options) {
    QJsonObject body{{u"text"_s, text}};
    const QMap<QString, QString> variants = options.variants.value_or(languageVariants());
    // Only these two keys are taken from the variants. One they lack can still come from the
    // context below.
    for (const QString& key : {u"zh"_s, u"en"_s}) {
        if (variants.contains(key)) {
            body.insert(key, variants.value(key));
        }
    }
    for (auto member = context.constBegin(); member != context.constEnd(); ++member) {
        insertMissing(body, member.key(), member.value());
    }
    // Overwrites, unlike the loop above, so the words are those held now and not those from when
    // the context was made. A context without terms leaves the body without them.
    if (context.contains(u"terms"_s)) {
        body.insert(u"terms"_s, QJsonArray::fromStringList(DictionaryStore::sharedManualTerms()));
    }

    if (options.timeout) {
        Clock& clock = Clock::current();
        const qint64 began = clock.uptimeMs();
        // Filled from the merged body, so the local check judges the same values the backend would
        // get, with defaults where the body has none.
        ShortLocalCleanup::Request local;
        local.text = text;
        local.style = stringOr(body, u"style"_s, u"standard"_s);
        local.terms = stringsOf(body.value(u"terms"_s));
        local.mode = stringOr(body, u"mode"_s, u"cleanup"_s);
        local.instruction = stringOr(body, u"instruction"_s, QString());
        local.context = stringOr(body, u"context"_s, QString());
        local.zh = stringOr(body, u"zh"_s, u"hans"_s);
        local.en = stringOr(body, u"en"_s, u"us"_s);
        local.rules = stringOr(body, u"rules"_s, QString());
        local.enabled = CleanupRecoveryProtocolState::shared().shortLocalOn();
        // evaluate() returns the reason against a local answer; an empty optional means that the
        // text qualifies and the request is skipped.
        const std::optional<QString> reason = ShortLocalCleanup::evaluate(local);
        QVariantMap fields = ShortLocalCleanup::diagnostics(!reason, reason, text.size());
        if (!reason) {
            const QString cleaned = ShortLocalCleanup::apply(text, local.style, local.terms);
            fields.insert(u"ms"_s, clock.uptimeMs() - began);
            fields.insert(u"unchanged"_s, cleaned == text);
            SupportDiagnostics::log(u"cleanup_local"_s, options.trace, fields);
            setLastCleanupRoute(u"0/0/local"_s);
            co_return cleaned;
        }
        SupportDiagnostics::log(u"cleanup_local"_s, options.trace, fields);
    }

    const double timeout = options.timeout.value_or(cleanupTimeoutSeconds(text));
    HttpRequest request = buildCleanupRequest(body, timeout);
    const QJsonObject answer =
        co_await sendCleanup(std::move(request), text, options.trace, u"cleanup"_s,
                             options.timeout.has_value(), options.sessionEffects, options.cancel);
    // An answer with client_ms 840 and ms 610 but no engine gives the route "840/610/-".
    const auto part = [&answer](const QString& key) {
        const std::optional<qint64> value = Json::integerOf(answer.value(key));
        return value ? QString::number(*value) : u"-1"_s;
    };
    // Reached only when sendCleanup() did not throw, so a failed clean-up leaves the former route
    // in place.
    setLastCleanupRoute(part(u"client_ms"_s) + u'/' + part(u"ms"_s) + u'/' +
                        stringOr(answer, u"engine"_s, u"-"_s));
    co_return deliveredText(answer, text);
}

QCoro::Task<QString> requestTranslation(QString text, QString target, std::optional<QJsonObject> screen,
                                        std::optional<QString> trace, std::stop_token cancel) {
    QJsonObject body{{u"text"_s, text}, {u"mode"_s, u"translate"_s}, {u"target"_s, target}};
    if (screen) {
        body.insert(u"screen"_s, *screen);
    }
    const QMap<QString, QString> variants = languageVariants();
    // Inserted only where missing, so a variant cannot replace text, mode, target or screen.
    for (auto variant = variants.constBegin(); variant != variants.constEnd(); ++variant) {
        insertMissing(body, variant.key(), variant.value());
    }
    body.insert(u"terms"_s, QJsonArray::fromStringList(DictionaryStore::sharedManualTerms()));

    HttpRequest request = buildCleanupRequest(body, cleanupTimeoutSeconds(text));
    const QJsonObject answer = co_await sendCleanup(std::move(request), text, std::move(trace),
                                                    u"translate"_s, false, true, std::move(cancel));
    co_return deliveredText(answer, text);
}

QCoro::Task<QJsonObject> sendCleanup(HttpRequest request, QString inputText, std::optional<QString> trace,
                                     QString mode, bool timeoutGiven, bool sessionEffects,
                                     std::stop_token cancel) {
    const QString traceId = trace.value_or(newTraceId());
    // Set before the first send, because recovery asks for the result by this id.
    request.headers.set("X-Velmora-Trace", traceId.toUtf8());
    request.headers.set("X-Velmora-Recovery", CleanupRecoveryProtocolState::shared().selected().toUtf8());

    Clock& clock = Clock::current();
    const qint64 start = clock.uptimeMs();
    bool decimal = false;
    // Reads the version back from the header just set; text that is no decimal number is logged as
    // 1.
    const int recoveryVersion =
        QString::fromLatin1(request.headers.value("X-Velmora-Recovery").value_or("")).toInt(&decimal, 10);
    SupportDiagnostics::log(u"cleanup_request"_s, traceId,
                            {{u"mode"_s, mode},
                             {u"input_chars"_s, qint64(Text::graphemeCount(inputText))},
                             {u"timeout_seconds"_s, request.timeoutSeconds},
                             {u"recovery_version"_s, decimal ? recoveryVersion : 1}});

    const QString label = mode == u"translate"_s ? u"translate"_s : u"cleanup"_s;
    Backend::SendOptions options;
    options.hedgeLabel = label;
    options.hedgeDelay = HedgedTransport::hedgeDelay(label, timeoutGiven);
    options.useDefaultHedgeDelay = false;
    options.signOutOnUnauthorized = sessionEffects;
    options.traceId = traceId;
    options.cancel = cancel;
    // Counts from the start, so recovery gets only what the first attempt left: with a 27 s
    // timeout and a connection lost after 5 s, 22 s remain.
    const qint64 deadline = start + std::llround(request.timeoutSeconds * 1000.0);

    std::optional<QJsonObject> answer;
    std::exception_ptr failure;
    try {
        // Not moved, since recovery still reads the header and the size limit of this request.
        answer = co_await Backend::send(request, options);
    } catch (...) {
        // C++ forbids co_await inside a catch block, so the exception is kept and recovery starts
        // after it.
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception_ptr requestError = failure;
        // Cleared so that a recovered answer counts as success; if recovery throws, its error
        // takes this place.
        failure = nullptr;
        try {
            answer = co_await BackendCleanupRecovery::recoverCleanupResult(requestError, traceId, request,
                                                                           deadline, sessionEffects, cancel);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    const qint64 elapsed = std::max<qint64>(clock.uptimeMs() - start, 0);
    if (failure) {
        Backend::emitEvent(u"cleanup_failed"_s, elapsed, failureCode(failure));
        SupportDiagnostics::Fields fields{
            {u"mode"_s, mode}, {u"elapsed_ms"_s, elapsed}, {u"timeout_seconds"_s, request.timeoutSeconds}};
        fields.insert(
            SupportDiagnostics::errorFields(failure)); // an error field keeps its value when a name clashes
        SupportDiagnostics::log(u"cleanup_failure"_s, traceId, fields);
        std::rethrow_exception(failure);
    }

    // Includes the time spent in recovery; requestCleanup() reads it back for the route.
    answer->insert(u"client_ms"_s, elapsed);
    const QJsonValue text = answer->value(u"text"_s);
    // Used for the log fields alone. The answer keeps its own text, and the callers apply
    // deliveredText() themselves.
    const QString returned = deliveredText(*answer, inputText);
    SupportDiagnostics::Fields fields{
        {u"mode"_s, mode},
        {u"status"_s, 200},
        {u"input_chars"_s, qint64(inputText.size())},
        {u"elapsed_ms"_s, elapsed},
        {u"engine"_s, stringOr(*answer, u"engine"_s, u"unknown"_s)},
        {u"output_chars"_s, qint64(Text::graphemeCount(returned))},
        {u"unchanged"_s, returned == inputText},
        {u"missing_text"_s, !text.isString()},
    };
    if (const std::optional<qint64> serverMs = Json::integerOf(answer->value(u"ms"_s));
        serverMs && *serverMs >= 0) {
        fields.insert(u"server_ms"_s, *serverMs);
    }
    // A timing that is missing or no object becomes an empty one, so the loop adds no field;
    // negative values are left out as well.
    const QJsonObject timing = answer->value(u"timing"_s).toObject();
    for (const auto& [member, field] :
         {std::pair{u"engineSelectionMs"_s, u"engine_selection_ms"_s},
          std::pair{u"providerMs"_s, u"provider_ms"_s}, std::pair{u"accountingMs"_s, u"accounting_ms"_s}}) {
        if (const std::optional<qint64> value = Json::integerOf(timing.value(member)); value && *value >= 0) {
            fields.insert(field, *value);
        }
    }
    SupportDiagnostics::log(u"cleanup_response"_s, traceId, fields);
    Backend::emitEvent(u"cleanup_done"_s, elapsed);
    co_return std::move(*answer);
}

} // namespace BackendCleanup
