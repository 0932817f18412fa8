#include "platform/linux/X11SelectionReader.h"

#include <xcb/xcb.h>

#include <QSet>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <poll.h>

namespace X11SelectionReader {
namespace {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeReply>;

// X's own targets, which describe the selection or ask the owner to act rather than hold its data, and the
// server-side pictures, which belong to the owner's connection and end with it.
const QSet<QByteArray> protocolTargets = {"TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
                                          "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", "PIXMAP",
                                          "BITMAP",  "DRAWABLE",         "COLORMAP"};

// At most this much of the owner's list of types is read (16,384 targets).
constexpr qsizetype maxTargetsBytes = 64 * 1024;

struct Connection {
    ~Connection() {
        if (c) {
            xcb_disconnect(c);
        }
    }
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t selection = 0;
    xcb_atom_t property = 0;
    xcb_atom_t incr = 0;
    QDeadlineTimer deadline;
};

// The connection's next event; none once the deadline has passed, so that an answer counts only when it was
// taken in time, however long it then waited in the queue.
Owned<xcb_generic_event_t> nextEvent(const Connection& x) {
    for (;;) {
        if (x.deadline.hasExpired() || xcb_connection_has_error(x.c)) {
            return nullptr;
        }
        if (xcb_generic_event_t* event = xcb_poll_for_event(x.c)) {
            return Owned<xcb_generic_event_t>(event);
        }
        const qint64 left = x.deadline.remainingTime();
        pollfd descriptor{xcb_get_file_descriptor(x.c), POLLIN, 0};
        ::poll(&descriptor, 1, left < 0 ? -1 : int(std::min<qint64>(left, INT_MAX)));
    }
}

struct Value {
    xcb_atom_t type = XCB_NONE;
    quint8 format = 0;
    QByteArray bytes;
};

// Takes our property's value off the window (the deletion is what asks an INCR owner for the next piece);
// none when it holds more than `maxBytes`.
std::optional<Value> take(const Connection& x, qsizetype maxBytes) {
    const auto longs = uint32_t(std::min<qsizetype>(maxBytes / 4 + 1, UINT32_MAX));
    const Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        x.c, xcb_get_property(x.c, 1, x.window, x.property, XCB_GET_PROPERTY_TYPE_ANY, 0, longs), nullptr));
    if (!reply) {
        return std::nullopt;
    }
    const int length = xcb_get_property_value_length(reply.get());
    if (reply->bytes_after > 0 || length > maxBytes) {
        return std::nullopt;
    }
    return Value{reply->type, reply->format,
                 QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), length)};
}

enum class Answer { data, refused, stop };

// Asks the owner for the selection as `target` and waits for the data, taken in increments when the owner
// sends it so. `stop` when the deadline passed or the data would pass `maxBytes`.
Answer fetch(const Connection& x, xcb_atom_t target, qsizetype maxBytes, Value* value) {
    xcb_delete_property(x.c, x.window, x.property);
    xcb_convert_selection(x.c, x.window, x.selection, target, x.property, XCB_CURRENT_TIME);
    xcb_flush(x.c);
    bool answered = false;
    bool refused = false;
    while (const Owned<xcb_generic_event_t> event = nextEvent(x)) {
        if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
            continue;
        }
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        if (notify->requestor == x.window && notify->selection == x.selection && notify->target == target) {
            answered = true;
            refused = notify->property == XCB_NONE;
            break;
        }
    }
    if (!answered) {
        return Answer::stop;
    }
    if (refused) {
        return Answer::refused;
    }
    std::optional<Value> first = take(x, maxBytes);
    if (!first) {
        return Answer::stop;
    }
    if (first->type != x.incr) {
        *value = std::move(*first);
        return Answer::data;
    }
    // INCR: each piece comes once the one before was taken off the window; an empty piece ends the data.
    value->bytes.clear();
    for (;;) {
        bool arrived = false;
        while (const Owned<xcb_generic_event_t> event = nextEvent(x)) {
            if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
                continue;
            }
            const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            if (change->window == x.window && change->atom == x.property &&
                change->state == XCB_PROPERTY_NEW_VALUE) {
                arrived = true;
                break;
            }
        }
        if (!arrived) {
            return Answer::stop;
        }
        std::optional<Value> piece = take(x, maxBytes - value->bytes.size());
        if (!piece) {
            return Answer::stop;
        }
        if (piece->bytes.isEmpty()) {
            value->type = piece->type;
            value->format = piece->format;
            return Answer::data;
        }
        value->bytes += piece->bytes;
    }
}

} // namespace

