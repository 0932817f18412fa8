#include "platform/linux/X11KeyInput.h"

#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "platform/linux/X11Display.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <array>
#include <utility>

// X headers last: they define macros (None, Bool, Status, KeyPress...) that Qt's headers must not see.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Keysyms (of a key's first level) and the macOS virtual key codes they stand for.
struct KeysymCode {
    KeySym keysym;
    quint16 code;
};

constexpr KeysymCode keysymCodes[] = {
    // Modifiers. Linux has no Fn key event: the right Ctrl key plays it.
    {XK_Control_R, 63},
    {XK_Control_L, 59},
    {XK_Alt_L, 58},
    {XK_Meta_L, 58},
    {XK_Alt_R, 61},
    {XK_Meta_R, 61},
    {XK_ISO_Level3_Shift, 61},
    {XK_Super_L, 55},
    {XK_Super_R, 54},
    {XK_Shift_L, 56},
    {XK_Shift_R, 60},
    {XK_Caps_Lock, 57},
    // Letters, digits and punctuation of the ANSI layout.
    {XK_a, 0},
    {XK_s, 1},
    {XK_d, 2},
    {XK_f, 3},
    {XK_h, 4},
    {XK_g, 5},
    {XK_z, 6},
    {XK_x, 7},
    {XK_c, 8},
    {XK_v, 9},
    {XK_b, 11},
    {XK_q, 12},
    {XK_w, 13},
    {XK_e, 14},
    {XK_r, 15},
    {XK_y, 16},
    {XK_t, 17},
    {XK_1, 18},
    {XK_2, 19},
    {XK_3, 20},
    {XK_4, 21},
    {XK_6, 22},
    {XK_5, 23},
    {XK_equal, 24},
    {XK_9, 25},
    {XK_7, 26},
    {XK_minus, 27},
    {XK_8, 28},
    {XK_0, 29},
    {XK_bracketright, 30},
    {XK_o, 31},
    {XK_u, 32},
    {XK_bracketleft, 33},
    {XK_i, 34},
    {XK_p, 35},
    {XK_l, 37},
    {XK_j, 38},
    {XK_apostrophe, 39},
    {XK_k, 40},
    {XK_semicolon, 41},
    {XK_backslash, 42},
    {XK_comma, 43},
    {XK_slash, 44},
    {XK_n, 45},
    {XK_m, 46},
    {XK_period, 47},
    {XK_grave, 50},
    // Editing and movement.
    {XK_Return, 36},
    {XK_Tab, 48},
    {XK_ISO_Left_Tab, 48},
    {XK_space, 49},
    {XK_BackSpace, 51},
    {XK_Escape, 53},
    {XK_Insert, 114},
    {XK_Help, 114},
    {XK_Home, 115},
    {XK_Prior, 116},
    {XK_Delete, 117},
    {XK_End, 119},
    {XK_Next, 121},
    {XK_Left, 123},
    {XK_Right, 124},
    {XK_Down, 125},
    {XK_Up, 126},
    // Keypad.
    {XK_KP_Decimal, 65},
    {XK_KP_Multiply, 67},
    {XK_KP_Add, 69},
    {XK_Num_Lock, 71},
    {XK_KP_Divide, 75},
    {XK_KP_Enter, 76},
    {XK_KP_Subtract, 78},
    {XK_KP_Equal, 81},
    {XK_KP_0, 82},
    {XK_KP_1, 83},
    {XK_KP_2, 84},
    {XK_KP_3, 85},
    {XK_KP_4, 86},
    {XK_KP_5, 87},
    {XK_KP_6, 88},
    {XK_KP_7, 89},
    {XK_KP_8, 91},
    {XK_KP_9, 92},
    // Function keys.
    {XK_F1, 122},
    {XK_F2, 120},
    {XK_F3, 99},
    {XK_F4, 118},
    {XK_F5, 96},
    {XK_F6, 97},
    {XK_F7, 98},
    {XK_F8, 100},
    {XK_F9, 101},
    {XK_F10, 109},
    {XK_F11, 103},
    {XK_F12, 111},
    {XK_F13, 105},
    {XK_F14, 107},
    {XK_F15, 113},
    {XK_F16, 106},
    {XK_F17, 64},
    {XK_F18, 79},
    {XK_F19, 80},
    {XK_F20, 90},
};

