/*
 * Takes a round from the user's stop to its end: audio and words go to disk, the recognizer's
 * final text is awaited, cleaned up or translated, then put into the field or shown in the
 * capsule, and recorded in history and logs. Control runs beginFinalization, finalize, cleanUp,
 * finish, with one shared Finalization filled along the way. For short dictations a clean-up
 * starts early from the words known at the stop and is reused if the final text is identical.
 * Since a cancel or a new round can come during a wait, the steps compare the trace and test the
 * stop token again afterwards. The delayed Return and the retry run later, behind trace and owner
 * checks of their own.
 */
#include "round/RoundController.h"
#include "round/RoundControllerPrivate.h"

#include "backend/Backend.h"
#include "backend/Usage.h"
#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "cleanup/AppStyle.h"
#include "cleanup/BackendCleanup.h"
#include "cleanup/CleanupBudget.h"
#include "cleanup/CleanupRecoveryProtocolState.h"
#include "cleanup/CleanupSpeculation.h"
#include "cleanup/LLMCleanup.h"
#include "cleanup/VoiceCommand.h"
#include "core/AppState.h"
#include "core/CurrentOwnerKey.h"
#include "core/InterfaceLanguage.h"
#include "core/TranslationTargets.h"
#include "desktop/LiveTextTarget.h"
#include "desktop/PasteWriter.h"
#include "desktop/ScreenContext.h"
#include "desktop/ScreenFetch.h"
#include "history/HistoryStore.h"
#include "net/SignalWait.h"
#include "platform/Accessibility.h"
#include "platform/KeyEvents.h"
#include "platform/Pasteboard.h"
#include "platform/Permissions.h"
#include "platform/RemoteKeyboard.h"
#include "platform/Workspace.h"
#include "speech/SonioxSession.h"
#include "speech/VoicedAudio.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QPointer>
#include <chrono>
#include <cmath>

using namespace Qt::StringLiterals;
using namespace RoundText;

namespace {

// Strips line breaks too, so a text of nothing but newlines counts as empty here, unlike with
// trimmedSpaces below.
QString trimmedAll(const QString& text) {
    return text.trimmed();
}

// White space without line breaks.
QString trimmedSpaces(const QString& text) {
    // Two indices move inward and stop at the first character that is not a space or tab. For "
    // \tHi\n " begin stops at 2 and end at 5, which gives "Hi\n": the line break survives, and so
    // does any space in front of it. A text of spaces alone ends with begin equal to end and gives
    // an empty string.
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto space = [](QChar c) {
        return c == u' ' || c == u'\t' || c.category() == QChar::Separator_Space;
    };
    while (begin < end && space(text.at(begin))) {
        ++begin;
    }
    while (end > begin && space(text.at(end - 1))) {
        --end;
    }
    return text.mid(begin, end - begin);
}

// Counts UTF-16 units, so an emoji outside the basic plane counts as two. The length limit in
// cleanUp and the character counts in the logs share this measure.
qint64 characters(const QString& text) {
    return text.size();
}

// Context for a clean-up request: the style for the front application, plus the screen fields if
// the fetch has delivered any by now. A null fetch, a fetch without a value and a screen without
// prompt fields all simply leave "screen" out, so the caller need not wait for the screen first.
QJsonObject cleanupContext(const std::optional<QString>& frontApp,
                           const std::shared_ptr<ScreenFetch>& fetch) {
    QJsonObject context = AppStyle::cleanupContext(frontApp);
    context.insert(u"count"_s, false);
    if (fetch) {
        if (const std::optional<ScreenContext> screen = fetch->value()) {
            if (const std::optional<QVariantMap> fields = screen->promptFields()) {
                context.insert(u"screen"_s, QJsonObject::fromVariantMap(*fields));
            }
        }
    }
    return context;
}

// The budget comes in milliseconds, while the request timeouts and elapsed times here are in
// seconds; 1500 becomes 1.5.
double budgetSeconds(const QString& text) {
    return double(CleanupBudget::milliseconds(text)) / 1000.0;
}

// Failure reasons after which finish offers no retry button, even if the speech code and the audio
// length would allow one. They are compared as exact strings with the recognizer's failureReason.
const QStringList& neverRetryReasons() {
    static const QStringList reasons{u"speech_rejected"_s, u"speech_account_changed"_s, u"invalid_config"_s,
                                     u"speech_http_401"_s, u"speech_http_403"_s,        u"speech_http_429"_s};
    return reasons;
}

} // namespace

// Whether delivery may still act for this round. The trace tells a newer round apart, and the
// owner test covers an account change during a wait. finish asks it after its waits, and the paste
// guards ask it through a callback.
bool RoundController::isRoundCurrent(const QString& trace) const {
    return m_diagnosticTrace == trace && m_busy && !m_cancelled && ownerUnchanged();
}

// The front application is read at the moment of logging, so the bundle id names what is in front
// now, which can differ from where the round began. With no front application it is an empty
// string.
void RoundController::logDelivery(const QString& method, const QString& reason) {
    const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
    SupportDiagnostics::log(u"result_delivered"_s, m_diagnosticTrace,
                            {{u"method"_s, method},
                             {u"reason"_s, reason},
                             {u"bundle_id"_s, front ? front->bundleIdentifier : QString()}});
}

// ---- finalization

