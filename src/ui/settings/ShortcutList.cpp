/*
 * Keeps a column of recorders in step with a list of shortcuts, plus one optional draft recorder
 * below them. The recorders report through callbacks that build a changed copy of `m_list` and
 * pass it to `change`, which stores it, hands it to `m_write` and rebuilds the rows. `setLists`
 * brings in lists from outside and writes nothing back. `m_draft` decides both whether an empty
 * list gets its own empty recorder and whether the add button shows, so it must be current before
 * either is refreshed.
 */
#include "ui/settings/ShortcutList.h"

#include "core/InterfaceLanguage.h"
#include "desktop/ShortcutRecorderBox.h"
#include "ui/kit/Fonts.h"
#include "ui/kit/PageControls.h"

#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

ShortcutList::ShortcutList(QList<Shortcut> list, QList<Shortcut> otherList, QString otherOwnerName,
                           std::function<void(const QList<Shortcut>&)> write, ShortcutMonitor& monitor,
                           ShortcutRecorderCoordinator& coordinator, QWidget* parent)
    : QWidget(parent)
    , m_list(std::move(list))
    , m_other(std::move(otherList))
    , m_otherOwner(std::move(otherOwnerName))
    , m_write(std::move(write))
    , m_monitor(monitor)
    , m_coordinator(coordinator) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_entriesLayout = new QVBoxLayout;
    m_entriesLayout->setSpacing(6);
    m_draftLayout = new QVBoxLayout;
    m_draftLayout->setSpacing(0);
    column->addLayout(m_entriesLayout);
    column->addLayout(m_draftLayout);
    auto* add = new TextButton(InterfaceLanguage::localized(u"+ Add shortcut"_s, u"+ 添加快捷键"_s), this);
    add->setFont(Fonts::system(12));
    add->setContentsMargins(4, 2, 4, 2);
    add->setObjectName(u"shortcut-add"_s);
    add->setCursor(Qt::PointingHandCursor);
    connect(add, &QAbstractButton::clicked, this, &ShortcutList::openDraft);
    column->addWidget(add, 0, Qt::AlignRight);
    // Set before the first rebuild, which ends in `refreshAdd` and uses this pointer.
    m_add = add;
    rebuildEntries();
}

std::optional<QString> ShortcutList::conflictMessage(const Shortcut& shortcut, const QList<Shortcut>& list,
                                                     std::optional<qsizetype> exclude,
                                                     const QList<Shortcut>& otherList,
                                                     const QString& otherOwnerName) {
    const auto duplicate = Shortcut::findDuplicate(shortcut.keys, list, exclude, otherList);
    if (!duplicate) {
        return std::nullopt;
    }
    if (*duplicate == ShortcutDuplicate::otherList) {
        return InterfaceLanguage::localized(u"Already used by %1"_s, u"已被「%1」使用"_s).arg(otherOwnerName);
    }
    return InterfaceLanguage::localized(u"Already in this list"_s, u"已存在相同快捷键"_s);
}

std::optional<QString> ShortcutList::conflict(const Shortcut& shortcut,
                                              std::optional<qsizetype> exclude) const {
    return conflictMessage(shortcut, m_list, exclude, m_other, m_otherOwner);
}

void ShortcutList::setLists(const QList<Shortcut>& list, const QList<Shortcut>& otherList) {
    // The validators read `m_other` when a chord is recorded, so a change there needs no new rows.
    // Only a different own list rebuilds them; otherwise a recorder in use is left alone.
    m_other = otherList;
    if (list != m_list) {
        m_list = list;
        rebuildEntries();
    }
}

QList<ShortcutRecorderBox*> ShortcutList::entryBoxes() const {
    QList<ShortcutRecorderBox*> boxes;
    for (const auto& box : m_entries) {
        if (box) {
            boxes.append(box);
        }
    }
    return boxes;
}

void ShortcutList::change(QList<Shortcut> list) {
    // Stored before it is reported: if the callback leads back into `setLists` with the same list,
    // that finds nothing changed and adds no second rebuild.
    m_list = std::move(list);
    if (m_write) {
        m_write(m_list);
    }
    rebuildEntries();
}