quint16 codeOfKeysym(KeySym keysym) {
    for (const KeysymCode& entry : keysymCodes) {
        if (entry.keysym == keysym) {
            return entry.code;
        }
    }
    return KeyInput::unknownKeyCode;
}

// X errors of our connections are trapped here instead of ending the process (Xlib's default). A trap
// records the first error of its connection while it is open; errors outside a trap are dropped.
XErrorHandler previousErrorHandler = nullptr;
QList<Display*> ownDisplays; // main thread only, like everything here
struct ErrorTrap;
ErrorTrap* openTrap = nullptr;

struct ErrorTrap {
    explicit ErrorTrap(Display* display)
        : display(display)
        , outer(std::exchange(openTrap, this)) {}
    ~ErrorTrap() { openTrap = outer; }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to answer everything sent so far, so every error has arrived.
    unsigned char sync() {
        XSync(display, False);
        return errorCode;
    }

    Display* display;
    ErrorTrap* outer;
    unsigned char errorCode = 0;
};

int trapError(Display* display, XErrorEvent* error) {
    for (ErrorTrap* trap = openTrap; trap; trap = trap->outer) {
        if (trap->display == display) {
            if (trap->errorCode == 0) {
                trap->errorCode = error->error_code;
            }
            return 0;
        }
    }
    if (ownDisplays.contains(display)) {
        return 0;
    }
    return previousErrorHandler ? previousErrorHandler(display, error) : 0;
}

void connectionLost(Display* display, void* lost) {
    // Xlib would exit the process; the connection is unusable from here on, and its owner closes it.
    Q_UNUSED(display);
    *static_cast<bool*>(lost) = true;
}

} // namespace

// One X connection, read from the main loop.
struct X11KeyInput::Connection {
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        notifier.reset();
        if (display) {
            ownDisplays.removeAll(display);
            if (!lost) {
                X11Display::close(display);
            }
        }
    }

    std::optional<QString> open(std::function<void(XEvent&)> handle) {
        display = XOpenDisplay(nullptr);
        if (!display) {
            return u"no X display"_s;
        }
        if (!previousErrorHandler) {
            previousErrorHandler = XSetErrorHandler(&trapError);
        }
        ownDisplays.append(display);
        XSetIOErrorExitHandler(display, &connectionLost, &lost);
        X11Display::adopt(display);
        onEvent = std::move(handle);
        root = DefaultRootWindow(display);
        notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { drain(); });
        return std::nullopt;
    }

    // Handles every event that arrived; Xlib may already hold some in its queue, which the notifier does not
    // see, so this also runs after each request of ours.
    void drain() {
        while (!lost && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            ++dequeued;
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                codes.fill(0);
                continue;
            }
            if (onEvent) {
                onEvent(event);
            }
        }
        if (lost && notifier && notifier->isEnabled()) {
            notifier->setEnabled(false);
            SupportDiagnostics::log(u"diagnostic"_s, {{u"message"_s, redactForLog(u"x connection lost"_s)}});
            if (onLost) {
                // A copy: the handler may end this connection.
                const std::function<void()> lostHandler = onLost;
                lostHandler();
            }
        }
    }

    void drainSoon() {
        QTimer::singleShot(0, notifier.get(), [this] { drain(); });
    }

    // The virtual key code of an X keycode (through its first-level keysym), remembered until the keyboard
    // mapping changes.
    quint16 codeOfKeycode(unsigned keycode) {
        if (keycode >= codes.size()) {
            return unknownKeyCode;
        }
        if (codes[keycode] == 0) {
            const KeySym keysym = XkbKeycodeToKeysym(display, KeyCode(keycode), 0, 0);
            codes[keycode] = quint32(codeOfKeysym(keysym)) + 1;
        }
        return quint16(codes[keycode] - 1);
    }

    Display* display = nullptr;
    Window root = 0;
    bool lost = false;
    quint64 dequeued = 0; // events taken from Xlib's queue so far
    // Runs once when the connection is found lost.
    std::function<void()> onLost;
    std::function<void(XEvent&)> onEvent;
    std::unique_ptr<QSocketNotifier> notifier;
    std::array<quint32, 256> codes{}; // code + 1 per keycode; 0 = not looked up yet
};