void RoundController::beginFinalization(std::shared_ptr<HandOff> handOff) {
    if (m_closing || !roundCurrent(handOff->trace)) {
        return;
    }
    // The capture ends ahead of the flush below, so the flush comes after the recording is over.
    if (handOff->audio) {
        handOff->audio->stop();
    }
    // Before anything waits on the network, the round's audio and words reach the disk: a crash from here on
    // leaves them for the recovery at the next start.
    if (m_spool) {
        m_spool->flushAndWait();
    }
    // The draft first holds the words known at the stop; finalize replaces them once the final
    // text has arrived.
    updateDraft(m_round.strippingInstructions(handOff->transcript), false);
    // Drops a speculation left from before. Its coroutine holds its own shared pointer, so the
    // reset frees nothing it still uses, and the cancel asks its request to end.
    if (m_speculation) {
        m_speculation->cancel();
        m_speculation.reset();
    }
    // Composed in the same way as the final text in finalize, because cleanUp reuses the
    // speculative answer only if the two composed texts are equal.
    const QString text = m_round.composeText(handOff->transcript);
    std::shared_ptr<Speculation> speculation;
    // Starts early only where the clean path is likely to follow: a signed-in, uninterrupted
    // dictation that is not blank. Words that already match a voice command are left out, since a
    // command is performed instead of cleaned. The length limit is inclusive: 30 UTF-16 units
    // qualify, 31 do not.
    const bool speculate = signedIn() && !m_stopReason && m_action == ShortcutAction::dictate &&
                           CleanupRecoveryProtocolState::shared().speculativeOn() &&
                           !VoiceCommand::match(text, AppState::shared().voiceCommands()) &&
                           !trimmedAll(text).isEmpty() && text.size() <= 30;
    if (speculate) {
        QJsonObject context = cleanupContext(m_frontApp, m_screenFetch);
        context.insert(u"speculative"_s, true);
        // The budget counts from the stop, so time already spent is taken off. With a budget of
        // 2.0 s and 0.3 s gone, 1.7 s remain. A negative elapsed time, as after a clock change, is
        // treated as zero and cannot lengthen the timeout.
        const double elapsed = double(nowMs() - handOff->stoppedAt) / 1000.0;
        // At most 48 characters of the trace plus a fixed suffix. The regular clean-up request
        // uses a different suffix, so the two requests of one round share a prefix but stay
        // distinct.
        const QString id = handOff->trace.left(48) + u"-s1"_s;
        const double timeout = budgetSeconds(text) - std::max(elapsed, 0.0);
        speculation = std::make_shared<Speculation>();
        speculation->text = text;
        speculation->startedAfterStop = elapsed;
        // The lambda captures nothing: its parameters are copied into the coroutine frame, while
        // captures would die with the lambda at the end of this statement. The task is not kept,
        // as a QCoro task starts at once and runs on by itself. `running` is unused by name but
        // holds the controller's coroutine count until the frame ends.
        [](std::shared_ptr<Speculation> s, QString text, QJsonObject context, QString id, double timeout,
           [[maybe_unused]] std::shared_ptr<int> running) -> QCoro::Task<void> {
            try {
                BackendCleanup::CleanupOptions options;
                options.trace = id;
                // A budget already used up would give zero or less; the floor keeps the timeout at
                // 50 ms or more.
                options.timeout = std::max(timeout, 0.05);
                options.cancel = s->stop.get_token();
                // Built outside the co_await: g++ 12 destroys a coroutine call's argument copies there twice.
                QCoro::Task<QString> cleanup = BackendCleanup::requestCleanup(text, context, options);
                s->value = co_await cleanup;
            } catch (...) {
                // Nobody awaits this task, so an exception thrown out of it would reach no one. It
                // is stored instead, and the Awaiter rethrows it in cleanupOperation.
                s->error = std::current_exception();
            }
            // Runs after success and failure alike; without it a clean-up already suspended on
            // this speculation would never be resumed.
            s->complete();
        }(speculation, text, context, id, timeout, m_coroutines);
        // Kept as a member too, so that the next finalization can find it and cancel it.
        m_speculation = speculation;
    }
    // Each finalization gets its own stop source. The coroutines carry the token, while the member
    // lets the stop be requested from outside them.
    auto stopSource = std::make_shared<std::stop_source>();
    m_finalizationStop = stopSource;
    // The task is dropped on purpose: finalize runs at once up to its first suspension and then
    // continues from the event loop.
    finalize(handOff, speculation, stopSource->get_token());
}

QCoro::Task<void> RoundController::finalize(std::shared_ptr<HandOff> handOff,
                                            std::shared_ptr<Speculation> speculation,
                                            std::stop_token cancel) {
    // The controller can be destroyed during a wait, so `self` is tested before members are
    // touched again. `running` keeps the coroutine count raised for as long as this frame lives.
    QPointer<RoundController> self(this);
    const std::shared_ptr<int> running = m_coroutines;
    const QString finalText = co_await handOff->stream->finish();
    // These values come from the hand-off, which the frame keeps alive, so they can be read before
    // the test of `self` below.
    const SpeechUtteranceStats stats = handOff->stream->stats();
    const qint64 ms = nowMs() - handOff->stoppedAt;
    if (!self || m_closing) {
        co_return;
    }
    // The text used for the speech code: with an empty final result the live words count, so
    // "no_text" means that both were blank.
    const QString text = finalText.isEmpty() ? handOff->transcript : finalText;
    const QString trimmed = trimmedAll(text);
    QString code;
    qint64 duration = std::max<qint64>(ms, 0);
    // The first matching case wins, so the order matters. A key failure comes first and reports no
    // duration, and a failed connection hides the missing text it causes. Only when no failure
    // applies does the time decide: 3000 ms is still "ok", 3001 ms is "slow".
    if (m_speechKeyFail) {
        code = u"key_fail"_s;
        duration = 0;
    } else if (stats.failureReason) {
        code = u"connect_fail"_s;
    } else if (trimmed.isEmpty()) {
        code = u"no_text"_s;
    } else if (stats.tailTimeout) {
        code = u"tail_timeout"_s;
    } else if (ms <= 3000) {
        code = u"ok"_s;
    } else {
        code = u"slow"_s;
    }
    const QVariantMap speechFields = SpeechUtteranceStats::diagnosticFields(
        duration, code, stats.connectMs, stats.firstTextMs, stats.reconnects);
    // Logged and reported ahead of the check for a cancelled or replaced round, so the
    // recognizer's outcome is recorded for those rounds as well.
    SupportDiagnostics::log(u"speech_done"_s, handOff->trace, speechFields);
    if (m_parts.speechDone) {
        m_parts.speechDone(speechFields);
    }
    if (cancel.stop_requested() || !roundCurrent(handOff->trace)) {
        co_return;
    }
    auto f = std::make_shared<Finalization>();
    f->handOff = handOff;
    f->speculation = speculation;
    f->finalText = finalText;
    f->stats = stats;
    f->speechCode = code;
    // After an interruption the final text may have lost words that were already on screen, so the
    // longer one wins: 40 live characters against 25 final ones keep the live words. At equal
    // length the final text is taken. Without an interruption the final text wins unless it is
    // empty.
    if (m_stopReason && finalText.size() < handOff->transcript.size()) {
        f->chosenText = handOff->transcript;
    } else {
        f->chosenText = finalText.isEmpty() ? handOff->transcript : finalText;
    }
    // Marks the border between recognition and clean-up; the timings logged in cleanUp and finish
    // are measured from or to it.
    f->finalAt = nowMs();
    f->action = m_action;
    f->translateTarget = AppState::shared().translateTarget();

    // Matched against the final words, since the live ones may have differed. An interrupted round
    // gets no match, as its text may be cut short and could resemble a command by accident.
    std::optional<VoiceCommand> match;
    if (f->action == ShortcutAction::dictate && !m_stopReason && m_commandAllowed &&
        commandTargetUnchanged()) {
        match = VoiceCommand::match(f->chosenText, AppState::shared().voiceCommands());
    }
    // Takes 32 bytes as one millisecond, so 64,000 bytes give 2,000 ms; a remainder below 32 bytes
    // is dropped.
    f->audioMs = recordingBytes() / 32;
    f->strippedText = m_round.strippingInstructions(f->chosenText);
    // The final words, unthrottled, before the clean-up waits for its answer.
    m_latestText = m_round.composeText(f->chosenText);
    updateDraft(f->strippedText, false);
    // Comes ahead of the command branch, so rounds that end as a command report their audio too,
    // marked by the second argument.
    reportAudioUsage(f->audioMs, match.has_value());
    if (match) {
        // A command needs no clean-up. The speculation can still be running here if the words at
        // the stop did not match but the final ones do.
        if (speculation) {
            speculation->cancel();
        }
        if (!roundCurrent(handOff->trace)) {
            co_return;
        }
        m_parts.surface->hidePanel();
        // Asked a second time because the usage report and the hiding of the panel lie between the
        // match and the typing. Keys meant for the terminal must not land in another application.
        if (m_commandAllowed && commandTargetUnchanged()) {
            // The command's keys are for the terminal: the round lets go of Return and Esc before it types,
            // and its Return goes only while no newer round holds them again.
            releaseReturnAndEsc();
            const QString trace = handOff->trace;
            // The callback decides about the command's Return when it falls due, not now. It holds
            // a weak pointer and a copy of the trace, so it gives false once the controller is
            // gone, and commandReturnDue refuses while a round is busy.
            VoiceCommand::perform(*match, [self, trace] { return self && self->commandReturnDue(trace); });
            discardDraft();
            SupportDiagnostics::log(u"command_performed"_s, handOff->trace,
                                    {{u"raw_chars"_s, characters(f->chosenText)}});
        } else {
            // The target changed after the match, so nothing is typed and the spoken words are
            // kept instead of being lost.
            keepResult(f->strippedText, f->strippedText, f->audioMs, false);
        }
        endRound();
        co_return;
    }
    if (m_screenFetch) {
        // The screen read has a 0.15 s limit of its own; give it at most another 0.1 s.
        m_screenFetch->waitFor(0.1);
    }
    if (cancel.stop_requested() || !roundCurrent(handOff->trace)) {
        co_return;
    }
    // The composed text is also the starting result: a round that takes neither the translate nor
    // the clean path delivers it unchanged.
    f->composedText = m_round.composeText(f->chosenText);
    f->resultText = f->composedText;
    co_await cleanUp(f, cancel);
}

