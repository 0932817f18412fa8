/*
 * Asks the server for the latest records of one history key and hands back the JSON object that
 * send returns, with its failures passed on unchanged.
 */
#include "backend/RecentHistory.h"

#include "backend/Backend.h"
#include "net/HttpSession.h"
#include "personal/PersonalKeychain.h"
#include "platform/Defaults.h"

#include <QCoroTask>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace Backend {

QCoro::Task<QJsonObject> fetchRecentHistory(QString keyId, int limit, QString token) {
    HttpRequest request = authorizedRequest(u"v1/history/recent"_s, "POST",
                                            QJsonObject{{u"keyId"_s, keyId}, {u"limit"_s, limit}});
    request.timeoutSeconds = 30;
    request.headers.set("Authorization", "Bearer " + token.toUtf8());
    // The epoch is stored under the account's ID, so the ID is looked up first. If either is
    // missing, the request still goes out, just without the epoch header.
    if (const auto account = Defaults::standard().textValue(u"personalAccountID"_s)) {
        if (const auto epoch = PersonalKeychain::string(u"sync-epoch."_s + *account)) {
            request.headers.set("X-Velmora-Sync-Epoch", epoch->toUtf8());
        }
    }
    SendOptions options;
    options.signOutOnUnauthorized = true;
    co_return co_await send(std::move(request), options);
}

} // namespace Backend