struct X11KeyInput::Feed {
    Feed() { s_feeds.append(this); }
    ~Feed() { s_feeds.removeAll(this); }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    Connection connection;
    int xiOpcode = 0;
    Handler handler;
    QSet<quint16> heldModifiers;
    QSet<unsigned> downKeycodes;
    // The XTest keyboards, through which every client posts keys: this process as well as a tool the user
    // drives the desktop with. Empty when the server named none; then any device's events may be ours.
    QSet<int> xtestDevices;
    // Keys this process posted whose events have not come back yet. They are among the events taken from the
    // queue up to `ownUntil`; one the server dropped is forgotten after that, so it cannot hide a later key.
    QList<PostedKey> ownKeys;
    quint64 ownUntil = 0;

    // The server handled the posts before the poster's round trip returned, and sent their events to this
    // connection then: after a round trip here every one of them is in Xlib's queue.
    void expectOwnKeys(const QList<PostedKey>& keys) {
        if (!handler || !connection.display || connection.lost) {
            return;
        }
        XSync(connection.display, False);
        if (connection.lost) {
            return;
        }
        ownKeys.append(keys);
        ownUntil = connection.dequeued + quint64(XEventsQueued(connection.display, QueuedAlready));
        connection.drainSoon();
    }

    bool isOwnKey(unsigned keycode, bool down, int source) {
        if (ownKeys.isEmpty()) {
            return false;
        }
        if (connection.dequeued > ownUntil) {
            ownKeys.clear();
            return false;
        }
        if (!xtestDevices.isEmpty() && !xtestDevices.contains(source)) {
            return false;
        }
        for (qsizetype i = 0; i < ownKeys.size(); ++i) {
            if (ownKeys[i].keycode == keycode && ownKeys[i].down == down) {
                ownKeys.removeAt(i);
                return true;
            }
        }
        return false;
    }

    void findXTestDevices() {
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(connection.display, XIAllDevices, &count);
        for (int i = 0; devices && i < count; ++i) {
            if (devices[i].use == XISlaveKeyboard && devices[i].name &&
                QByteArray(devices[i].name).endsWith(" XTEST keyboard")) {
                xtestDevices.insert(devices[i].deviceid);
            }
        }
        if (devices) {
            XIFreeDeviceInfo(devices);
        }
    }

    void handle(XEvent& event) {
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xiOpcode ||
            !XGetEventData(connection.display, cookie)) {
            return;
        }
        const int type = cookie->evtype;
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const unsigned detail = unsigned(raw->detail);
        const int source = raw->sourceid;
        XFreeEventData(connection.display, cookie);