// ---- clean-up

QCoro::Task<QString> RoundController::cleanupOperation(bool isSignedIn, std::shared_ptr<Speculation> usable,
                                                       qint64 stoppedAt, QString composed,
                                                       QJsonObject context, QString requestID,
                                                       std::shared_ptr<CleanupSpeculation::Outcome> outcome,
                                                       std::optional<QString> developerKey, double remaining,
                                                       std::stop_token stop) {
    // Tries the sources in order: the speculative answer, a fresh backend request, and for a
    // signed-out user the direct model call with the developer key. It takes everything by value
    // or shared pointer and uses no controller member, because it may still run after the race in
    // cleanUp is over.
    double timeout = std::max(remaining, 0.05);
    if (isSignedIn && usable) {
        bool failed = false;
        try {
            // A named awaiter: g++ 12 destroys temporaries inside a co_await operand twice.
            Speculation::Awaiter speculated{usable};
            // Continues at once if the speculation is done; otherwise this coroutine is queued
            // among its waiters and resumed by complete(). A stored failure is thrown from here.
            QString value = co_await speculated;
            outcome->setValue(true);
            co_return value;
        } catch (const CancellationError&) {
            // A cancelled wait is not a failed speculation: it is passed on, as the catch-all
            // below would answer it with a new request.
            throw;
        } catch (...) {
            // C++ does not allow co_await inside a catch handler, so the failure is noted here and
            // the fresh request is made after the block.
            failed = true;
        }
        if (failed) {
            // `remaining` was measured before the wait for the speculation and is stale by now.
            // The time left is worked out again from the stop: with a 2.0 s budget and 1.4 s gone
            // the fresh request gets 0.6 s, and never less than 0.05 s.
            const double since = std::max(0.0, double(nowMs() - stoppedAt) / 1000.0);
            timeout = std::max(0.05, budgetSeconds(composed) - since);
        }
    }
    if (isSignedIn) {
        BackendCleanup::CleanupOptions options;
        options.trace = requestID;
        options.timeout = timeout;
        // This token comes from the budget's run, so the request can be ended by the race as well
        // as by the round.
        options.cancel = stop;
        // Built outside the co_await: g++ 12 mishandles temporaries inside a co_await operand.
        QCoro::Task<QString> cleanup = BackendCleanup::requestCleanup(composed, context, options);
        QString text = co_await cleanup;
        // Set after the answer has arrived; false tells the log that the text came from a regular
        // request and not from the speculation.
        outcome->setValue(false);
        co_return text;
    }
    // The signed-out route. It leaves `outcome` untouched and is ended through `stop`.
    QCoro::Task<QString> llm =
        LLMCleanup::clean(composed, developerKey.value_or(QString()), languageVariants(), stop);
    co_return co_await llm;
}

