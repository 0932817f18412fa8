/*
 * Turns one piece of user feedback into a stored draft and into a POST to the backend.
 * Draft::encode and Draft::decode are the two ends of the stored form, and draftKey gives the
 * settings key it belongs to. Diagnostics travel inside a draft as JSON text; requestBody parses
 * that text again and embeds it as real JSON. post sends the body and reduces what comes back to
 * an Outcome, whose reply isAccepted checks before the stored draft is dropped.
 */
#include "diagnostics/SupportFeedbackForm.h"

#include "backend/Backend.h"
#include "base/Crypto.h"
#include "base/Json.h"
#include "base/SupportDiagnostics.h"
#include "diagnostics/DiagnosticsExport.h"
#include "diagnostics/Observability.h"
#include "net/HttpSession.h"
#include "platform/Defaults.h"

#include <nlohmann/json.hpp>

#include <QCoroFuture>
#include <QCoroTask>
#include <QFileInfo>
#include <QFuture>
#include <QJsonDocument>
#include <QPromise>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace SupportFeedbackForm {

// `platform` keeps its default from the struct, and `diagnostics` stays unset until the caller
// fills it.
Draft Draft::make(const QString& id, const QString& message) {
    Draft draft;
    draft.id = id;
    draft.message = message;
    draft.version = bundleInfoString(u"CFBundleShortVersionString"_s);
    draft.build = bundleInfoString(u"CFBundleVersion"_s);
    return draft;
}

// The diagnostics are stored as one string, not as nested JSON, so decode gets the same text back.
// A failed encoding yields empty bytes instead of an error.
QByteArray Draft::encode() const {
    Json::Value object = Json::Value::object();
    object["id"] = Json::fromString(id);
    object["message"] = Json::fromString(message);
    object["platform"] = Json::fromString(platform);
    object["version"] = Json::fromString(version);
    object["build"] = Json::fromString(build);
    if (diagnostics) {
        object["diagnostics"] = Json::fromString(*diagnostics);
    }
    return Json::encode(object).value_or(QByteArray());
}

std::optional<Draft> Draft::decode(const QByteArray& bytes) {
    const std::optional<Json::Value> root = Json::parse(bytes);
    if (!root || !root->is_object()) {
        return std::nullopt;
    }
    // A missing or mistyped key throws out of the require calls; the half-filled draft is then
    // discarded as a whole.
    try {
        Draft draft;
        draft.id = Json::requireString(*root, "id");
        draft.message = Json::requireString(*root, "message");
        draft.platform = Json::requireString(*root, "platform");
        draft.version = Json::requireString(*root, "version");
        draft.build = Json::requireString(*root, "build");
        draft.diagnostics = Json::optionalString(*root, "diagnostics");
        return draft;
    } catch (const Json::DecodeError&) {
        return std::nullopt;
    }
}

QString draftKey(const QString& owner) {
    // Hashing gives each key the same length, 17 characters of prefix plus 64 hex digits, and
    // keeps the owner's key itself out of the settings.
    return u"support.draft.v1."_s + Crypto::sha256Hex(owner.toUtf8());
}

QCoro::Task<QString> collectDiagnostics(QString build, QString version) {
    // Shared, because the detached thread must keep the promise alive on its own, whatever happens
    // to the waiting coroutine.
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    const QString folder = QFileInfo(SupportDiagnostics::logFileURL()).absolutePath();
    // The log files are read on a thread of their own; nothing is shared with the caller meanwhile.
    std::thread([promise, folder, build, version] {
        QString result;
        // An exception that left a std::thread function would end the process, so any failure
        // becomes an empty list here.
        try {
            result = SupportDiagnostics::exportDiagnostics(folder, build, version);
        } catch (...) {
            result = u"[]"_s;
        }
        // The result must be added before finish(), which lets the awaiting coroutine go on and
        // read it.
        promise->addResult(result.isEmpty() ? u"[]"_s : result);
        promise->finish();
    }).detach();
    co_return co_await future;
}

// Unlike encode, this embeds the diagnostics as a JSON array. The texts "[]", "[1]" and broken
// JSON leave the key out, while [{"a":1}] is sent as it stands.
std::optional<QByteArray> requestBody(const Draft& draft, bool includeDiagnostics) {
    Json::Value body = Json::Value::object();
    body["id"] = Json::fromString(draft.id);
    body["message"] = Json::fromString(draft.message);
    body["platform"] = Json::fromString(draft.platform);
    body["version"] = Json::fromString(draft.version);
    body["build"] = Json::fromString(draft.build);
    if (includeDiagnostics && draft.diagnostics) {
        const std::optional<Json::Value> parsed = Json::parse(draft.diagnostics->toUtf8());
        if (parsed && parsed->is_array() && !parsed->empty() &&
            std::all_of(parsed->begin(), parsed->end(), [](const Json::Value& v) { return v.is_object(); })) {
            body["diagnostics"] = *parsed;
        }
    }
    return Json::encode(body);
}

namespace {

HttpRequest supportRequest(const Draft& draft, const QString& token, bool includeDiagnostics) {
    HttpRequest request;
    request.url = Backend::url(u"v1/support"_s);
    request.method = "POST";
    request.timeoutSeconds = 15;
    request.maxResponseBytes = 1024 * 1024;
    request.headers.set("Authorization", "Bearer " + token.toUtf8());
    request.headers.set("Content-Type", "application/json");
    request.body = requestBody(draft, includeDiagnostics);
    return request;
}

} // namespace

// Both parameters are taken by value, since the coroutine still needs them for the second request
// after its first suspension.
QCoro::Task<Outcome> post(Draft draft, QString token) {
    HttpResponse response;
    try {
        response = co_await *HttpSession::shared().start(supportRequest(draft, token, true));
        // The second answer replaces the first, so the checks below judge the last attempt; there
        // is no third.
        if (response.status == 400 && draft.diagnostics) {
            // The backend may refuse what the diagnostics carry; the feedback itself still goes.
            response = co_await *HttpSession::shared().start(supportRequest(draft, token, false));
        }
    } catch (const HttpTransferError&) {
        co_return Outcome{};
    }
    // Transfer errors, other statuses and bodies that are not JSON all give `answered` false. A
    // 200 with the body [1] is answered but has no reply.
    const std::optional<Json::Value> parsed = Json::parse(response.body);
    if (!parsed || response.status != 200) {
        co_return Outcome{};
    }
    Outcome outcome;
    outcome.answered = true;
    if (parsed->is_object()) {
        outcome.reply = QJsonDocument::fromJson(response.body).object();
    }
    co_return outcome;
}

// Both the boolean true and the number 1 count as "ok". A missing reply, an empty one or a foreign
// id returns false before the removal, so the saved draft stays for another try.
bool isAccepted(const std::optional<QJsonObject>& reply, const QString& id, const std::optional<QString>& key,
                Defaults& defaults) {
    if (!reply || reply->isEmpty()) {
        return false;
    }
    const QJsonValue ok = reply->value(u"ok"_s);
    const bool okTrue = (ok.isBool() && ok.toBool()) || (ok.isDouble() && ok.toDouble() == 1.0);
    const QJsonValue echoed = reply->value(u"id"_s);
    if (!okTrue || !echoed.isString() || echoed.toString().toLower() != id.toLower()) {
        return false;
    }
    if (key) {
        defaults.remove(*key);
    }
    return true;
}

} // namespace SupportFeedbackForm
