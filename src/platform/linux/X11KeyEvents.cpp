#include "platform/linux/X11KeyEvents.h"

#include "platform/linux/VirtualKeys.h"
#include "platform/linux/X11Display.h"
#include "platform/linux/X11KeyInput.h"

#include "base/Clock.h"
#include "base/ThreadCheck.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <optional>
#include <utility>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// The keysym that types `character`: Latin-1 keysyms equal their code points, every other character has the
// Unicode keysym 0x1000000 + code point. Line breaks and tabs are their keys; other control characters,
// surrogates and values past Unicode type nothing.
KeySym keysymForCharacter(char32_t character) {
    if (character == U'\n' || character == U'\r') {
        return XK_Return;
    }
    if (character == U'\t') {
        return XK_Tab;
    }
    if (character < 0x20 || (character >= 0x7f && character < 0xa0) ||
        (character >= 0xd800 && character <= 0xdfff) || character > 0x10ffff) {
        return NoSymbol;
    }
    return character < 0x100 ? KeySym(character) : KeySym(0x1000000 + character);
}

// The four modifier bits of a key event and the X modifier each one holds down when posting.
struct ModifierRole {
    quint64 flags; // any of these flags asks for the modifier
    int mapIndex;  // index in the X modifier map
    KeySym key;    // the key pressed when it is asked for and not held
};
const ModifierRole modifierRoles[] = {
    {KeyEvents::shiftFlag, ShiftMapIndex, XK_Shift_L},
    {KeyEvents::controlFlag | KeyEvents::commandFlag, ControlMapIndex, XK_Control_L},
    {KeyEvents::optionFlag, Mod1MapIndex, XK_Alt_L},
    {0, Mod4MapIndex, XK_Super_L},
};

// Collects the X errors of the requests made while it lives, where Xlib's default handler would end the
// process. Main thread only, like every use of the connection.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display)
        : m_display(display) {
        XSync(display, False);
        errors = 0;
        m_previous = XSetErrorHandler(&record);
    }
    ~ErrorTrap() {
        XSync(m_display, False);
        XSetErrorHandler(m_previous);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    bool failed() {
        XSync(m_display, False);
        return errors > 0;
    }

private:
    static int record(Display*, XErrorEvent*) {
        ++errors;
        return 0;
    }
    static inline int errors = 0;
    Display* m_display;
    XErrorHandler m_previous = nullptr;
};

} // namespace

struct X11KeyEvents::Impl {
    Display* display = nullptr;

    // A spare keycode lent to one character.
    struct Borrowed {
        KeyCode code;
        KeySym keysym = NoSymbol;
        qint64 lastUseMs = 0;
    };
    QList<KeyCode> spareCodes; // keycodes with no symbols when first looked at
    QList<Borrowed> borrowed;
    QObject restoreContext;
    quint64 restoreGeneration = 0;

    // Modifier keys changed for a key that is down, undone when it goes up.
    struct Adjustment {
        QList<KeyCode> pressed;
        QList<KeyCode> released;
    };
    QHash<KeyCode, Adjustment> adjustments;

    QList<X11KeyInput::PostedKey> posted; // since the last announcement

    ~Impl() {
        if (display) {
            restore();
            X11Display::close(display);
        }
    }