QCoro::Task<void> RoundController::cleanUp(std::shared_ptr<Finalization> f, std::stop_token cancel) {
    QPointer<RoundController> self(this);
    const QString trace = f->handOff->trace;
    const qint64 stoppedAt = f->handOff->stoppedAt;
    // Reset for each round, as finish logs the last route: without this a round that sends no
    // request would show the route of the one before.
    BackendCleanup::setLastCleanupRoute(u"-"_s);
    // Serves only the test for empty text; the composed text itself is what gets sent. Line breaks
    // count as content here, so a text of one newline is not empty.
    const QString trimmed = trimmedSpaces(f->composedText);
    const bool isSignedIn = signedIn();
    const std::optional<QString> developerKey = keys.contains(u"OPENAI_API_KEY"_s)
                                                    ? std::optional<QString>(keys.value(u"OPENAI_API_KEY"_s))
                                                    : std::nullopt;

    // Translation needs a signed-in user, while cleaning also works with a developer key. An
    // interrupted or empty round stays at `none` and keeps the composed text, and so does a
    // translation round of a signed-out user.
    enum class Path { none, translate, clean } path = Path::none;
    if (!trimmed.isEmpty() && !m_stopReason) {
        if (f->action == ShortcutAction::translate) {
            path = isSignedIn ? Path::translate : Path::none;
        } else if (isSignedIn || developerKey) {
            path = Path::clean;
        }
    }
    // Only the clean path can use the speculative answer, so its request is ended on the others.
    if (path != Path::clean && f->speculation) {
        f->speculation->cancel();
    }

    if (path == Path::translate) {
        std::optional<QJsonObject> screen;
        if (m_screenFetch) {
            if (const std::optional<ScreenContext> value = m_screenFetch->value()) {
                if (const std::optional<QVariantMap> fields = value->promptFields()) {
                    screen = QJsonObject::fromVariantMap(*fields);
                }
            }
        }
        try {
            QCoro::Task<QString> translation = BackendCleanup::requestTranslation(
                f->composedText, f->translateTarget, screen, trace, cancel);
            f->resultText = co_await translation;
            // Set after the answer, so a request that throws leaves it false and history does not
            // mark the round as translated.
            f->translated = true;
        } catch (...) {
            // An exception caused by a cancel is no translation failure: nothing is logged, and
            // the common check further down ends the round. For a real failure the flag makes
            // finish show the spoken words in the capsule instead of writing untranslated text
            // into the field.
            if (!cancel.stop_requested()) {
                SupportDiagnostics::Fields fields = SupportDiagnostics::errorFields(std::current_exception());
                SupportDiagnostics::log(u"translation_fallback"_s, trace, fields);
                f->translationFailed = true;
                f->resultText = f->composedText;
            }
        }
    } else if (path == Path::clean) {
        // Built afresh after the wait for the screen, so it may hold screen fields that the
        // speculative request went without. Reuse of the speculation depends on the text alone.
        const QJsonObject context = cleanupContext(m_frontApp, m_screenFetch);
        // At most 48 characters of the trace, a dot and a 36-character UUID, 85 in all. The UUID
        // makes each clean-up request distinct even when the trace is cut.
        const QString requestID =
            trace.left(48) + u"."_s + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const double sinceStop = double(nowMs() - stoppedAt) / 1000.0;
        SupportDiagnostics::log(u"cleanup_budget"_s, requestID,
                                CleanupBudget::eventFields(f->composedText, sinceStop));
        bool matched = false;
        std::shared_ptr<Speculation> usable;
        if (f->speculation) {
            // Equality is exact: a single comma added by the final text makes the speculative
            // answer one for different words, so it is cancelled and a regular request is made.
            matched = isSignedIn && sameUTF16(f->composedText, f->speculation->text);
            if (matched) {
                usable = f->speculation;
            } else {
                f->speculation->cancel();
            }
        }
        const double finalAfterStop = double(f->finalAt - stoppedAt) / 1000.0;
        // Shared and not local, because the operation may still write to it after the race has
        // ended and this frame has moved on.
        auto outcome = std::make_shared<CleanupSpeculation::Outcome>();
        const QString composed = f->composedText;
        // The coroutine takes its values as parameters: a capturing lambda's captures die with the lambda.
        // The operation outlives a race that ended first (its frame ends when its request does): it holds the
        // controller's coroutine count so that the controller's end waits for it too.
        CleanupBudget::Operation operation =
            [isSignedIn, usable, stoppedAt, composed, context, requestID, outcome, developerKey,
             running = m_coroutines](double remaining, std::stop_token stop) {
                return cleanupOperation(isSignedIn, usable, stoppedAt, composed, context, requestID, outcome,
                                        developerKey, remaining, stop);
            };
        try {
            f->resultText = co_await CleanupBudget::run(f->composedText, sinceStop, operation, cancel);
        } catch (...) {
            // A failed or late clean-up costs the user no words: the composed text is delivered,
            // and the flag marks the history entry and keeps the pair away from learning. On a
            // cancel nothing is logged and the check below returns.
            if (!cancel.stop_requested()) {
                SupportDiagnostics::log(u"cleanup_fallback"_s, trace,
                                        SupportDiagnostics::errorFields(std::current_exception()));
                f->cleanupFailed = true;
                SupportDiagnostics::log(u"cleanup_budget_fallback"_s, requestID,
                                        CleanupBudget::fallbackEventFields(
                                            f->composedText, double(nowMs() - stoppedAt) / 1000.0));
                f->resultText = f->composedText;
            }
        }
        // Tested before roundCurrent, which needs a living controller. The log up to that point
        // uses just locals and the Finalization.
        if (!self || cancel.stop_requested()) {
            co_return;
        }
        // `sent` says that a speculation existed, `matched` that its text equalled the final one,
        // and `used` that its answer was taken. A matched speculation whose request failed gives
        // matched true and used false.
        SupportDiagnostics::Fields fields{
            {u"sent"_s, bool(f->speculation)},
            {u"matched"_s, matched},
            {u"used"_s, outcome->value()},
            {u"chars"_s, f->composedText.size()},
            {u"finalize_ms"_s, qint64(std::llround(std::max(0.0, finalAfterStop * 1000)))}};
        if (f->speculation && outcome->value()) {
            fields.insert(u"saved_ms"_s, CleanupSpeculation::elapsedMilliseconds(
                                             f->speculation->startedAfterStop, finalAfterStop)
                                             .value_or(0));
        }
        SupportDiagnostics::log(u"cleanup_speculative"_s, requestID, fields);
        if (cancel.stop_requested() || !roundCurrent(trace)) {
            co_return;
        }
        // Guards against an answer that adds text instead of tidying it. Ten spoken characters
        // allow 35, a hundred allow 170; the constant leaves room for punctuation in very short
        // texts. A result exactly at the limit passes, a longer one is replaced by the composed
        // text. Translations are not measured, as their length may differ for good reason.
        const qint64 limit = (3 * characters(f->strippedText)) / 2 + 20;
        if (characters(f->resultText) > limit) {
            SupportDiagnostics::log(u"cleanup_fallback"_s, trace, {{u"reason"_s, u"output_too_long"_s}});
            f->outputTooLong = true;
            f->resultText = f->composedText;
        }
    }
    // The common gate for all three paths, since the translate path reaches it straight from its
    // own wait without an earlier check.
    if (!self || cancel.stop_requested() || !roundCurrent(trace)) {
        co_return;
    }
    f->cleanDoneAt = nowMs();
    co_await finish(f, cancel);
}

