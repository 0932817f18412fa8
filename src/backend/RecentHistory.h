#pragma once

#include <QCoroFwd>
#include <QString>

class QJsonObject;

namespace Backend {

// The most recent history records stored under a history key (POST "v1/history/recent", 30 s), sent with the
// given bearer token and the account's personal sync epoch. A 401 for the stored session signs the device
// out. Throws what Backend::send throws.
QCoro::Task<QJsonObject> fetchRecentHistory(QString keyId, int limit, QString token);

} // namespace Backend
