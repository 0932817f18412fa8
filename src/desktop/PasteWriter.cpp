#include "desktop/PasteWriter.h"

#include "base/Clock.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "platform/KeyEvents.h"
#include "platform/KnownApplications.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <memory>

namespace PasteWriter {
namespace {

constexpr int vKey = 9;
constexpr int insertKey = 114; // Help, which Linux keyboards send as Insert
constexpr qint64 modifierWaitMs = 3000;
constexpr qint64 pollMs = 20;
constexpr qint64 restoreDelayMs = 300;
// A target that has not fetched the text yet keeps the clipboard this much longer at most.
constexpr qint64 fetchWaitMs = 3000;
constexpr qint64 fetchPollMs = 50;
// Some terminals enable their Paste only once they have asked what the clipboard offers: the chord waits
// for their question this long at most.
constexpr qint64 offersWaitMs = 3000;
// Saving what the selections held before the paste may wait on the applications that own them; one bound
// for all of it, so that an owner of both that hangs holds the paste once, not once per selection.
constexpr qint64 saveBoundMs = 1500;

const QString plainTextType = QStringLiteral("text/plain;charset=utf-8");
// The toolkit offers plain text under X's own string targets (UTF8_STRING, STRING...) only for this type,
// and X programs such as xterm ask for nothing else.
const QString bareTextType = QStringLiteral("text/plain");
const QString transientType = QStringLiteral("org.nspasteboard.TransientType");
const QString concealedType = QStringLiteral("org.nspasteboard.ConcealedType");
// Linux clipboard managers (Klipper and those following it) leave out entries carrying this hint.
const QString passwordManagerHint = QStringLiteral("x-kde-passwordManagerHint");

void spin(qint64 ms) {
    QEventLoop loop;
    Clock::current().schedule(ms, &loop, [&loop] { loop.quit(); });
    loop.exec();
}

bool frontmostIs(std::optional<qint64> pid) {
    const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
    return pid && front && front->pid == *pid;
}

bool stillAllowed(const Guards& guards, std::optional<qint64> pid) {
    return (!guards.isCurrent || guards.isCurrent()) && !(guards.hasStopReason && guards.hasStopReason()) &&
           frontmostIs(pid);
}

void putBack(const std::vector<Pasteboard::Item>& saved, Pasteboard& pasteboard) {
    pasteboard.clearContents();
    if (!saved.empty()) {
        pasteboard.writeItems(saved);
    }
}

Pasteboard& selection(bool primary) {
    return primary ? Pasteboard::primarySelection() : Pasteboard::current();
}

// One selection holding the text, with what it held before.
struct Taken {
    bool primary = false;
    std::vector<Pasteboard::Item> saved;
    qint64 mark = 0;
};

// Spins the run loop until the application owning `window` has asked what the selection holding the text at
// `mark` offers and has the answer on its way, for `offersWaitMs` at most, and no longer once the paste may
// not go on. Where it cannot be told whether it asked, it returns at once.
void waitUntilOffersAsked(Pasteboard& pasteboard, qint64 mark, quint64 window, const Guards& guards,
                          std::optional<qint64> targetPid) {
    Clock& clock = Clock::current();
    const qint64 start = clock.uptimeMs();
    while (true) {
        const std::optional<int> asked = pasteboard.offersAskedBy(mark, window);
        if (!asked || *asked > 0 || clock.uptimeMs() - start >= offersWaitMs ||
            pasteboard.changeCount() != mark || !stillAllowed(guards, targetPid)) {
            return;
        }
        spin(pollMs);
    }
}

// What the selections show now; the first is the one the chord pastes.
Served liveState(const std::vector<Taken>& taken) {
    for (const Taken& t : taken) {
        if (selection(t.primary).fetchCount(t.mark) > 0) {
            return Served::fetched;
        }
    }
    if (taken.empty() || selection(taken.front().primary).changeCount() != taken.front().mark) {
        return Served::overtaken;
    }
    return Served::waiting;
}

// The selection's owner must serve the text until the target has fetched it; restoring earlier would paste
// the old contents instead.
void restoreWhenServed(std::shared_ptr<const std::vector<Taken>> taken, std::shared_ptr<Receipt> receipt,
                       qint64 waited) {
    const Served state = liveState(*taken);
    if (state == Served::waiting && waited < fetchWaitMs) {
        Clock::current().schedule(fetchPollMs, QCoreApplication::instance(), [taken, receipt, waited] {
            restoreWhenServed(taken, receipt, waited + fetchPollMs);
        });
        return;
    }
    if (!receipt->told) {
        receipt->told = state == Served::waiting ? Served::unfetched : state;
    }
    for (const Taken& t : *taken) {
        restore(t.saved, selection(t.primary), t.mark);
    }
}

} // namespace

QStringList heldModifierNames(quint64 flags) {
    static const std::pair<quint64, const char*> masks[] = {
        {shiftMask, "shift"},     {controlMask, "control"}, {optionMask, "option"},
        {commandMask, "command"}, {fnMask, "fn"},
    };
    QStringList names;
    for (const auto& [mask, name] : masks) {
        if ((flags & mask) == mask) {
            names.append(QString::fromLatin1(name));
        }
    }
    return names;
}

std::vector<Pasteboard::Item> snapshotPasteboard(Pasteboard& pasteboard, const QDeadlineTimer& deadline) {
    return pasteboard.itemsWithin(deadline);
}

std::optional<qint64> writeMarked(const QString& text, Pasteboard& pasteboard) {
    pasteboard.clearContents();
    Pasteboard::Item item;
    item.representations = {
        {plainTextType, text.toUtf8()},
        {bareTextType, text.toUtf8()},
        {transientType, QByteArray()},
        {concealedType, QByteArray()},
        {passwordManagerHint, QByteArrayLiteral("secret")},
    };
    if (!pasteboard.writeItems({item})) {
        return std::nullopt;
    }
    // The mark stands for our own contents, so it is taken after the write.
    return pasteboard.changeCount();
}

void restore(const std::vector<Pasteboard::Item>& saved, Pasteboard& pasteboard, qint64 mark) {
    if (pasteboard.changeCount() != mark) {
        return;
    }
    putBack(saved, pasteboard);
}

Chord chordFor(const QString& bundleIdentifier) {
    // xterm binds no paste to Ctrl+Shift+V (it would type ^V); UXTerm is xterm under another class name.
    // rxvt-unicode binds neither Ctrl+V nor Ctrl+Shift+V either, and pastes the primary selection on
    // Shift+Insert as xterm does.
    static const KnownApplications::Table primaryPasters(
        {}, {QStringLiteral("xterm"), QStringLiteral("UXTerm"), QStringLiteral("URxvt")});
    if (primaryPasters.contains(bundleIdentifier)) {
        return Chord::shiftInsert;
    }
    return KnownApplications::terminals().contains(bundleIdentifier) ? Chord::controlShiftV : Chord::controlV;
}

Served served(const Receipt& receipt) {
    if (receipt.told) {
        return *receipt.told;
    }
    if (receipt.held.empty()) {
        return Served::unfetched;
    }
    std::vector<Taken> taken;
    for (const Receipt::Held& held : receipt.held) {
        taken.push_back(Taken{held.primary, {}, held.mark});
    }
    return liveState(taken);
}

bool paste(const QString& text, std::optional<qint64> targetPid, const Guards& guards, KeyEvents& keys,
           std::shared_ptr<Receipt> receipt) {
    VELMORA_ASSERT_MAIN_THREAD();
    Clock& clock = Clock::current();
    const qint64 start = clock.uptimeMs();
    bool cleared = true;
    if (keys.heldModifiers() & waitMask) {
        cleared = false;
        while (clock.uptimeMs() - start < modifierWaitMs) {
            spin(pollMs);
            if ((keys.heldModifiers() & waitMask) == 0) {
                cleared = true;
                break;
            }
        }
    }
    const quint64 held = keys.heldModifiers();
    const qint64 waited = clock.uptimeMs() - start;
    bool allowed = cleared;
    if (!cleared) {
        allowed = (held & waitMask) == fnMask;
    }
    if (!cleared || waited >= 100) {
        SupportDiagnostics::log(QStringLiteral("paste_modifier_wait"),
                                {{QStringLiteral("waited_ms"), waited},
                                 {QStringLiteral("cleared"), cleared},
                                 {QStringLiteral("allowed"), allowed},
                                 {QStringLiteral("held"), heldModifierNames(held).join(QLatin1Char(','))}});
    }
    if (!allowed || !stillAllowed(guards, targetPid)) {
        return false;
    }
    const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
    const Chord chord = front ? chordFor(front->bundleIdentifier) : Chord::controlV;
    const int key = chord == Chord::shiftInsert ? insertKey : vKey;
    const quint64 flags = chord == Chord::controlV        ? KeyEvents::controlFlag
                          : chord == Chord::controlShiftV ? KeyEvents::controlFlag | KeyEvents::shiftFlag
                                                          : KeyEvents::shiftFlag;

    // The selection the chord pastes comes first. The clipboard holds the text in every case, so that it
    // lands even where the user bound the chord to the clipboard.
    auto taken = std::make_shared<std::vector<Taken>>();
    const QDeadlineTimer saveBound(saveBoundMs);
    if (chord == Chord::shiftInsert) {
        taken->push_back(Taken{true, snapshotPasteboard(selection(true), saveBound), 0});
    }
    taken->push_back(Taken{false, snapshotPasteboard(selection(false), saveBound), 0});
    if (!stillAllowed(guards, targetPid)) {
        return false;
    }
    const auto putBackOurs = [&taken](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const Taken& t = (*taken)[i];
            if (selection(t.primary).changeCount() == t.mark) {
                putBack(t.saved, selection(t.primary));
            }
        }
    };
    for (size_t i = 0; i < taken->size(); ++i) {
        Taken& t = (*taken)[i];
        const std::optional<qint64> mark = writeMarked(text, selection(t.primary));
        if (!mark) {
            // The selection could not be taken: whatever the clear left is replaced by the user's contents
            // again, as are the selections already written.
            putBack(t.saved, selection(t.primary));
            putBackOurs(i);
            return false;
        }
        t.mark = *mark;
    }
    // A terminal that enables its Paste by what the clipboard offers has to have asked before the chord
    // comes: the question follows the change of owner, and a chord ahead of its answer finds Paste disabled.
    // Should it not ask in time, the chord goes all the same (it may have known the offers by then).
    if (front && front->window != 0 &&
        KnownApplications::terminalsPastingOnceOffersAreKnown().contains(front->bundleIdentifier)) {
        const Taken& pasted = taken->front();
        waitUntilOffersAsked(selection(pasted.primary), pasted.mark, front->window, guards, targetPid);
    }
    const bool stillOurs = std::all_of(taken->cbegin(), taken->cend(), [](const Taken& t) {
        return selection(t.primary).changeCount() == t.mark;
    });
    if (stillAllowed(guards, targetPid) && stillOurs) {
        if (keys.postKey(key, true, flags)) {
            keys.postKey(key, false, flags);
            if (!receipt) {
                receipt = std::make_shared<Receipt>();
            }
            for (const Taken& t : *taken) {
                receipt->held.push_back(Receipt::Held{t.primary, t.mark});
            }
            clock.schedule(restoreDelayMs, QCoreApplication::instance(),
                           [taken = std::shared_ptr<const std::vector<Taken>>(taken), receipt] {
                               restoreWhenServed(taken, receipt, 0);
                           });
            return true;
        }
    }
    putBackOurs(taken->size());
    return false;
}

} // namespace PasteWriter
