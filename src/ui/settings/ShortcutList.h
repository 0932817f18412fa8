#pragma once

#include "core/Shortcut.h"
#include "desktop/ShortcutRecorderBox.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QAbstractButton;
class QVBoxLayout;
class ShortcutMonitor;
class ShortcutRecorderCoordinator;

// Edits the shortcut list of one action: a recorder per entry (re-record, clear or remove), an empty
// recorder when the list is empty, and "+ Add shortcut" while the list holds one or two entries. A chord
// already in this list or in the other action's list is refused in the recorder that recorded it. Every
// change goes through `write` at once; `setLists` shows the lists as they are now. Main thread only.
class ShortcutList : public QWidget {
    Q_OBJECT

public:
    ShortcutList(QList<Shortcut> list, QList<Shortcut> otherList, QString otherOwnerName,
                 std::function<void(const QList<Shortcut>&)> write, ShortcutMonitor& monitor,
                 ShortcutRecorderCoordinator& coordinator, QWidget* parent = nullptr);

    // The refusal of `shortcut` in `list` (the entry at `exclude` skipped): the other action first.
    static std::optional<QString> conflictMessage(const Shortcut& shortcut, const QList<Shortcut>& list,
                                                  std::optional<qsizetype> exclude,
                                                  const QList<Shortcut>& otherList,
                                                  const QString& otherOwnerName);

    void setLists(const QList<Shortcut>& list, const QList<Shortcut>& otherList);
    const QList<Shortcut>& list() const { return m_list; }
    // The recorders of the entries (or the one empty recorder), in order.
    QList<ShortcutRecorderBox*> entryBoxes() const;
    ShortcutRecorderBox* draftBox() const { return m_draft; }
    QAbstractButton* addButton() const { return m_add; }
    bool addingDraft() const { return m_draft != nullptr; }

private:
    void rebuildEntries();
    void refreshAdd();
    void change(QList<Shortcut> list);
    void openDraft();
    void closeDraft();
    std::optional<QString> conflict(const Shortcut& shortcut, std::optional<qsizetype> exclude) const;

    QList<Shortcut> m_list;
    QList<Shortcut> m_other;
    QString m_otherOwner;
    std::function<void(const QList<Shortcut>&)> m_write;
    ShortcutMonitor& m_monitor;
    ShortcutRecorderCoordinator& m_coordinator;
    QVBoxLayout* m_entriesLayout;
    QList<QPointer<ShortcutRecorderBox>> m_entries;
    QPointer<ShortcutRecorderBox> m_draft;
    QVBoxLayout* m_draftLayout;
    QAbstractButton* m_add;
};