        Event out;
        if (type == XI_RawButtonPress) {
            out.kind = EventKind::pointerDown;
            out.flags = modifierFlags(heldModifiers);
            deliver(out);
            return;
        }
        const bool down = type == XI_RawKeyPress;
        if (!down && type != XI_RawKeyRelease) {
            return;
        }
        // Not even the state: a Return posted while the user holds the talk key lifts the key around it, and
        // the user has not let go.
        if (isOwnKey(detail, down, source)) {
            return;
        }
        const bool repeat = down && downKeycodes.contains(detail);
        if (down) {
            downKeycodes.insert(detail);
        } else {
            downKeycodes.remove(detail);
        }
        out.keyCode = connection.codeOfKeycode(detail);
        if (isModifierKey(out.keyCode)) {
            // A held modifier's repeats, and a release of one already up, change nothing.
            if (down ? heldModifiers.contains(out.keyCode) : !heldModifiers.contains(out.keyCode)) {
                return;
            }
            if (down) {
                heldModifiers.insert(out.keyCode);
            } else {
                heldModifiers.remove(out.keyCode);
            }
            out.kind = EventKind::flagsChanged;
        } else {
            out.kind = down ? EventKind::keyDown : EventKind::keyUp;
            out.isRepeat = repeat;
        }
        out.flags = modifierFlags(heldModifiers);
        deliver(out);
    }

    void deliver(const Event& event) {
        if (handler) {
            // A copy: the handler may stop the feed.
            const Handler call = handler;
            call(event);
        }
    }

    // The modifier keys down when the feed starts, so the first release is not mistaken for a new chord.
    void seedHeldModifiers() {
        char keys[32] = {};
        XQueryKeymap(connection.display, keys);
        for (unsigned keycode = 8; keycode < 256; ++keycode) {
            if (keys[keycode / 8] & (1 << (keycode % 8))) {
                downKeycodes.insert(keycode);
                const quint16 code = connection.codeOfKeycode(keycode);
                if (isModifierKey(code)) {
                    heldModifiers.insert(code);
                }
            }
        }
    }
};

struct X11KeyInput::Interception {
    Connection connection;
    Handler handler;
    QList<std::pair<unsigned, unsigned>> grabs; // keycode, modifiers
    QSet<unsigned> downKeycodes;

    void handle(XEvent& event) {
        if (event.type != KeyPress && event.type != KeyRelease) {
            return;
        }
        const unsigned keycode = event.xkey.keycode;
        if (event.type == KeyRelease) {
            downKeycodes.remove(keycode);
            return;
        }
        // With detectable auto-repeat a held key sends presses without releases in between.
        const bool repeat = downKeycodes.contains(keycode);
        downKeycodes.insert(keycode);
        if (grabs.isEmpty() || !handler) {
            return;
        }
        Event out;
        out.kind = EventKind::keyDown;
        out.keyCode = connection.codeOfKeycode(keycode);
        out.isRepeat = repeat;
        const Handler call = handler;
        call(out);
    }

    unsigned numLockMask() {
        const KeyCode numLock = XKeysymToKeycode(connection.display, XK_Num_Lock);
        XModifierKeymap* map = XGetModifierMapping(connection.display);
        unsigned mask = 0;
        if (map && numLock != 0) {
            for (int modifier = 0; modifier < 8; ++modifier) {
                for (int i = 0; i < map->max_keypermod; ++i) {
                    if (map->modifiermap[modifier * map->max_keypermod + i] == numLock) {
                        mask = 1u << modifier;
                    }
                }
            }
        }
        if (map) {
            XFreeModifiermap(map);
        }
        return mask;
    }

    void ungrabAll() {
        for (const auto& [keycode, modifiers] : std::as_const(grabs)) {
            XUngrabKey(connection.display, int(keycode), modifiers, connection.root);
        }
        grabs.clear();
        ErrorTrap trap(connection.display);
        trap.sync();
    }
};

QList<X11KeyInput::Feed*> X11KeyInput::s_feeds;

void X11KeyInput::ownKeysPosted(const QList<PostedKey>& keys) {
    VELMORA_ASSERT_MAIN_THREAD();
    for (Feed* feed : std::as_const(s_feeds)) {
        feed->expectOwnKeys(keys);
    }
}

X11KeyInput::X11KeyInput() = default;

X11KeyInput::~X11KeyInput() {
    stopIntercepting();
}

