#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// What a history card shows beside its texts.
namespace HistoryCard {

// "1 s", "1 min 05 s" (or the Chinese forms); none below 1 ms.
std::optional<QString> durationText(qint64 audioMs);

} // namespace HistoryCard
