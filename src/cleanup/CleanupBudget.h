#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <stop_token>

// The time a round allows for cleaning up its text, counted from the moment the user stopped: 3 s for up to
// 30 UTF-16 units, 4 s up to 100, 5 s above. When it runs out the round delivers the raw text.
namespace CleanupBudget {

qint64 milliseconds(const QString& text);

// "input_chars" (UTF-16 units), "budget_ms" and "stop_to_request_ms" (whole milliseconds since the stop, 0
// below 1), logged as "cleanup_budget" when the request goes out.
QVariantMap eventFields(const QString& text, double secondsSinceStop);
// The same with "stop_to_fallback_ms", logged as "cleanup_budget_fallback" when the raw text is delivered.
QVariantMap fallbackEventFields(const QString& text, double secondsSinceStop);

// Decides which of two racing parties delivers: the first take() gets true, every later one false.
class Gate {
public:
    bool take();

private:
    std::mutex m_lock;
    bool m_open = true;
};

// The clean-up work of a budget race: given the seconds left and a token the race cancels when the budget
// runs out first.
using Operation = std::function<QCoro::Task<QString>(double remainingSeconds, std::stop_token cancel)>;

// Races `operation` against what is left of the text's budget `secondsSinceStop` after the stop (all of it
// when the clock went back). Returns the operation's text or throws its error; when the budget runs out
// first, the operation is cancelled and HttpTransferError TimedOut (-1001) is thrown. With no budget left
// the operation never starts. Whatever the operation delivers after the race ended is dropped. Requesting
// `cancel` ends the race at once with CancellationError and cancels the operation. Awaited on a thread with
// an event loop; the budget's timer runs on the current clock.
QCoro::Task<QString> run(QString text, double secondsSinceStop, Operation operation,
                         std::stop_token cancel = {});

} // namespace CleanupBudget
