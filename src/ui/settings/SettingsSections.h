#pragma once

#include "core/CommandRule.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

class AppState;
class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class Seg;
class ShortcutList;
class ShortcutMonitor;
class Switch;
struct SettingsContext;

// The sections of the settings page whose controls are bound straight to AppState: every change is stored
// and applied by the setter at once; nothing waits for a Save. Main thread only.

// Speech: the two shortcut lists, the spoken language and the translation target.
class TalkSection : public QWidget {
    Q_OBJECT

public:
    TalkSection(const SettingsContext& context, QWidget* parent = nullptr);

    ShortcutList* dictateList() const { return m_dictate; }
    ShortcutList* translateList() const { return m_translate; }
    QComboBox* spokenLanguage() const { return m_spoken; }
    QComboBox* translateInto() const { return m_target; }
    // In a Wayland session: what starts a round in every app (the portal's shortcuts, or the command to
    // bind), and the desktop's own dialog to change the portal's keys. Hidden in an X11 session.
    QWidget* anywhereRow() const { return m_anywhereRow; }
    QLabel* anywhereText() const { return m_anywhereText; }
    QAbstractButton* anywhereChange() const { return m_anywhereChange; }

    // The offered translation targets: English names, stored as such.
    static const QStringList& translationTargets();

private:
    void followLists();
    void showSpoken();
    void showAnywhere();

    AppState& m_state;
    ShortcutMonitor& m_monitor;
    QWidget* m_anywhereRow;
    QLabel* m_anywhereText;
    QAbstractButton* m_anywhereChange;
    ShortcutList* m_dictate;
    ShortcutList* m_translate;
    QComboBox* m_spoken;
    QComboBox* m_target;
};

// General: the interface language, the appearance, launch at login and the windows-forward switch (the
// "showInDock" setting, which on Linux only brings the open windows forward).
class GeneralSection : public QWidget {
    Q_OBJECT

public:
    GeneralSection(AppState& state, QWidget* parent = nullptr);

    QComboBox* language() const { return m_language; }
    Seg* appearance() const { return m_appearance; }
    Switch* launchAtLogin() const { return m_login; }
    Switch* showInDock() const { return m_dock; }

private:
    AppState& m_state;
    QComboBox* m_language;
    Seg* m_appearance;
    Switch* m_login;
    Switch* m_dock;
};

// One voice command being edited: what to say (phrases split at 、 , ， ; ；), the text to type, Return, and
// delete. The phrases are parsed only when the user edits the field or presses Return in it, so a stored
// list is never rewritten merely by being shown.
class CommandRow : public QWidget {
    Q_OBJECT

public:
    CommandRow(CommandRule rule, std::function<void(const CommandRule&)> write,
               std::function<void()> onDelete, QWidget* parent = nullptr);

    // The phrases of a field's text: split, trimmed of spaces and tabs, empty pieces dropped, order and
    // duplicates kept.
    static QStringList parsePhrases(const QString& text);
    // The line under the row.
    static QString summaryText(const CommandRule& rule);

    const CommandRule& rule() const { return m_rule; }
    QLineEdit* phraseField() const { return m_phrases; }
    QLineEdit* textField() const { return m_text; }
    QCheckBox* enterBox() const { return m_enter; }
    QAbstractButton* deleteButton() const { return m_delete; }
    QLabel* summary() const { return m_summary; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void commitPhrases();
    void changed();

    CommandRule m_rule;
    std::function<void(const CommandRule&)> m_write;
    QLineEdit* m_phrases;
    QLineEdit* m_text;
    QCheckBox* m_enter;
    QAbstractButton* m_delete;
    QLabel* m_summary;
};

// Voice commands: the terminals switch, one row per rule, the built-in number command, add and restore.
class CommandsSection : public QWidget {
    Q_OBJECT

public:
    CommandsSection(AppState& state, QWidget* parent = nullptr);

    // The most rules the section shows; a longer stored list is kept whole, its further rules unshown.
    static constexpr int maxRules = 200;

    QList<CommandRow*> rows() const;
    Switch* terminals() const { return m_terminals; }
    QAbstractButton* addButton() const { return m_add; }
    QAbstractButton* restoreButton() const { return m_restore; }

private:
    void rebuild();
    void remove(const QUuid& id);

    AppState& m_state;
    Switch* m_terminals;
    QVBoxLayout* m_rows;
    QAbstractButton* m_add;
    QAbstractButton* m_restore;
};