// ---- delivery

namespace {

// In a Wayland session an application of the desktop's own (not run through XWayland) may be in front where
// no X11 window is: no key can be sent to it, so the text waits on the clipboard for the user's own paste.
// False when it is no such session or the clipboard cannot be taken.
bool leaveOnClipboardForWayland(const QString& text) {
    if (Permissions::current().accessibilityBlock() != Permissions::AccessibilityBlock::wayland) {
        return false;
    }
    // Holding a value means that the clipboard was taken; the caller promises the user a paste
    // only then.
    return PasteWriter::writeMarked(text, Pasteboard::current()).has_value();
}

// How long a round waits for the user's answer to the desktop's question about its remote keyboard. A later
// answer serves the next round.
constexpr std::chrono::milliseconds remoteKeyboardAnswerWait{30'000};

// Whether the desktop's remote keyboard takes keys now: started at its first use (the desktop may ask the
// user), with the answer awaited a bounded time.
QCoro::Task<bool> remoteKeyboardReady() {
    RemoteKeyboard& keyboard = RemoteKeyboard::current();
    keyboard.start();
    if (keyboard.state() == RemoteKeyboard::State::starting) {
        // A deadline and not a fresh wait per signal: a change that leaves the state at `starting`
        // loops again with just the time left. After a signal at 12 s, 18 s remain. The steady
        // clock keeps a change of the system time out of it.
        const auto until = std::chrono::steady_clock::now() + remoteKeyboardAnswerWait;
        while (keyboard.state() == RemoteKeyboard::State::starting) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            // Built outside the co_await: g++ 12 mishandles temporaries inside a co_await operand.
            auto changed = signalWithin(&keyboard, &RemoteKeyboard::stateChanged, left);
            if (!co_await changed) {
                break;
            }
        }
    }
    // Judged by the state itself, so a timeout, a refusal and any other end give the same false.
    co_return keyboard.state() == RemoteKeyboard::State::started;
}

// Whether the application `pid` has a focused element on the accessibility bus: keys go nowhere else.
bool hasFocusedElement(qint64 pid) {
    const std::shared_ptr<AccessibleElement> application = Accessibility::current().application(pid);
    return application && application->focusedElement();
}

// The keys that reach the application in front: X11 key events for an X11 window, else the desktop's remote
// keyboard once it has started and a field has the focus; none where no key would land.
KeyEvents* keysReaching(const std::optional<RunningApplication>& front, KeyEvents& x11Keys) {
    // With no front application known the X11 keys are used as well; a null result is kept for a
    // native Wayland window that no key would reach.
    if (!front || front->x11Window) {
        return &x11Keys;
    }
    RemoteKeyboard& keyboard = RemoteKeyboard::current();
    if (keyboard.state() != RemoteKeyboard::State::started || !hasFocusedElement(front->pid)) {
        return nullptr;
    }
    return &keyboard;
}

QString pasteItYourselfMessage() {
    return InterfaceLanguage::localized(u"Copied, press Ctrl+V to paste"_s, u"已复制，按 Ctrl+V 粘贴"_s);
}

QString notSentMessage() {
    return InterfaceLanguage::localized(u"Text written, not sent"_s, u"文字已写入，未发送"_s);
}

// Inserts `text` at the caret of our own focused text field and reads it back; false when there is no such
// field or the text did not land.
bool writeIntoOwnField(const QString& text) {
    const std::shared_ptr<AccessibleElement> application =
        Accessibility::current().application(QCoreApplication::applicationPid());
    const std::shared_ptr<AccessibleElement> field = application ? application->focusedElement() : nullptr;
    // Asks whether the selected text can be set at all, so a focused button or a read-only field
    // sends the text to the capsule.
    if (!field || !field->isSettable(AccessibleElement::Attribute::selectedText)) {
        return false;
    }
    // Read before the write, because the check afterwards needs the old caret and the old length.
    const std::optional<TextRange> selection = field->selectedRange();
    const std::optional<QString> before = field->value();
    if (!selection || !before || !field->setSelectedText(text)) {
        return false;
    }
    // The text must stand at the old caret and the length must add up. Replacing "cd" in "abcdef"
    // with "XYZ" gives "abXYZef": "XYZ" at 2, and 6 - 2 + 3 = 7. The length catches a field that
    // changed more than the selection, which the first test alone would miss.
    const std::optional<QString> after = field->value();
    return after && after->mid(selection->location, text.size()) == text &&
           after->size() == before->size() - selection->length + text.size();
}

} // namespace

