#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

// The system clipboard as a list of items, each offering its data under several types (MIME types on Linux).
// Every change made by anybody moves the change count on, so a writer can tell whether its contents still
// hold. Main thread only.
class Pasteboard {
public:
    struct Item {
        std::vector<std::pair<QString, QByteArray>> representations; // type and data, in the order offered
    };

    virtual ~Pasteboard() = default;

    virtual qint64 changeCount() = 0;
    // Empties the clipboard; returns the change count that marks the empty state.
    virtual qint64 clearContents() = 0;
    // The items now on the clipboard with their data (types whose data cannot be read are left out).
    virtual std::vector<Item> items() = 0;
    // The same, reading only until `deadline`: another application's contents come from that application,
    // which may not answer. Where reading cannot stall, this is items().
    virtual std::vector<Item> itemsWithin(const QDeadlineTimer& deadline) {
        Q_UNUSED(deadline);
        return items();
    }
    // Puts `items` on the clipboard (after a clear); false when the clipboard cannot be taken.
    virtual bool writeItems(const std::vector<Item>& items) = 0;
    // How many times other applications have fetched the contents written at `changeCount` (0 when it no
    // longer holds): a paste target asks for the data only when it handles the paste.
    virtual int fetchCount(qint64 changeCount) = 0;
    // How many times the application that owns the X window `window` has asked which types the contents
    // written at `changeCount` offer, with the answer on its way to it before anything sent after this call
    // (0 when the contents no longer hold); empty where that cannot be told. Some applications enable their
    // Paste only once they have that answer.
    virtual std::optional<int> offersAskedBy(qint64 changeCount, quint64 window) {
        Q_UNUSED(changeCount);
        Q_UNUSED(window);
        return std::nullopt;
    }

    static Pasteboard& current();
    static void setCurrent(Pasteboard* pasteboard); // nullptr restores the desktop's
    // The selection that X's middle click and Shift+Insert paste (PRIMARY), where the desktop has one; where
    // it has none, writes to it fail.
    static Pasteboard& primarySelection();
    static void setPrimarySelection(Pasteboard* pasteboard); // nullptr restores the desktop's
};
