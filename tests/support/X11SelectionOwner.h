/*
 * Plays the owning side of X selection transfers. The constructor connects, interns the atoms,
 * claims the selections and then starts the thread that runs serve(). That loop hands events to
 * handle(), which passes a request to answer() at once or parks it in m_stalled until it is due;
 * large data waits in m_transfers and moves on each time the requestor deletes the property. Both
 * lists are touched by that thread alone, while ownsAll() and nobodyOwns() query the same
 * connection from the caller's thread.
 */
#pragma once

// Another X client that owns selections (CLIPBOARD, PRIMARY) with data of its own, as an application that
// copied something does, for the tests that read or replace them. It answers on a thread of its own, sending
// large data in increments (X's INCR). One that hangs never reads its connection again; one that stalls says
// at once which types it has and sends their data only after a delay. Header only, for the test programs that
// link X11 (with xcb).

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>

class X11SelectionOwner {
public:
    // The stalling kind delays every request except the one for TARGETS.
    enum class Behaviour { answers, stallsOnData, hangs };
    struct Target {
        QByteArray name; // the target's atom name, "UTF8_STRING", "text/html"...
        QByteArray data;
        bool refused = false; // listed among the targets, but every request for it is refused
    };
    // Data larger than this goes in pieces of this size.
    static constexpr qsizetype incrementBytes = 64 * 1024;

    X11SelectionOwner(QList<Target> targets, const QList<QByteArray>& selections, Behaviour behaviour,
                      int stallMs = 3000)
        : m_targets(std::move(targets))
        , m_behaviour(behaviour)
        , m_stallMs(stallMs) {
        int screenNumber = 0;
        m_connection = xcb_connect(nullptr, &screenNumber);
        // xcb_connect returns a connection object even when it fails, so the error has to be asked
        // for, and the destructor still disconnects it.
        if (xcb_connection_has_error(m_connection)) {
            return;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        // Steps to the screen that the display name selects; screen 0 takes no step.
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        m_window = xcb_generate_id(m_connection);
        // The window is not mapped: it exists to own the selections and to receive the requests
        // for them.
        xcb_create_window(m_connection, 0, m_window, screens.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        m_targetsAtom = atom("TARGETS");
        m_incrAtom = atom("INCR");
        // m_atoms has the same order and length as m_targets; answer() pairs the two by index.
        for (Target& target : m_targets) {
            m_atoms.push_back(atom(target.name));
        }
        for (const QByteArray& selection : selections) {
            m_selections.push_back(atom(selection));
            xcb_set_selection_owner(m_connection, m_window, m_selections.back(), XCB_CURRENT_TIME);
        }
        // The ownership claims have reached the server before the constructor returns, so a test
        // can read the selections right away.
        roundTrip();
        // A hanging owner has claimed its selections like the others; it just gets no thread to
        // serve them.
        if (m_behaviour != Behaviour::hangs) {
            m_thread = std::thread([this] { serve(); });
        }
    }
    ~X11SelectionOwner() {
        // serve() sees the flag after its current pass, whose poll lasts at most 20 ms. The join
        // must come before the disconnect, or the thread could use a closed connection.
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_connection) {
            xcb_disconnect(m_connection);
        }
    }
    X11SelectionOwner(const X11SelectionOwner&) = delete;
    X11SelectionOwner& operator=(const X11SelectionOwner&) = delete;

    // Whether it owns every one of its selections now.
    bool ownsAll() const {
        // Asks the server each time, so a selection that another client has taken since makes this
        // false.
        return std::all_of(m_selections.cbegin(), m_selections.cend(),
                           [this](xcb_atom_t selection) { return ownerOf(selection) == m_window; });
    }
    // Whether nobody owns the selection `name` now.
    bool nobodyOwns(const QByteArray& name) const { return ownerOf(atom(name)) == XCB_NONE; }

private:
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        QByteArray data;
        qsizetype sent = 0;
    };
    // Holds a copy of the request, because serve() frees the event as soon as handle() returns.
    struct Stalled {
        QDeadlineTimer due;
        xcb_selection_request_event_t request;
    };