    bool connect() {
        if (display) {
            return true;
        }
        // XOpenDisplay with no $DISPLAY fails at once; a desktop that appears later is picked up next time.
        display = X11Display::open();
        if (!display) {
            return false;
        }
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
            X11Display::close(display);
            display = nullptr;
            return false;
        }
        return true;
    }

    KeyCode keycodeOf(KeySym keysym) const { return XKeysymToKeycode(display, keysym); }

    void fake(KeyCode code, bool down) {
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
        posted.append({code, down});
    }

    // Tells the key feed which key events were ours, once the server has handled them.
    void announcePosted() {
        if (posted.isEmpty()) {
            return;
        }
        XSync(display, False);
        X11KeyInput::ownKeysPosted(std::exchange(posted, {}));
    }

    void tap(KeyCode code) {
        fake(code, true);
        fake(code, false);
    }

    // Where the keyboard map has `keysym` on the first or second level of `group`: the keycode and the level.
    std::optional<std::pair<KeyCode, int>> findInMap(KeySym keysym, int group) const {
        int minCode = 0, maxCode = 0;
        XDisplayKeycodes(display, &minCode, &maxCode);
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (!map) {
            return std::nullopt;
        }
        std::optional<std::pair<KeyCode, int>> found;
        const int firstColumn = 2 * group;
        for (int code = minCode; code <= maxCode && !found; ++code) {
            for (int level = 0; level < 2 && firstColumn + level < perCode; ++level) {
                if (map[(code - minCode) * perCode + firstColumn + level] == keysym) {
                    found = std::pair{KeyCode(code), level};
                    break;
                }
            }
        }
        XFree(map);
        return found;
    }

    void findSpareCodes() {
        int minCode = 0, maxCode = 0;
        XDisplayKeycodes(display, &minCode, &maxCode);
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (!map) {
            return;
        }
        // The lowest keycode stands for "no key" in the kernel's numbering; toolkits may ignore it.
        for (int code = std::max(minCode, 9); code <= maxCode; ++code) {
            const KeySym* row = map + (code - minCode) * perCode;
            if (std::all_of(row, row + perCode, [](KeySym s) { return s == NoSymbol; })) {
                spareCodes.append(KeyCode(code));
            }
        }
        XFree(map);
    }

    KeySym mappedKeysym(KeyCode code) const {
        int perCode = 0;
        KeySym* row = XGetKeyboardMapping(display, code, 1, &perCode);
        const KeySym first = row && perCode > 0 ? row[0] : NoSymbol;
        if (row) {
            XFree(row);
        }
        return first;
    }

    void setMapping(KeyCode code, KeySym keysym) {
        // The same symbol on both levels, so a held Shift or Caps Lock cannot change it.
        KeySym symbols[2] = {keysym, keysym};
        XChangeKeyboardMapping(display, code, 2, symbols, 1);
        XSync(display, False);
    }

    // A keycode that types `keysym` now, borrowing one when needed; 0 when none is free.
    KeyCode borrow(KeySym keysym) {
        const qint64 now = Clock::current().uptimeMs();
        for (Borrowed& entry : borrowed) {
            if (entry.keysym == keysym && mappedKeysym(entry.code) == keysym) {
                entry.lastUseMs = now;
                return entry.code;
            }
        }
        if (spareCodes.isEmpty() && borrowed.isEmpty()) {
            findSpareCodes();
        }
        Borrowed entry;
        if (!spareCodes.isEmpty()) {
            entry.code = spareCodes.takeFirst();
        } else if (!borrowed.isEmpty()) {
            // Every spare keycode is lent: take the one used longest ago, once its last key event has had
            // time to reach its client under the old mapping.
            auto oldest =
                std::min_element(borrowed.begin(), borrowed.end(),
                                 [](const auto& a, const auto& b) { return a.lastUseMs < b.lastUseMs; });
            const qint64 wait = oldest->lastUseMs + reuseGapMs - now;
            if (wait > 0) {
                QThread::msleep(static_cast<unsigned long>(wait));
            }
            entry.code = oldest->code;
            borrowed.erase(oldest);
        } else {
            return 0;
        }
        entry.keysym = keysym;
        entry.lastUseMs = Clock::current().uptimeMs();
        setMapping(entry.code, keysym);
        borrowed.append(entry);
        return entry.code;
    }

    void scheduleRestore() {
        const quint64 generation = ++restoreGeneration;
        Clock::current().schedule(X11KeyEvents::restoreDelayMs, &restoreContext, [this, generation] {
            if (generation == restoreGeneration) {
                restore();
            }
        });
    }

    void restore() {
        if (!display) {
            return;
        }
        ErrorTrap trap(display);
        for (const Borrowed& entry : std::as_const(borrowed)) {
            // Left alone when someone else has remapped it meanwhile.
            if (mappedKeysym(entry.code) == entry.keysym) {
                KeySym none = NoSymbol;
                XChangeKeyboardMapping(display, entry.code, 1, &none, 1);
            }
            spareCodes.append(entry.code);
        }
        borrowed.clear();
        XSync(display, False);
    }

    // The keycodes in the X modifier map for `mapIndex` that are down now.
    QList<KeyCode> heldCodes(const XModifierKeymap* modifiers, const char keys[32], int mapIndex) const {
        QList<KeyCode> held;
        for (int i = 0; i < modifiers->max_keypermod; ++i) {
            const KeyCode code = modifiers->modifiermap[mapIndex * modifiers->max_keypermod + i];
            if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) {
                held.append(code);
            }
        }
        return held;
    }

    // Presses the modifiers `flags` asks for and lifts the others that are held, so the key goes out with
    // exactly those modifiers.
    Adjustment adjustModifiers(quint64 flags) {
        Adjustment adjustment;
        XModifierKeymap* modifiers = XGetModifierMapping(display);
        if (!modifiers) {
            return adjustment;
        }
        char keys[32] = {};
        XQueryKeymap(display, keys);
        for (const ModifierRole& role : modifierRoles) {
            const bool wanted = (flags & role.flags) != 0;
            const QList<KeyCode> held = heldCodes(modifiers, keys, role.mapIndex);
            if (wanted && held.isEmpty()) {
                if (const KeyCode code = keycodeOf(role.key)) {
                    fake(code, true);
                    adjustment.pressed.append(code);
                }
            } else if (!wanted) {
                for (KeyCode code : held) {
                    fake(code, false);
                    adjustment.released.append(code);
                }
            }
        }
        XFreeModifiermap(modifiers);
        return adjustment;
    }

    void undo(const Adjustment& adjustment) {
        for (auto it = adjustment.pressed.crbegin(); it != adjustment.pressed.crend(); ++it) {
            fake(*it, false);
        }
        for (KeyCode code : adjustment.released) {
            fake(code, true);
        }
    }

    static constexpr qint64 reuseGapMs = 100;
};

