#pragma once

#include "learning/DictionaryStore.h"
#include "ui/kit/WindowSheet.h"

#include <QAbstractButton>
#include <QPointer>

class QLineEdit;
class QMenu;
class QPlainTextEdit;

// One word of the dictionary page: a rounded card, 44 high, with the sparkle (found automatically) or the
// pencil (the user's own), the text on one line cut with an ellipsis, and a check mark while picked. A click
// anywhere on it picks or unpicks; its context menu edits the word in a small popover or deletes it. The card
// hands picking and deleting back through its signals and saves edits through the store itself.
class WordCard : public QAbstractButton {
    Q_OBJECT

public:
    static constexpr int cardHeight = 44;

    explicit WordCard(DictionaryStore* store, QWidget* parent = nullptr);
    ~WordCard() override;

    // Shows `word`; a card given another word closes its editor first.
    void setWord(const DictionaryStore::Word& word, bool selected);
    const DictionaryStore::Word& word() const { return m_word; }
    bool isSelected() const { return m_selected; }

    // The editor: opened with the word's current text; Save (or Return) hands the draft to the store.
    void startEditing();
    void save();
    bool isEditing() const;
    QString draft() const { return m_draft; }
    QWidget* editor() const { return m_popover; }
    QLineEdit* editorField() const { return m_field; }
    QAbstractButton* saveButton() const { return m_save; }

    // The context menu's items, in order: Edit, Delete (the caller owns the menu).
    QMenu* makeMenu();

    QSize sizeHint() const override;

Q_SIGNALS:
    void toggleSelect();
    void deleteRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void closeEditor();

    QPointer<DictionaryStore> m_store;
    DictionaryStore::Word m_word;
    bool m_selected = false;
    QString m_draft;
    QWidget* m_popover = nullptr;
    QLineEdit* m_field = nullptr;
    QAbstractButton* m_save = nullptr;
};

// The sheet for new words, one per line, over the main window: Add hands the whole text to the store (which
// skips blank, too long and duplicate lines) and closes; Cancel (or Esc) closes without adding. Add is
// offered once the text holds more than white space. Return in the text starts a new line; Ctrl+Return adds.
class MacNewWordSheet : public WindowSheet {
    Q_OBJECT

public:
    explicit MacNewWordSheet(DictionaryStore* store, QWidget* host = nullptr);

    QPlainTextEdit* editor() const { return m_editor; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    QAbstractButton* addButton() const { return m_add; }
    bool canAdd() const;
    void add();

    // Shows the sheet with the focus in its text.
    void open();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<DictionaryStore> m_store;
    QPlainTextEdit* m_editor;
    QAbstractButton* m_cancel;
    QAbstractButton* m_add;
};