std::optional<QString> X11KeyInput::startFeed(Handler handler) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_feed && !m_feed->connection.lost) {
        m_feed->handler = std::move(handler);
        return std::nullopt;
    }
    auto feed = std::make_unique<Feed>();
    Feed* raw = feed.get();
    if (auto failure = feed->connection.open([raw](XEvent& event) { raw->handle(event); })) {
        return failure;
    }
    feed->connection.onLost = [this] {
        if (onFeedLost) {
            const auto lostHandler = onFeedLost;
            lostHandler(u"the X connection was lost"_s);
        }
    };
    Display* display = feed->connection.display;
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display, "XInputExtension", &feed->xiOpcode, &event, &error)) {
        return u"the X server has no XInput extension"_s;
    }
    int major = 2;
    int minor = 2;
    ErrorTrap trap(display);
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
        return u"the X server has no XInput 2.2"_s;
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XISetMask(mask, XI_RawButtonPress);
    XIEventMask eventMask;
    eventMask.deviceid = XIAllMasterDevices;
    eventMask.mask_len = sizeof(mask);
    eventMask.mask = mask;
    XISelectEvents(display, feed->connection.root, &eventMask, 1);
    if (trap.sync() != 0) {
        return u"raw key events refused (X error %1)"_s.arg(trap.errorCode);
    }
    feed->findXTestDevices();
    feed->seedHeldModifiers();
    feed->handler = std::move(handler);
    m_feed = std::move(feed);
    m_feed->connection.drainSoon();
    return std::nullopt;
}

void X11KeyInput::stopFeed() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_feed) {
        return;
    }
    // The handler may be the caller: the connection goes once its events are handled.
    Feed* feed = m_feed.release();
    feed->handler = nullptr;
    if (feed->connection.notifier) {
        feed->connection.notifier->setEnabled(false);
    }
    if (QCoreApplication::instance()) {
        QTimer::singleShot(0, QCoreApplication::instance(), [feed] { delete feed; });
    } else {
        delete feed;
    }
}

std::optional<QString> X11KeyInput::startIntercepting(const QList<quint16>& keyCodes, Handler handler) {
    VELMORA_ASSERT_MAIN_THREAD();
    stopIntercepting();
    if (!m_interception || m_interception->connection.lost) {
        auto interception = std::make_unique<Interception>();
        Interception* raw = interception.get();
        if (auto failure = interception->connection.open([raw](XEvent& event) { raw->handle(event); })) {
            return failure;
        }
        XkbSetDetectableAutoRepeat(interception->connection.display, True, nullptr);
        m_interception = std::move(interception);
    }
    Interception& interception = *m_interception;
    Connection& connection = interception.connection;
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(connection.display, &minKeycode, &maxKeycode);
    const unsigned numLock = interception.numLockMask();
    // Without a Num Lock modifier the variants repeat; each is grabbed once.
    const QSet<unsigned> variants = {0, LockMask, numLock, LockMask | numLock};

    ErrorTrap trap(connection.display);
    QSet<quint16> found;
    for (int keycode = minKeycode; keycode <= maxKeycode; ++keycode) {
        const quint16 code = connection.codeOfKeycode(unsigned(keycode));
        if (!keyCodes.contains(code)) {
            continue;
        }
        found.insert(code);
        for (unsigned modifiers : variants) {
            XGrabKey(connection.display, keycode, modifiers, connection.root, False, GrabModeAsync,
                     GrabModeAsync);
            interception.grabs.append({unsigned(keycode), modifiers});
        }
    }
    const unsigned char error = trap.sync();
    if (error != 0 || found.size() != QSet<quint16>(keyCodes.cbegin(), keyCodes.cend()).size()) {
        interception.ungrabAll();
        return error == BadAccess ? u"another application holds the keys"_s
               : error != 0       ? u"the keys cannot be taken (X error %1)"_s.arg(error)
                                  : u"the keyboard has no such key"_s;
    }
    interception.handler = std::move(handler);
    connection.drainSoon();
    return std::nullopt;
}

void X11KeyInput::stopIntercepting() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_interception) {
        return;
    }
    m_interception->handler = nullptr;
    if (!m_interception->connection.lost) {
        m_interception->ungrabAll();
        // Presses the grab took that are still queued go with it: the next grab's handler would take a
        // Return from an earlier round for one pressed in its own.
        m_interception->connection.drain();
    }
    m_interception->downKeycodes.clear();
}