X11KeyEvents::X11KeyEvents()
    : d(std::make_unique<Impl>()) {}

X11KeyEvents::~X11KeyEvents() = default;

bool X11KeyEvents::postKey(int virtualKey, bool down, quint64 flags) {
    VELMORA_ASSERT_MAIN_THREAD();
    const KeySym keysym = VirtualKeys::keysym(virtualKey);
    if (keysym == NoSymbol || !d->connect()) {
        return false;
    }
    const KeyCode code = d->keycodeOf(keysym);
    if (code == 0) {
        return false;
    }
    ErrorTrap trap(d->display);
    if (down) {
        // A modifier key itself goes out as it is; it is what makes the flags of the keys after it.
        Impl::Adjustment adjustment =
            VirtualKeys::isModifier(virtualKey) ? Impl::Adjustment{} : d->adjustModifiers(flags);
        d->fake(code, true);
        // A second press of the same key keeps the first adjustment, which its release undoes.
        if (!d->adjustments.contains(code)) {
            d->adjustments.insert(code, std::move(adjustment));
        }
    } else {
        d->fake(code, false);
        d->undo(d->adjustments.take(code));
    }
    const bool posted = !trap.failed();
    d->announcePosted();
    return posted;
}

bool X11KeyEvents::typeCharacter(char32_t character) {
    VELMORA_ASSERT_MAIN_THREAD();
    const KeySym keysym = keysymForCharacter(character);
    if (keysym == NoSymbol || !d->connect()) {
        return false;
    }
    ErrorTrap trap(d->display);
    XkbStateRec state{};
    XkbGetState(d->display, XkbUseCoreKbd, &state);
    // With Shift or Caps Lock in effect a key of the map may type another character: use a borrowed one.
    // The core map holds the first two groups in its first four columns; other groups use a borrowed key.
    if (!(state.mods & (ShiftMask | LockMask)) && state.group <= 1) {
        if (const auto found = d->findInMap(keysym, state.group)) {
            const auto [code, level] = *found;
            const KeyCode shift = level == 1 ? d->keycodeOf(XK_Shift_L) : 0;
            if (level == 0 || shift != 0) {
                if (shift) {
                    d->fake(shift, true);
                }
                d->tap(code);
                if (shift) {
                    d->fake(shift, false);
                }
                const bool typed = !trap.failed();
                d->announcePosted();
                return typed;
            }
        }
    }
    const KeyCode code = d->borrow(keysym);
    if (code == 0) {
        return false;
    }
    d->tap(code);
    d->scheduleRestore();
    const bool typed = !trap.failed();
    d->announcePosted();
    return typed;
}

quint64 X11KeyEvents::heldModifiers() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!d->connect()) {
        return 0;
    }
    XModifierKeymap* modifiers = XGetModifierMapping(d->display);
    if (!modifiers) {
        return 0;
    }
    char keys[32] = {};
    XQueryKeymap(d->display, keys);
    quint64 flags = 0;
    const std::pair<int, quint64> reported[] = {
        {ShiftMapIndex, shiftFlag},
        {ControlMapIndex, controlFlag},
        {Mod1MapIndex, optionFlag},
        {Mod4MapIndex, commandFlag},
    };
    for (const auto& [mapIndex, flag] : reported) {
        if (!d->heldCodes(modifiers, keys, mapIndex).isEmpty()) {
            flags |= flag;
        }
    }
    XFreeModifiermap(modifiers);
    return flags;
}

void X11KeyEvents::restoreBorrowedKeys() {
    VELMORA_ASSERT_MAIN_THREAD();
    ++d->restoreGeneration;
    d->restore();
}
