/*
 * Turns modifier key changes, or presses and releases from the desktop's shortcut portal, into
 * taps for dictation and translation. The key feed enters at handleEvent, which gathers a chord
 * and fires when its last key goes up; the portal enters at portalPressed and portalReleased. Both
 * paths end in onTap and are silenced by the same pause flag, during which modifier changes go to
 * the recorder's capture callback. start installs the feed and, on Wayland, also binds the portal;
 * it can be called again.
 */
#include "desktop/ShortcutMonitor.h"

#include "base/Clock.h"
#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "platform/GlobalShortcuts.h"
#include "platform/Permissions.h"

#include <QPointer>

#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

// A Shift tap is shorter than this from the chord's start to its release.
constexpr qint64 shiftTapLimitMs = 600;

bool waylandSession() {
    return Permissions::current().accessibilityBlock() == Permissions::AccessibilityBlock::wayland;
}

} // namespace

ShortcutMonitor& ShortcutMonitor::shared() {
    // Allocated once and never deleted, so no destructor runs at exit after the objects it refers
    // to may have gone.
    static ShortcutMonitor* const monitor = new ShortcutMonitor(AppState::shared(), KeyInput::current());
    return *monitor;
}

ShortcutMonitor::ShortcutMonitor(AppState& state, KeyInput& input, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_input(input)
    , m_chordStart(Clock::current().uptimeMs()) {}

ShortcutMonitor::~ShortcutMonitor() {
    // The feed's event callback holds a plain `this`, so the feed must stop before the object
    // goes. Clearing the handler first keeps a loss reported while stopping from reaching a
    // monitor under destruction.
    m_input.onFeedLost = nullptr;
    m_input.stopFeed();
}

void ShortcutMonitor::feedLost(const QString& reason) {
    resetRecognition(true);
    SupportDiagnostics::log(u"diagnostic"_s,
                            {{u"message"_s, redactForLog(u"global shortcuts unavailable: "_s + reason)}});
    // Each loss is logged, but listeners hear of it only when the reason differs from the last
    // one.
    if (m_unavailableReason != reason) {
        m_unavailableReason = reason;
        Q_EMIT availabilityChanged();
    }
}

void ShortcutMonitor::start() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Stopping first lets a repeated start replace the running feed, with no half-finished chord
    // carried over.
    m_input.stopFeed();
    resetRecognition(false);
    QPointer<ShortcutMonitor> self(this);
    m_input.onFeedLost = [self](const QString& reason) {
        if (self) {
            self->feedLost(reason);
        }
    };
    const std::optional<QString> failure =
        m_input.startFeed([this](const KeyInput::Event& event) { handleEvent(event); });
    // Compared before the old reason is overwritten; a success after a failure counts as a change
    // too, since the reason then becomes empty.
    const bool changed = failure != m_unavailableReason;
    m_unavailableReason = failure;
    if (failure) {
        SupportDiagnostics::log(
            u"diagnostic"_s, {{u"message"_s, redactForLog(u"global shortcuts unavailable: "_s + *failure)}});
    }
    // The Linux feed removes nothing from other applications' key streams, so there is no Fn tap to name.
    SupportDiagnostics::log(
        u"shortcut_monitor_started"_s,
        {{u"accessibility"_s, m_state.axOK()}, {u"monitors"_s, failure ? 0 : 1}, {u"fn_tap"_s, u"none"_s}});
    if (changed) {
        Q_EMIT availabilityChanged();
    }
    if (waylandSession()) {
        bindThroughPortal();
    }
}

void ShortcutMonitor::setPaused(bool paused) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (paused == m_paused) {
        return;
    }
    m_paused = paused;
    // Forgetting the pressed keys means that a single key held across the switch fires nothing
    // when it is released. The portal's held action is dropped for the same reason: a press before
    // the switch must not pair with a release after it.
    resetRecognition(true);
    m_portalHeld.reset();
}

void ShortcutMonitor::handleFlagsChanged(quint64 flags) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_paused) {
        resetRecognition(true);
        return;
    }
    const QSet<quint16> down = Shortcut::keysFromFlags(flags);
    // A chord begins when the first key goes down from none. This also clears the mark left by
    // typing between chords, which would otherwise block the next one.
    if (m_pressed.isEmpty() && !down.isEmpty()) {
        m_chord.clear();
        m_otherKey = false;
        m_chordStart = Clock::current().uptimeMs();
    }
    // The set only grows until the next chord begins. Press Control, add Option, release Option,
    // release Control: the last change sees no key down, but the chord still holds both keys.
    m_chord.unite(down);
    // A chord fires only on the change that releases its last key, and never after another input.
    if (!down.isEmpty() || m_pressed.isEmpty() || m_otherKey) {
        m_pressed = down;
        return;
    }
    // Updated before the callbacks run, so one that calls back into the monitor finds the keys
    // already released.
    m_pressed = down;
    if (const std::optional<ShortcutAction> action =
            Shortcut::actionForChord(m_chord, m_state.translateShortcuts(), m_state.dictateShortcuts())) {
        SupportDiagnostics::log(u"shortcut_recognized"_s, {{u"action"_s, shortcutActionName(*action)}});
        if (onTap) {
            onTap(*action);
        }
        return;
    }
    // Reached only when the chord is not a configured shortcut, so a Shift key assigned to an
    // action keeps that action. A lone Shift released after 599 ms counts as a tap, after 600 ms
    // it does not, and it matters only during a recording.
    const bool loneShift = m_chord == QSet<quint16>{Shortcut::leftShiftKeyCode} ||
                           m_chord == QSet<quint16>{Shortcut::rightShiftKeyCode};
    if (loneShift && Clock::current().uptimeMs() - m_chordStart < shiftTapLimitMs && isRecording &&
        isRecording() && onShiftTap) {
        onShiftTap();
    }
}

