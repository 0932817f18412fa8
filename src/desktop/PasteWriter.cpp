#include "desktop/PasteWriter.h"

#include "base/Clock.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "platform/KeyEvents.h"
#include "platform/KnownApplications.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <memory>

namespace PasteWriter {
namespace {

constexpr int vKey = 9;
constexpr qint64 modifierWaitMs = 3000;
constexpr qint64 pollMs = 20;
constexpr qint64 restoreDelayMs = 300;
// A target that has not fetched the text yet keeps the clipboard this much longer at most.
constexpr qint64 fetchWaitMs = 3000;
constexpr qint64 fetchPollMs = 50;

const QString plainTextType = QStringLiteral("text/plain;charset=utf-8");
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

// The clipboard's owner must serve the text until the target has fetched it; restoring earlier would paste
// the old contents instead.
void restoreWhenServed(std::shared_ptr<const std::vector<Pasteboard::Item>> saved, qint64 mark,
                       qint64 waited) {
    Pasteboard& pasteboard = Pasteboard::current();
    if (pasteboard.changeCount() == mark && pasteboard.fetchCount(mark) == 0 && waited < fetchWaitMs) {
        Clock::current().schedule(fetchPollMs, QCoreApplication::instance(), [saved, mark, waited] {
            restoreWhenServed(saved, mark, waited + fetchPollMs);
        });
        return;
    }
    restore(*saved, pasteboard, mark);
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

std::vector<Pasteboard::Item> snapshotPasteboard(Pasteboard& pasteboard) {
    return pasteboard.items();
}

std::optional<qint64> writeMarked(const QString& text, Pasteboard& pasteboard) {
    pasteboard.clearContents();
    Pasteboard::Item item;
    item.representations = {
        {plainTextType, text.toUtf8()},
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

bool pastesWithShift(const QString& bundleIdentifier) {
    return KnownApplications::terminals().contains(bundleIdentifier);
}

bool paste(const QString& text, std::optional<qint64> targetPid, const Guards& guards, KeyEvents& keys) {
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
    const quint64 chord = KeyEvents::controlFlag |
                          (front && pastesWithShift(front->bundleIdentifier) ? KeyEvents::shiftFlag : 0);

    Pasteboard& pasteboard = Pasteboard::current();
    auto saved = std::make_shared<const std::vector<Pasteboard::Item>>(snapshotPasteboard(pasteboard));
    if (!stillAllowed(guards, targetPid)) {
        return false;
    }
    const std::optional<qint64> mark = writeMarked(text, pasteboard);
    if (!mark) {
        // The clipboard could not be taken: whatever the clear left is replaced by the user's contents again.
        putBack(*saved, pasteboard);
        return false;
    }
    if (stillAllowed(guards, targetPid) && pasteboard.changeCount() == *mark) {
        if (keys.postKey(vKey, true, chord)) {
            keys.postKey(vKey, false, chord);
            clock.schedule(restoreDelayMs, QCoreApplication::instance(),
                           [saved, mark = *mark] { restoreWhenServed(saved, mark, 0); });
            return true;
        }
    }
    if (pasteboard.changeCount() == *mark) {
        putBack(*saved, pasteboard);
    }
    return false;
}

} // namespace PasteWriter