std::optional<Representations> read(const QByteArray& selection, const QDeadlineTimer& deadline,
                                    qsizetype maxBytes, const QStringList& leaveOut) {
    Connection x;
    x.deadline = deadline;
    int screenNumber = 0;
    x.c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(x.c)) {
        return std::nullopt;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(x.c));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem <= 0) {
        return std::nullopt;
    }

    const QByteArray names[] = {selection, "TARGETS",       "INCR",           "UTF8_STRING",
                                "TEXT",    "text/uri-list", "text/x-moz-url", "VELMORA_SELECTION"};
    std::vector<xcb_intern_atom_cookie_t> internCookies;
    for (const QByteArray& name : names) {
        internCookies.push_back(xcb_intern_atom(x.c, 0, uint16_t(name.size()), name.constData()));
    }
    std::vector<xcb_atom_t> atoms;
    for (const xcb_intern_atom_cookie_t cookie : internCookies) {
        const Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(x.c, cookie, nullptr));
        if (!reply) {
            return std::nullopt;
        }
        atoms.push_back(reply->atom);
    }
    x.selection = atoms[0];
    const xcb_atom_t targetsAtom = atoms[1];
    x.incr = atoms[2];
    const xcb_atom_t utf8Atom = atoms[3];
    const xcb_atom_t textAtom = atoms[4];
    const xcb_atom_t uriListAtom = atoms[5];
    const xcb_atom_t mozUrlAtom = atoms[6];
    x.property = atoms[7];

    x.window = xcb_generate_id(x.c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(x.c, 0, x.window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    const Owned<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(x.c, xcb_get_selection_owner(x.c, x.selection), nullptr));
    if (!owner) {
        return std::nullopt;
    }
    Representations read;
    if (owner->owner == XCB_NONE) {
        return read;
    }

    Value list;
    if (fetch(x, targetsAtom, maxTargetsBytes, &list) != Answer::data || list.format != 32) {
        return read;
    }
    std::vector<xcb_atom_t> offered(size_t(list.bytes.size()) / sizeof(xcb_atom_t));
    std::copy_n(list.bytes.constData(), offered.size() * sizeof(xcb_atom_t),
                reinterpret_cast<char*>(offered.data()));
    offered.erase(std::remove(offered.begin(), offered.end(), xcb_atom_t(XCB_NONE)), offered.end());
    const auto offers = [&offered](xcb_atom_t atom) {
        return std::find(offered.cbegin(), offered.cend(), atom) != offered.cend();
    };

    // The types under the toolkit's names, in the owner's order, each with the targets that give it, the
    // toolkit's choice first.
    std::vector<xcb_get_atom_name_cookie_t> nameCookies;
    for (const xcb_atom_t atom : offered) {
        nameCookies.push_back(xcb_get_atom_name(x.c, atom));
    }
    std::vector<std::pair<QString, std::vector<xcb_atom_t>>> types;
    for (size_t i = 0; i < offered.size(); ++i) {
        const Owned<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(x.c, nameCookies[i], nullptr));
        if (!reply) {
            continue;
        }
        const QByteArray name(xcb_get_atom_name_name(reply.get()),
                              xcb_get_atom_name_name_length(reply.get()));
        if (protocolTargets.contains(name)) {
            continue;
        }
        const xcb_atom_t atom = offered[i];
        QString type = QString::fromLatin1(name);
        std::vector<xcb_atom_t> sources{atom};
        if (atom == XCB_ATOM_STRING || atom == utf8Atom || atom == textAtom ||
            type == QStringLiteral("text/plain")) {
            type = QStringLiteral("text/plain");
            sources.clear();
            for (const xcb_atom_t text : {utf8Atom, xcb_atom_t(XCB_ATOM_STRING), textAtom}) {
                if (offers(text)) {
                    sources.push_back(text);
                }
            }
            if (name == "text/plain") {
                sources.push_back(atom);
            }
        } else if (atom == uriListAtom || atom == mozUrlAtom) {
            type = QStringLiteral("text/uri-list");
            sources.clear();
            for (const xcb_atom_t uri : {uriListAtom, mozUrlAtom}) {
                if (offers(uri)) {
                    sources.push_back(uri);
                }
            }
        }
        if (leaveOut.contains(type) ||
            std::any_of(types.cbegin(), types.cend(), [&type](const auto& t) { return t.first == type; })) {
            continue;
        }
        types.emplace_back(type, std::move(sources));
    }

    qsizetype total = 0;
    for (const auto& [type, sources] : types) {
        const xcb_atom_t source = sources.front();
        Value value;
        const Answer answer = fetch(x, source, maxBytes - total, &value);
        if (answer == Answer::stop) {
            break;
        }
        if (answer == Answer::refused) {
            continue;
        }
        total += value.bytes.size();
        QByteArray bytes = std::move(value.bytes);
        // As the toolkit converts them, so that it serves them again under every text target when they are
        // put back.
        if (type == QStringLiteral("text/plain")) {
            if (bytes.endsWith('\0')) {
                bytes.chop(1);
            }
            if (source == XCB_ATOM_STRING || source == textAtom) {
                bytes = QString::fromLatin1(bytes).toUtf8();
            }
        } else if (source == mozUrlAtom && bytes.size() > 1 && bytes.at(1) == 0) {
            // The link as UTF-16, then its title on the next line.
            const QString link =
                QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2);
            bytes = link.section(QLatin1Char('\n'), 0, 0).trimmed().toUtf8();
        }
        read.emplace_back(type, std::move(bytes));
    }
    return read;
}

} // namespace X11SelectionReader