// Tries the gentlest delivery first: the live target already holding the text, then our own field
// or a paste, and last the capsule. History, learning, the logs and endRound follow. Where a wait
// finds the round no longer current it returns at once and does none of these. The token is called
// `stopper` because `cancel` would hide the method called below.
QCoro::Task<void> RoundController::finish(std::shared_ptr<Finalization> f, std::stop_token stopper) {
    const QString trace = f->handOff->trace;
    if (!roundCurrent(trace) || stopper.stop_requested()) {
        co_return;
    }
    const QString rawText = m_round.strippingInstructions(f->chosenText);
    if (!ownerUnchanged()) {
        cancel(true);
        co_return;
    }
    bool translatedFlag = false;
    // An interruption may have come while the clean-up was running, so its output is set aside for
    // the composed words and the round does not count as translated.
    if (m_stopReason) {
        f->resultText = m_round.composeText(f->chosenText);
    } else {
        translatedFlag = f->action == ShortcutAction::translate && f->translated;
    }
    m_parts.surface->hidePanel();
    const bool isSignedIn = signedIn();
    // Counts the words as spoken, not as cleaned up, and just for signed-in dictations that are
    // not blank.
    if (isSignedIn && f->action == ShortcutAction::dictate && !trimmedSpaces(rawText).isEmpty()) {
        Backend::recordWordUsage(rawText);
    }
    QPointer<RoundController> self(this);
    // Whether the user asked to send is settled now. What the delivery itself does while it waits must not
    // take it back: its own refused write looks like a lost field to the focus watch, and the paste chord it
    // posts looks like the user typing to the desktop's key feed. The delayed press checks that the user is
    // still where the text went. A send that a change of field or application already withdrew is said
    // wherever the text lands.
    const bool sendAfter = m_sendAfter;
    const bool sendLost = !sendAfter && m_sendLost;

    if (!f->resultText.isEmpty()) {
        bool delivered = false;
        bool unverified = false;
        // The capsule counts as the delivery: marking it so skips the live target and the paste,
        // and no Return is scheduled for text that was not written.
        if (f->translationFailed) {
            m_parts.surface->showResult(rawText, translationFailedMessage(), false, false);
            delivered = true;
        }
        if (!delivered && m_liveTarget && !m_stopReason) {
            WriteOutcome outcome = WriteOutcome::notWritten;
            {
                // The lock covers the write alone and is let go before the logging, the capsule
                // and the scheduling.
                std::lock_guard guard(m_liveTarget->lock);
                outcome = m_liveTarget->writer().finish(f->resultText);
            }
            if (outcome == WriteOutcome::written) {
                logDelivery(u"ax_direct"_s, u"replaced"_s);
                if (sendAfter) {
                    std::shared_ptr<LiveTextTarget> target = m_liveTarget;
                    // The callback keeps its own copies of the target and the text, since the
                    // round ends and its members may belong to another one by the time it runs.
                    Clock::current().schedule(returnDelayMs, this,
                                              [self, trace, target, text = f->resultText] {
                                                  if (self) {
                                                      self->pressReturnAfterWrite(trace, target, text);
                                                  }
                                              });
                }
                delivered = true;
            } else if (outcome == WriteOutcome::writtenUnverified) {
                // The text may already be in the field: never paste it a second time or press Return; the
                // capsule offers it for copying and history keeps it.
                logDelivery(u"ax_direct"_s, u"unverified"_s);
                m_parts.surface->showResult(f->resultText, preservedMessage(), false, false);
                delivered = true;
                unverified = true;
            }
        }
        static_cast<void>(unverified);
        if (!delivered) {
            const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
            QString method;
            QString reason;
            if (front) {
                // The order decides: an interrupted round is never pasted, and our own window is
                // handled before any paste. If the round began in pid 100 and pid 200 is now in
                // front, the text still goes to 200 by paste, but under `app_changed`, which
                // withholds the Return further down. Without a front application the capsule is
                // all that is left.
                if (m_stopReason) {
                    method = u"panel"_s, reason = u"interrupted"_s;
                } else if (front->pid == QCoreApplication::applicationPid()) {
                    // A text field of our own window (onboarding's practice) takes the text in process.
                    method = writeIntoOwnField(f->resultText) ? u"own_field"_s : u"panel"_s;
                    reason = u"no_target"_s;
                } else if (!m_frontPID || *m_frontPID != front->pid) {
                    method = u"clipboard_paste"_s, reason = u"app_changed"_s;
                } else {
                    method = u"clipboard_paste"_s,
                    reason = m_liveTarget ? u"replace_failed"_s : u"capture_failed"_s;
                }
            } else {
                method = u"panel"_s;
                reason = m_stopReason ? u"interrupted"_s : u"no_target"_s;
            }
            const bool appChanged = reason == u"app_changed"_s;
            const QString message = m_stopReason ? interruptedMessage() : preservedMessage();
            bool pasteTried = false;
            bool pasted = false;
            const std::optional<qint64> frontPid = front ? std::optional<qint64>(front->pid) : std::nullopt;
            // Shared, because the paste records its progress there while the loop below goes on
            // reading it across suspensions.
            const auto receipt = std::make_shared<PasteWriter::Receipt>();
            if (method == u"own_field"_s) {
                logDelivery(u"ax_direct"_s, u"own_window"_s);
            } else if (method == u"clipboard_paste"_s) {
                pasteTried = true;
                // Callbacks and not values, so each call sees the state of that moment. After the
                // controller's end the first gives false, and the paste no longer counts as
                // belonging to a current round.
                PasteWriter::Guards guards{[self, trace] { return self && self->isRoundCurrent(trace); },
                                           [self] {
                                               return self && self->m_stopReason.has_value();
                                           }};
                if (front->x11Window) {
                    pasted = PasteWriter::paste(f->resultText, frontPid, guards, m_keys, receipt);
                } else {
                    // A native Wayland application: the desktop's remote keyboard posts the chord, once the
                    // user allowed it, and only into a focused field.
                    QCoro::Task<bool> ready = remoteKeyboardReady();
                    const bool keyboardReady = co_await ready;
                    // The wait for the user's answer can last 30 seconds, long enough for a cancel
                    // or a new round.
                    if (!self || !isRoundCurrent(trace)) {
                        co_return;
                    }
                    // The focus is looked up after the wait, as the desktop's question may have
                    // taken it from the field.
                    if (keyboardReady && hasFocusedElement(front->pid)) {
                        pasted = PasteWriter::paste(f->resultText, frontPid, guards,
                                                    RemoteKeyboard::current(), receipt);
                    }
                }
            }
            if (!self || !isRoundCurrent(trace)) {
                co_return;
            }
            // A paste lands only by the target fetching the text: until it has, the paste is not delivered,
            // and where nobody fetched it the text would be gone from sight.
            PasteWriter::Served served = PasteWriter::Served::fetched;
            if (pasted) {
                try {
                    while ((served = PasteWriter::served(*receipt)) == PasteWriter::Served::waiting) {
                        // Suspends between two looks at the receipt, which leaves the event loop
                        // free to answer the target's request for the text; a blocking wait would
                        // hold up the very fetch it waits for.
                        co_await Clock::current().sleep(servedPollMs, this);
                        if (!self || !isRoundCurrent(trace)) {
                            co_return;
                        }
                    }
                } catch (const CancellationError&) {
                    // Returns without touching a member, since the cancelled sleep may mean that
                    // the controller is going away.
                    co_return;
                }
            }
            if (method == u"own_field"_s) {
            } else if (pasted && served == PasteWriter::Served::overtaken) {
                // The selection changed hands before anybody fetched the text: it may or may not be there,
                // so it is neither pasted again nor followed by Return, and the capsule keeps it.
                m_parts.surface->showResult(f->resultText, message, false, false);
                logDelivery(u"clipboard_paste"_s, u"unverified"_s);
            } else if (pasted && served == PasteWriter::Served::fetched) {
                // The text has been fetched, so it is in the target. What remains is the Return:
                // withheld with a message if the application changed or the send was withdrawn,
                // otherwise scheduled. Without a request to send nothing more happens.
                logDelivery(u"clipboard_paste"_s, reason);
                if ((sendAfter && appChanged) || sendLost) {
                    // Return goes only into the field and the application the round began in.
                    m_parts.surface->showResult(f->resultText, notSentMessage(), false, false);
                } else if (sendAfter) {
                    Clock::current().schedule(returnDelayMs, this,
                                              [self, trace, frontPid, text = f->resultText] {
                                                  if (self) {
                                                      self->pressReturnAfterPaste(trace, frontPid, text);
                                                  }
                                              });
                }
            } else if (!pasted && (!front || !front->x11Window) && !m_stopReason &&
                       leaveOnClipboardForWayland(f->resultText)) {
                // The last test of the condition above writes the clipboard itself, so it stands
                // behind the cheaper ones: an X11 window, an interrupted round or a finished paste
                // leaves the clipboard alone.
                m_parts.surface->showResult(f->resultText, pasteItYourselfMessage(), false, false);
                logDelivery(u"panel"_s, reason);
            } else {
                // The last resort, so the words stay visible for copying. The log tells a paste
                // that was tried and failed from one that was never possible.
                m_parts.surface->showResult(f->resultText, message, false, false);
                logDelivery(u"panel"_s, pasteTried ? u"paste_failed"_s : reason);
            }
        }
        std::optional<HistoryFailureStage> failure;
        // A failed clean-up or translation takes precedence over an interruption when both apply.
        // Output that was too long is not counted as a failure.
        if (f->translationFailed || f->cleanupFailed) {
            failure = HistoryFailureStage::cleanup;
        } else if (m_stopReason) {
            failure = HistoryFailureStage::recognition;
        }
        if (historyTakesRound(rawText, f->resultText)) {
            finishDraft(rawText, f->resultText);
            SupportDiagnostics::log(u"history_saved"_s, trace,
                                    {{u"translated"_s, translatedFlag}, {u"cancelled"_s, false}});
            addHistory(rawText, f->resultText, f->audioMs, translatedFlag, false, failure);
        }
        // Learning compares the spoken words with the cleaned ones, so every round that fell back
        // to the composed text is left out: such a pair would teach that nothing needs changing.
        if (isSignedIn && f->action == ShortcutAction::dictate && !f->translationFailed &&
            !f->cleanupFailed && !f->outputTooLong && !m_stopReason && m_parts.learn) {
            m_parts.learn(rawText, f->resultText);
        }
    } else {
        // No text at all: the recording is what may be worth keeping. Without an interruption the
        // entry is marked as silence.
        const HistoryFailureStage failure =
            m_stopReason ? HistoryFailureStage::recognition : HistoryFailureStage::silence;
        const QByteArray copy = recordingCopy();
        if (historyTakesRound(rawText, QString())) {
            if (rawText.isEmpty() && copy.isEmpty()) {
                // Nothing to keep and nothing to retry.
                discardDraft();
            } else {
                finishDraft(rawText, QString());
                SupportDiagnostics::log(u"history_saved"_s, trace,
                                        {{u"translated"_s, false}, {u"cancelled"_s, false}});
                addHistory(rawText, QString(), f->audioMs, false, false, failure);
            }
        }
        const bool neverRetry =
            f->stats.failureReason && neverRetryReasons().contains(*f->stats.failureReason);
        const bool retryCode = f->speechCode == u"no_text"_s || f->speechCode == u"key_fail"_s ||
                               f->speechCode == u"connect_fail"_s;
        // Offers a retry only for audio worth sending again. With 2,000 ms recorded but 300 ms
        // voiced, "no_text" gets no button, because silence would give nothing twice;
        // "connect_fail" with the same audio does, as the words were never heard. Exactly 500 ms
        // is enough in both tests.
        if (!neverRetry && retryCode && f->audioMs >= 500 &&
            !(f->speechCode == u"no_text"_s && VoicedAudio::voicedMilliseconds(copy, 0) < 500)) {
            // Copied now, because the user may press the button much later, when the members
            // describe another round or owner.
            const QString owner = currentOwnerKey();
            const QUuid id = m_utteranceID;
            m_parts.surface->showRetry(noConnectionMessage(), [self, trace, owner, id] {
                if (self) {
                    self->retrySavedRound(trace, owner, id);
                }
            });
        }
    }

    // Taken after the delivery, so the time up to the result includes the wait for the target to
    // fetch a paste.
    const qint64 now = nowMs();
    // A connection that was already open has no opening time to report, so the word stands in its
    // place.
    const QString ws = m_warm ? u"warm"_s : msText(f->handOff->startedAt, f->handOff->stream->tOpen());
    const std::optional<qint64> firstWord = f->handOff->stream->firstWordLatencyMs();
    const QString line =
        u"utterance backend="_s + (isSignedIn ? u"true"_s : u"false"_s) + u" warm="_s +
        (m_warm ? u"true"_s : u"false"_s) + u" hold="_s +
        msText(f->handOff->startedAt, f->handOff->stoppedAt) + u" mic_start="_s +
        msText(f->handOff->startedAt, m_tAudio) + u" mic_prepared="_s + (m_micPrepared ? u"1"_s : u"0"_s) +
        u" ws_open="_s + ws + u" first_word="_s + QString::number(firstWord.value_or(-1)) +
        u" first_text="_s + msText(f->handOff->startedAt, m_tFirst) + u" up_to_final="_s +
        msText(f->handOff->stoppedAt, f->finalAt) + u" cleanup="_s + msText(f->finalAt, f->cleanDoneAt) +
        u" req="_s + BackendCleanup::lastCleanupRoute() + u" up_to_paste="_s +
        msText(f->handOff->stoppedAt, now);
    SupportDiagnostics::log(u"diagnostic"_s, {{u"message"_s, redactForLog(line)}});
    if (m_parts.dictationDone) {
        m_parts.dictationDone(f->audioMs);
    }

    // Stays at -1 without a live target, which tells such a round from one with a target and no
    // rebases.
    int rebases = -1;
    if (m_liveTarget) {
        std::lock_guard guard(m_liveTarget->lock);
        rebases = m_liveTarget->writer().rebaseCount();
    }
    // Holds counts and durations, not the words themselves. The durations are floored at zero, so
    // a clock set back during the round gives no negative values.
    SupportDiagnostics::log(u"utterance_done"_s, trace,
                            {{u"raw_chars"_s, characters(rawText)},
                             {u"clean_chars"_s, characters(f->resultText)},
                             {u"unchanged"_s, rawText == f->resultText},
                             {u"live_rebases"_s, rebases},
                             {u"stop_to_final_ms"_s, std::max<qint64>(0, f->finalAt - f->handOff->stoppedAt)},
                             {u"final_to_clean_ms"_s, std::max<qint64>(0, f->cleanDoneAt - f->finalAt)},
                             {u"stop_to_result_ms"_s, std::max<qint64>(0, now - f->handOff->stoppedAt)}});

    // Recordings are kept for evaluation only on request, and never while history saving is off.
    const bool keepRequested =
        AppState::shared().keepRecordings() || keys.value(u"VELMORA_KEEP_RECORDINGS"_s) == u"1"_s;
    if (keepRequested && AppState::shared().saveHistory() && m_parts.saveEvalRecording) {
        // msText gives text for the log line; where that is not a plain number, the recording's
        // metadata gets -1.
        auto asInt = [](const QString& text) {
            bool ok = false;
            const qint64 value = text.toLongLong(&ok);
            return ok ? value : qint64(-1);
        };
        m_parts.saveEvalRecording(recordingCopy(),
                                  {{u"raw"_s, rawText},
                                   {u"clean"_s, f->resultText},
                                   {u"warm"_s, m_warm},
                                   {u"first_text_ms"_s, asInt(msText(f->handOff->startedAt, m_tFirst))},
                                   {u"mic_start_ms"_s, asInt(msText(f->handOff->startedAt, m_tAudio))},
                                   {u"up_to_paste_ms"_s, asInt(msText(f->handOff->stoppedAt, now))},
                                   {u"first_word_latency_ms"_s, firstWord.value_or(-1)}});
    }
    // Comes last, as the code above still reads the round's members. The scheduled Return also
    // depends on it, since it is dropped while a round is busy.
    endRound();
}

