#include "platform/linux/ClipboardPasteboard.h"

#include <xcb/xcb.h>

#include "base/ThreadCheck.h"
#include "platform/linux/X11SelectionReader.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <algorithm>
#include <memory>

namespace {

// Any client may ask what the clipboard offers as often as it likes; the paste looks for one asker.
constexpr std::size_t maxOfferRequestors = 64;

// Qt's own image conversion format is not clipboard data of the owner; the image itself comes as image/png.
const QString qtImageFormat = QStringLiteral("application/x-qt-image");
constexpr qsizetype maxSavedBytes = 64 * 1024 * 1024;
constexpr qint64 maxSnapshotMs = 1500;

QClipboard* clipboard() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                        : nullptr;
}
} // namespace

ClipboardPasteboard::ClipboardPasteboard(Selection selection)
    : m_selection(selection) {}

QClipboard::Mode ClipboardPasteboard::mode() const {
    return m_selection == Selection::primary ? QClipboard::Selection : QClipboard::Clipboard;
}

ClipboardPasteboard::~ClipboardPasteboard() {
    if (m_watching && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

void ClipboardPasteboard::ensureWatching() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_watching) {
        return;
    }
    QClipboard* board = clipboard();
    if (!board) {
        return;
    }
    m_watching = true;
    connect(board, &QClipboard::changed, this, [this](QClipboard::Mode changed) {
        if (changed == mode() && !m_ownChange) {
            ++m_changeCount;
        }
    });
    if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
            xcb_connection_t* connection = x11->connection();
            const auto intern = [connection](const char* name) -> quint32 {
                xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                    connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(qstrlen(name)), name),
                    nullptr);
                const quint32 atom = reply ? reply->atom : 0;
                free(reply);
                return atom;
            };
            m_selectionAtom = intern(m_selection == Selection::primary ? "PRIMARY" : "CLIPBOARD");
            m_targetsAtom = intern("TARGETS");
            if (const xcb_setup_t* setup = xcb_get_setup(connection)) {
                m_resourceIdMask = setup->resource_id_mask;
            }
        }
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

bool ClipboardPasteboard::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
        // Asking which types we offer is not fetching the text.
        if (request->selection == m_selectionAtom && request->target != m_targetsAtom) {
            ++m_fetches[m_changeCount];
        } else if (request->selection == m_selectionAtom) {
            std::vector<quint32>& askers = m_offerRequestors[m_changeCount];
            if (askers.size() < maxOfferRequestors) {
                askers.push_back(request->requestor);
            }
        }
    }
    return false;
}

qint64 ClipboardPasteboard::changeCount() {
    ensureWatching();
    return m_changeCount;
}

qint64 ClipboardPasteboard::clearContents() {
    ensureWatching();
    if (QClipboard* board = clipboard()) {
        m_ownChange = true;
        board->clear(mode());
        m_ownChange = false;
    }
    m_fetches.clear();
    m_offerRequestors.clear();
    return ++m_changeCount;
}

std::vector<Pasteboard::Item> ClipboardPasteboard::items() {
    return itemsWithin(QDeadlineTimer(maxSnapshotMs));
}

std::vector<Pasteboard::Item> ClipboardPasteboard::itemsWithin(const QDeadlineTimer& deadline) {
    ensureWatching();
    std::vector<Item> items;
    QClipboard* board = clipboard();
    if (!board) {
        return items;
    }
    Item item;
    // Each type is fetched from the owner, which may be slow or hung: the copy is bounded in time and size.
    // The toolkit waits up to five seconds for every answer, so another application's contents are read on a
    // connection of our own, with the bound for the whole copy; our own come from the toolkit at once.
    const bool ours = m_selection == Selection::primary ? board->ownsSelection() : board->ownsClipboard();
    std::optional<X11SelectionReader::Representations> read;
    if (!ours && QGuiApplication::platformName() == QStringLiteral("xcb")) {
        read = X11SelectionReader::read(m_selection == Selection::primary ? "PRIMARY" : "CLIPBOARD", deadline,
                                        maxSavedBytes, {qtImageFormat});
    }
    if (read) {
        item.representations = std::move(*read);
    } else if (const QMimeData* data = board->mimeData(mode())) {
        qsizetype total = 0;
        for (const QString& format : data->formats()) {
            if (format == qtImageFormat) {
                continue;
            }
            if (deadline.hasExpired()) {
                break;
            }
            const QByteArray bytes = data->data(format);
            total += bytes.size();
            if (total > maxSavedBytes) {
                break;
            }
            item.representations.emplace_back(format, bytes);
        }
    }
    if (!item.representations.empty()) {
        items.push_back(std::move(item));
    }
    return items;
}

bool ClipboardPasteboard::writeItems(const std::vector<Item>& items) {
    ensureWatching();
    QClipboard* board = clipboard();
    if (!board || (m_selection == Selection::primary && !board->supportsSelection())) {
        return false;
    }
    auto data = std::make_unique<QMimeData>();
    // The X clipboard holds one item; the first one is kept.
    if (!items.empty()) {
        for (const auto& [type, bytes] : items.front().representations) {
            data->setData(type, bytes);
        }
    }
    m_ownChange = true;
    board->setMimeData(data.release(), mode());
    m_ownChange = false;
    ++m_changeCount;
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        return true;
    }
    return m_selection == Selection::primary ? board->ownsSelection() : board->ownsClipboard();
}

int ClipboardPasteboard::fetchCount(qint64 changeCount) {
    const auto found = m_fetches.find(changeCount);
    return found == m_fetches.end() ? 0 : found->second;
}

std::optional<int> ClipboardPasteboard::offersAskedBy(qint64 changeCount, quint64 window) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_watching || m_resourceIdMask == 0 || window == 0) {
        return std::nullopt;
    }
    if (changeCount != m_changeCount) {
        return 0;
    }
    const auto found = m_offerRequestors.find(changeCount);
    if (found == m_offerRequestors.end()) {
        return 0;
    }
    // X gives every client a range of resource ids of its own: a requestor window in the range of `window` is
    // a window of the same application (toolkits ask from a hidden window of theirs).
    const quint32 client = quint32(window) & ~m_resourceIdMask;
    const int asked = int(std::count_if(found->second.cbegin(), found->second.cend(), [&](quint32 requestor) {
        return (requestor & ~m_resourceIdMask) == client;
    }));
    if (asked > 0) {
        // The toolkit answered the request as it saw it, and the answer may still wait in the connection's
        // buffer: a round trip puts it with the server before whatever is sent next (on any connection).
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
            xcb_connection_t* connection = x11->connection();
            free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        }
    }
    return asked;
}