    xcb_atom_t atom(const QByteArray& name) const {
        // The 0 lets the server create an atom that does not exist yet. Without a reply the result
        // is XCB_NONE.
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(name.size()), name.constData()), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_NONE);
        std::free(reply);
        return found;
    }
    xcb_window_t ownerOf(xcb_atom_t selection) const {
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            m_connection, xcb_get_selection_owner(m_connection, selection), nullptr);
        const xcb_window_t owner = reply ? reply->owner : xcb_window_t(XCB_NONE);
        std::free(reply);
        return owner;
    }
    // A round trip: the server has handled every request sent before.
    void roundTrip() {
        // The focus itself is of no interest; any request that has a reply would do.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    void serve() {
        while (!m_stop && !xcb_connection_has_error(m_connection)) {
            // Polling does not block, so the loop gets on to the stalled requests and the stop
            // flag.
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                handle(event);
                std::free(event);
            }
            for (auto it = m_stalled.begin(); it != m_stalled.end();) {
                if (it->due.hasExpired()) {
                    answer(it->request);
                    it = m_stalled.erase(it);
                } else {
                    ++it;
                }
            }
            xcb_flush(m_connection);
            // The 20 ms limit wakes the loop without input, for the stop flag and for stalled
            // requests that fall due. It also covers events that xcb read and queued while another
            // thread waited for a reply: the socket no longer shows those as readable.
            pollfd descriptor{xcb_get_file_descriptor(m_connection), POLLIN, 0};
            ::poll(&descriptor, 1, 20);
        }
    }

    void handle(const xcb_generic_event_t* event) {
        // The top bit marks events sent by another client, so it is masked off before the
        // comparison.
        switch (event->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST: {
            const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
            if (m_behaviour == Behaviour::stallsOnData && request->target != m_targetsAtom) {
                m_stalled.push_back(Stalled{QDeadlineTimer(m_stallMs), *request});
            } else {
                answer(*request);
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            // The requestor took the last piece off its window: the next one, or the empty one that ends it.
            const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            // Writing a piece raises this event too, with another state; a deletion is what says
            // that the requestor has read it.
            if (change->state != XCB_PROPERTY_DELETE) {
                break;
            }
            for (auto it = m_transfers.begin(); it != m_transfers.end(); ++it) {
                if (it->requestor == change->window && it->property == change->atom) {
                    // With 150000 bytes the pieces are 65536, 65536 and 18928 bytes; then the size
                    // is 0, and the empty property tells the requestor that the data is complete.
                    const qsizetype size = std::min(incrementBytes, it->data.size() - it->sent);
                    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, it->requestor, it->property,
                                        it->type, 8, uint32_t(size), it->data.constData() + it->sent);
                    it->sent += size;
                    if (size == 0) {
                        // The iterator is invalid after this, so the loop must be left at once.
                        m_transfers.erase(it);
                    }
                    break;
                }
            }
            break;
        }
        default:
            break;
        }
    }

    void answer(const xcb_selection_request_event_t& request) {
        // Old clients may name no property; the convention is then to use the target's atom as the
        // property.
        const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        xcb_atom_t answered = XCB_NONE;
        if (request.target == m_targetsAtom) {
            // The list names TARGETS itself and every target, refused ones included.
            std::vector<xcb_atom_t> list{m_targetsAtom};
            list.insert(list.end(), m_atoms.cbegin(), m_atoms.cend());
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                XCB_ATOM_ATOM, 32, uint32_t(list.size()), list.data());
            answered = property;
        }
        for (size_t i = 0; i < m_atoms.size() && answered == XCB_NONE; ++i) {
            const Target& target = m_targets.at(qsizetype(i));
            if (m_atoms[i] != request.target || target.refused) {
                continue;
            }
            // Exactly 65536 bytes still go in one piece.
            if (target.data.size() > incrementBytes) {
                const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                // The property events must be selected before the INCR property is written and
                // announced, or the deletion that asks for the first piece could be missed.
                xcb_change_window_attributes(m_connection, request.requestor, XCB_CW_EVENT_MASK, &events);
                const auto size = uint32_t(target.data.size());
                // An INCR property carries the size of the data and none of its bytes.
                xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                    m_incrAtom, 32, 1, &size);
                m_transfers.push_back(Transfer{request.requestor, property, m_atoms[i], target.data});
            } else {
                xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                    m_atoms[i], 8, uint32_t(target.data.size()), target.data.constData());
            }
            answered = property;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        // XCB_NONE here tells the requestor that the request was refused. Otherwise the property
        // is already written, so it can be read as soon as this event arrives.
        notify.property = answered;
        // xcb_send_event reads 32 bytes, more than the notify structure has, so the event is
        // copied into a zeroed buffer of that size.
        char event[32] = {};
        std::memcpy(event, &notify, sizeof notify);
        xcb_send_event(m_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, event);
        xcb_flush(m_connection);
    }

    QList<Target> m_targets;
    Behaviour m_behaviour;
    int m_stallMs;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_targetsAtom = 0;
    xcb_atom_t m_incrAtom = 0;
    std::vector<xcb_atom_t> m_atoms;
    std::vector<xcb_atom_t> m_selections;
    std::vector<Transfer> m_transfers;
    std::vector<Stalled> m_stalled;
    // Set by the destroying thread while serve() reads it, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