// A Return the user asked for that is not pressed is said in the capsule, with the text; a new round or
// another owner since then takes the screen, and nothing is said.
void RoundController::pressReturnAfterWrite(const QString& trace, std::shared_ptr<LiveTextTarget> target,
                                            const QString& text) {
    if (m_diagnosticTrace != trace || !ownerUnchanged() || m_busy || !target) {
        return;
    }
    bool intact = false;
    {
        // Held just for the look at the field, not while the key is posted.
        std::lock_guard guard(target->lock);
        intact = target->writer().isIntact();
    }
    // The order matters: if the text is no longer intact, postReturn is not called at all, so no
    // Return goes into a field the user has changed since.
    if (!intact || !postReturn()) {
        m_parts.surface->showResult(text, notSentMessage(), false, false);
    }
}

void RoundController::pressReturnAfterPaste(const QString& trace, std::optional<qint64> pid,
                                            const QString& text) {
    if (m_diagnosticTrace != trace || !ownerUnchanged() || m_busy) {
        return;
    }
    // A paste leaves no writer to ask whether the text is intact, so the check is that the same
    // process is still in front. A missing pid counts as a changed application.
    const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
    if (!pid || !front || front->pid != *pid || !postReturn()) {
        m_parts.surface->showResult(text, notSentMessage(), false, false);
    }
}

