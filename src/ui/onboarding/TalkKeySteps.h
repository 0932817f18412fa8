#pragma once

#include <QWidget>

class QAbstractButton;
class QLabel;
class QPlainTextEdit;
class QHBoxLayout;
class ShortcutField;
class ShortcutMonitor;
class ShortcutRecorderBox;
class ShortcutRecorderCoordinator;
class YellowButton;

// The talk-key page: the first dictation shortcut as key caps, a press of it confirmed on screen (the page
// takes the press from the round while it is shown), a way to change it, and "Next" once pressed or after
// eight seconds.
class ShortcutStep : public QWidget {
    Q_OBJECT

public:
    static constexpr int waitMs = 8000;

    explicit ShortcutStep(QWidget* parent = nullptr);
    // For tests: the recorders listen to a monitor and coordinator of their own.
    ShortcutStep(ShortcutMonitor& monitor, ShortcutRecorderCoordinator& coordinator,
                 QWidget* parent = nullptr);
    ~ShortcutStep() override;

    bool pressed() const { return m_pressed; }
    bool changing() const { return m_changing; }
    bool waited() const { return m_waited; }
    YellowButton* nextButton() const { return m_next; }
    QAbstractButton* changeButton() const { return m_change; }
    QLabel* statusLabel() const { return m_status; }
    // How to bind the toggle command, and the command; shown only where the talk key needs it.
    QLabel* commandHelp() const { return m_commandHelp; }
    QLabel* commandLabel() const { return m_command; }
    QStringList keyCaps() const;
    ShortcutField* field() const { return m_field; }
    ShortcutRecorderBox* recorder() const { return m_recorder; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void rebuildKeys();
    void releaseShortcut();

    ShortcutMonitor& m_monitor;
    ShortcutRecorderCoordinator& m_coordinator;
    bool m_pressed = false;
    bool m_changing = false;
    bool m_waited = false;
    QWidget* m_keys;
    QHBoxLayout* m_keysLayout;
    QLabel* m_noKey;
    QLabel* m_status;
    QLabel* m_commandHelp;
    QLabel* m_command;
    QAbstractButton* m_change;
    YellowButton* m_next;
    ShortcutField* m_field = nullptr;
    ShortcutRecorderBox* m_recorder = nullptr;
};

// The practice page: the talk key named in the instruction and an editor holding the focus, where the first
// real dictation lands; any text in it offers "Start Using Velmora".
class TrialStep : public QWidget {
    Q_OBJECT

public:
    explicit TrialStep(QWidget* parent = nullptr);

    // The talk key's names joined with " + "; the Fn key's place (Right Ctrl) when none is set.
    static QString keyLabel();
    // The instruction: how to try the talk key, or that no talk key is set.
    static QString instructionText();

    QPlainTextEdit* editor() const { return m_editor; }
    QAbstractButton* skipButton() const { return m_skip; }
    QLabel* doneLabel() const { return m_done; }
    YellowButton* startButton() const { return m_start; }
    QLabel* instruction() const { return m_instruction; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    QLabel* m_instruction;
    QPlainTextEdit* m_editor;
    QAbstractButton* m_skip;
    QLabel* m_done;
    YellowButton* m_start;
};
