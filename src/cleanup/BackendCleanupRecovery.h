#pragma once

#include <QCoro/QCoroFwd>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <exception>
#include <stop_token>

struct HttpRequest;

// Getting the answer of a clean-up request whose connection failed after the server may have done the work,
// and the health request that sets the server's clean-up switches (CleanupRecoveryProtocolState).
namespace BackendCleanupRecovery {

// The transfer errors worth recovering from: connection lost, timed out, cannot connect, cannot find host,
// DNS lookup failed, not connected.
const QSet<qint64>& recoveryRetryCodes();

// Starts GET "health" and returns at once; its answer (or its failure, as status 0 without a body) updates
// CleanupRecoveryProtocolState::shared(). Call on a thread with an event loop.
void checkHealth();

// "v1/cleanup-result/" followed by the trace id as one percent-encoded path segment.
QUrl cleanupResultURL(const QString& traceId);

// Polls "v1/cleanup-result/<trace>" for the answer of the request that failed with `requestError`, until the
// request's own deadline (uptime milliseconds on the current clock): at most 12 polls, each with at most 5 s,
// at most 1 s apart; 202 means "not ready yet". Only transfer errors of recoveryRetryCodes() are recovered;
// any other error is thrown back at once. Throws the request's error when the deadline passes or the polls
// run out, a poll's own error when it is neither 202 nor a transfer error, and CancellationError when
// `cancel` is cancelled during a pause.
QCoro::Task<QJsonObject> recoverCleanupResult(std::exception_ptr requestError, QString traceId,
                                              HttpRequest failedRequest, qint64 deadlineUptimeMs,
                                              bool sessionEffects, std::stop_token cancel = {});

} // namespace BackendCleanupRecovery