// Under Wayland an unbound portal gives the command route, even though the key feed may be
// running.
ShortcutMonitor::Route ShortcutMonitor::route() const {
    if (!waylandSession()) {
        return Route::keyFeed;
    }
    return GlobalShortcuts::current().state() == GlobalShortcuts::State::bound ? Route::portal
                                                                               : Route::command;
}

QString ShortcutMonitor::portalId(ShortcutAction action) {
    return action == ShortcutAction::translate ? u"translate"_s : u"dictate"_s;
}

QString ShortcutMonitor::portalTrigger(ShortcutAction action) const {
    return route() == Route::portal ? GlobalShortcuts::current().triggerDescription(portalId(action))
                                    : QString();
}

bool ShortcutMonitor::canChangePortalShortcuts() const {
    return route() == Route::portal && GlobalShortcuts::current().canConfigure();
}

void ShortcutMonitor::changePortalShortcuts() {
    if (canChangePortalShortcuts()) {
        GlobalShortcuts::current().configure();
    }
}

// On Wayland the key feed hears only X11 windows: the desktop's portal, where it has one, hears the shortcuts
// everywhere. A press and a release of a bound shortcut make the same tap a released chord does, so a tap and
// a hold both work as they do with the key feed.
void ShortcutMonitor::bindThroughPortal() {
    GlobalShortcuts& portal = GlobalShortcuts::current();
    // Connected once, because start can run again and a second set of connections would handle
    // each signal twice. Connecting before the bind keeps its first state change from being
    // missed.
    if (!m_portalWatched) {
        m_portalWatched = true;
        connect(&portal, &GlobalShortcuts::stateChanged, this, [this, &portal] {
            SupportDiagnostics::log(
                u"diagnostic"_s, {{u"message"_s, redactForLog(u"global shortcuts portal: "_s +
                                                              (portal.state() == GlobalShortcuts::State::bound
                                                                   ? u"bound"_s
                                                                   : u"not bound"_s))}});
            Q_EMIT routeChanged();
        });
        connect(&portal, &GlobalShortcuts::triggersChanged, this, &ShortcutMonitor::routeChanged);
        connect(&portal, &GlobalShortcuts::activated, this, &ShortcutMonitor::portalPressed);
        connect(&portal, &GlobalShortcuts::deactivated, this, &ShortcutMonitor::portalReleased);
    }
    portal.bind({
        {portalId(ShortcutAction::dictate),
         InterfaceLanguage::localized(u"Start or stop a dictation"_s, u"开始或结束听写"_s),
         {}},
        {portalId(ShortcutAction::translate),
         InterfaceLanguage::localized(u"Start or stop a translation"_s, u"开始或结束翻译"_s),
         {}},
    });
}

void ShortcutMonitor::portalPressed(const QString& id) {
    // An id other than translate is held as dictation, but the release compares the ids again, so
    // an unknown one fires nothing.
    m_portalHeld =
        id == portalId(ShortcutAction::translate) ? ShortcutAction::translate : ShortcutAction::dictate;
}

void ShortcutMonitor::portalReleased(const QString& id) {
    // The slot is emptied even when the ids differ. If dictation and then translation are pressed
    // before either is released, releasing dictation first clears the slot and neither fires.
    const std::optional<ShortcutAction> held = std::exchange(m_portalHeld, std::nullopt);
    if (held && portalId(*held) == id) {
        trigger(*held);
    }
}

void ShortcutMonitor::trigger(ShortcutAction action) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Portal signals do not pass through handleFlagsChanged, so the pause has to be tested here as
    // well.
    if (m_paused) {
        return;
    }
    SupportDiagnostics::log(u"shortcut_recognized"_s, {{u"action"_s, shortcutActionName(action)}});
    if (onTap) {
        onTap(action);
    }
}

void ShortcutMonitor::handleOtherInput() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Spoils the chord in progress: with Control held, pressing C sets this, and releasing Control
    // then fires nothing.
    m_otherKey = true;
}

void ShortcutMonitor::handleEvent(const KeyInput::Event& event) {
    switch (event.kind) {
    case KeyInput::EventKind::flagsChanged:
        // Capture runs before recognition. If it ends the pause, the same event goes on to
        // recognition with the pressed keys cleared, so a final release cannot trigger the chord
        // just recorded.
        if (m_paused && onCaptureFlagsChanged) {
            // A copy: the recorder clears the callback from inside it when it saves.
            const auto capture = onCaptureFlagsChanged;
            capture(event.keyCode, event.flags);
        }
        handleFlagsChanged(event.flags);
        break;
    case KeyInput::EventKind::keyDown:
    case KeyInput::EventKind::pointerDown:
        handleOtherInput();
        // Runs while paused too, unlike the recognition of chords.
        otherInput.run(event);
        break;
    case KeyInput::EventKind::keyUp:
        break;
    }
}

// The start time stays as it is, because the next chord sets it with its first key.
void ShortcutMonitor::resetRecognition(bool otherKey) {
    m_pressed.clear();
    m_chord.clear();
    m_otherKey = otherKey;
}