bool RoundController::commandReturnDue(const QString& trace) {
    if (m_diagnosticTrace != trace || !ownerUnchanged() || m_busy) {
        return false;
    }
    // Asked again right before the command's Return, because the keys may have been taken since
    // the release in finalize.
    releaseReturnAndEsc();
    return true;
}

void RoundController::releaseReturnAndEsc() {
    if (m_parts.setInterceptActive) {
        m_parts.setInterceptActive(false);
    }
}

bool RoundController::postReturn() {
    constexpr int returnKey = 36;
    // Only once the round has let go of Return: a Return of ours that came back to us would be taken for the
    // user's, and the application would never get it.
    releaseReturnAndEsc();
    // Chosen at the moment of the press, since another application may have come to the front
    // during the delay. Null means that no key would land, and the caller then says that the text
    // was not sent.
    KeyEvents* keys = keysReaching(Workspace::current().frontmostApplication(), m_keys);
    if (!keys) {
        return false;
    }
    // The release is posted whatever the press returned, so the key cannot stay held down; the
    // result is that of the press.
    const bool pressed = keys->postKey(returnKey, true, 0);
    keys->postKey(returnKey, false, 0);
    return pressed;
}

// The arguments are copies on purpose: they come from the captures of the button's callback, which
// may go away when the capsule is given new content below.
void RoundController::retrySavedRound(QString trace, QString owner, QUuid id) {
    if (m_diagnosticTrace != trace || currentOwnerKey() != owner) {
        return;
    }
    // Looked up by id and not by position, as entries may have been added or removed since the
    // button appeared.
    const auto found = std::find_if(m_history.entries().cbegin(), m_history.entries().cend(),
                                    [&](const HistoryEntry& entry) { return entry.id == id; });
    if (found == m_history.entries().cend() || !m_parts.retry) {
        return;
    }
    m_parts.surface->showResult(QString(), slowNetworkMessage(), true, true);
    // Marks the waiting message, so that after the answer just this hint is dismissed and not
    // something else shown in the meantime.
    m_parts.surface->setHintShowing(true);
    // Free of captures for the same reason as the speculative clean-up. The entry is passed as a
    // copy, because the iterator could become invalid if the history changes during the retry.
    [](QPointer<RoundController> self, HistoryEntry entry, QString trace,
       QString owner) -> QCoro::Task<void> {
        // Needs no test of `self`: the coroutine runs at once in the caller's stack up to its
        // first co_await.
        const bool hasAudio = self->m_history.hasAudio(entry.id);
        const std::optional<QString> text = co_await self->m_parts.retry(entry, hasAudio);
        if (!self || self->m_diagnosticTrace != trace || currentOwnerKey() != owner) {
            co_return;
        }
        if (self->m_parts.surface->hintShowing()) {
            self->m_parts.surface->dismissResult();
        }
        // The recovered text is only shown for copying, not pasted: the field the round began in
        // may be long gone.
        if (text && !text->isEmpty()) {
            self->m_parts.surface->showResult(*text, preservedMessage(), false, false);
            co_return;
        }
        const QString nowTrace = self->m_diagnosticTrace;
        const QString nowOwner = currentOwnerKey();
        const QUuid id = entry.id;
        // A missing or empty answer brings the button back for the same entry, so the user can try
        // again as often as needed.
        self->m_parts.surface->showRetry(noConnectionMessage(), [self, nowTrace, nowOwner, id] {
            if (self) {
                self->retrySavedRound(nowTrace, nowOwner, id);
            }
        });
    }(QPointer<RoundController>(this), *found, trace, owner);
}
