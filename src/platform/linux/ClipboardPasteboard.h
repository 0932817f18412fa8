#pragma once

#include "platform/Pasteboard.h"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QObject>
#include <map>
#include <vector>

// The clipboard through QClipboard (the X CLIPBOARD selection on xcb, or the PRIMARY selection); on xcb
// another application's contents are read on an X connection of our own, within the copy's time bound. X has
// no change count, so one is kept here: every change, ours or another application's, moves it on. Requests by
// other applications for our contents are counted from the X events, so the writer knows when a paste target
// has fetched the text, and which applications asked what the contents offer.
class ClipboardPasteboard final : public QObject, public Pasteboard, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    enum class Selection { clipboard, primary };
    explicit ClipboardPasteboard(Selection selection = Selection::clipboard);
    ~ClipboardPasteboard() override;

    qint64 changeCount() override;
    qint64 clearContents() override;
    std::vector<Item> items() override;
    std::vector<Item> itemsWithin(const QDeadlineTimer& deadline) override;
    bool writeItems(const std::vector<Item>& items) override;
    int fetchCount(qint64 changeCount) override;
    std::optional<int> offersAskedBy(qint64 changeCount, quint64 window) override;

private:
    QClipboard::Mode mode() const;
    void ensureWatching();
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    Selection m_selection;
    qint64 m_changeCount = 0;
    bool m_ownChange = false;
    bool m_watching = false;
    quint32 m_selectionAtom = 0;
    quint32 m_targetsAtom = 0;
    quint32 m_resourceIdMask = 0;
    std::map<qint64, int> m_fetches;
    // The windows that asked for the TARGETS of each change's contents.
    std::map<qint64, std::vector<quint32>> m_offerRequestors;
};