void ShortcutList::rebuildEntries() {
    // A recorder may be reporting from inside its own callback: the old ones go once it has returned.
    for (const auto& box : std::as_const(m_entries)) {
        if (box) {
            // Taken out of the layout and hidden now, so old and new rows are not seen together
            // until the deferred deletion runs.
            m_entriesLayout->removeWidget(box);
            box->hide();
            box->deleteLater();
        }
    }
    m_entries.clear();
    // Removing the only entry leaves an empty recorder in its place, hence "clear" for a single
    // one.
    const QString removeHelp = m_list.size() > 1
                                   ? InterfaceLanguage::localized(u"Remove shortcut"_s, u"删除快捷键"_s)
                                   : InterfaceLanguage::localized(u"Clear shortcut"_s, u"清空快捷键"_s);
    auto addBox = [this](ShortcutRecorderBox::Options options) {
        auto* box = new ShortcutRecorderBox(std::move(options), m_monitor, m_coordinator, this);
        m_entriesLayout->addWidget(box, 0, Qt::AlignRight);
        m_entries.append(box);
    };
    // An open draft already offers a place to record, so the empty recorder is made only when
    // there is neither an entry nor a draft.
    if (!m_list.isEmpty() || m_draft) {
        for (qsizetype index = 0; index < m_list.size(); ++index) {
            ShortcutRecorderBox::Options options;
            options.shortcut = m_list[index];
            options.removeHelpText = removeHelp;
            // Skips the row's own position, so recording the same chord over itself is not refused
            // as a duplicate.
            options.validate = [this, index](const Shortcut& shortcut) {
                return conflict(shortcut, index);
            };
            options.onSave = [this, index](const Shortcut& shortcut) {
                // The index is the row's position when it was built; the list may have become
                // shorter since.
                if (index < m_list.size()) {
                    QList<Shortcut> list = m_list;
                    list[index] = shortcut;
                    change(std::move(list));
                }
            };
            options.onClearOrRemove = [this, index] {
                if (index < m_list.size()) {
                    QList<Shortcut> list = m_list;
                    list.removeAt(index);
                    change(std::move(list));
                }
            };
            addBox(std::move(options));
        }
    } else {
        ShortcutRecorderBox::Options options;
        options.validate = [this](const Shortcut& shortcut) {
            return conflict(shortcut, std::nullopt);
        };
        options.onSave = [this](const Shortcut& shortcut) {
            change({shortcut});
        };
        addBox(std::move(options));
    }
    refreshAdd();
}

void ShortcutList::refreshAdd() {
    // With two entries the button shows; opening a draft hides it, and saving that draft makes
    // three entries, so it stays hidden.
    m_add->setVisible(!m_draft && (m_list.size() == 1 || m_list.size() == 2));
}

void ShortcutList::openDraft() {
    if (m_draft) {
        return;
    }
    ShortcutRecorderBox::Options options;
    options.autoStartRecording = true;
    options.validate = [this](const Shortcut& shortcut) {
        return conflict(shortcut, std::nullopt);
    };
    options.onSave = [this](const Shortcut& shortcut) {
        QList<Shortcut> list = m_list;
        list.append(shortcut);
        // The draft goes first: `change` refreshes the add button, which stays hidden as long as
        // `m_draft` is set.
        closeDraft();
        change(std::move(list));
    };
    options.onCancel = [this] {
        closeDraft();
        // The list may have emptied while the draft was open (which then stood in for its empty recorder):
        // without the draft it needs that recorder back, or nothing would be left to record with.
        if (m_list.isEmpty()) {
            rebuildEntries();
        } else {
            refreshAdd();
        }
    };
    m_draft = new ShortcutRecorderBox(std::move(options), m_monitor, m_coordinator, this);
    m_draftLayout->addWidget(m_draft, 0, Qt::AlignRight);
    refreshAdd();
    m_draft->show();
}

void ShortcutList::closeDraft() {
    if (ShortcutRecorderBox* draft = m_draft) {
        // Cleared before the widget goes, so the refreshes that follow see no draft. The widget
        // itself is deleted later because its own save and cancel callbacks lead here.
        m_draft = nullptr;
        m_draftLayout->removeWidget(draft);
        draft->hide();
        draft->deleteLater();
    }
}
