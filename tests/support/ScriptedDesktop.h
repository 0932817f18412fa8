#pragma once

#include "platform/Accessibility.h"
#include "platform/KeyEvents.h"
#include "platform/Pasteboard.h"
#include "platform/Workspace.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

// One element of the scripted desktop: an application, a window or a field, set up by the test. A field
// behaves like a plain text field (selection replaced by writes, caret after the text) unless the test
// scripts otherwise, and records what landed in it.
class ScriptedElement final : public AccessibleElement, public std::enable_shared_from_this<ScriptedElement> {
public:
    explicit ScriptedElement(qint64 pid)
        : pid(pid) {}

    // What the element is.
    qint64 pid;
    AccessibleRole roleValue = AccessibleRole::textField;
    AccessibleSubrole subroleValue = AccessibleSubrole::none;
    std::optional<bool> enabled = true;
    std::optional<bool> protectedContent = false;
    QString titleText;
    std::optional<QRectF> frameRect;
    std::weak_ptr<ScriptedElement> windowElement;
    std::vector<std::shared_ptr<ScriptedElement>> childElements;
    bool offersVisibleRows = false;

    // Its text, in UTF-16 units.
    std::optional<QString> text = QString();
    std::optional<TextRange> selection = TextRange{};
    std::optional<qint64> characterCount; // set to disagree with the text; otherwise its length
    bool answersRanges = true;
    bool valueSettable = true;
    bool selectedTextSettable = true;
    bool selectedRangeSettable = true;
    bool rejectsWrites = false;
    // False once the element went away: every read and write fails.
    bool alive = true;

    // Scripted applications: one that rewrites inserted text, one that moves the caret after a write, and a
    // hook that runs inside each write.
    std::function<QString(const QString&)> reformat;
    std::optional<TextRange> selectionAfterWrite;
    std::function<void()> duringWrite;

    // What landed: every text written (selected text, whole value or pasted).
    QStringList writes;

    // Of an application.
    std::weak_ptr<ScriptedElement> focused;
    std::weak_ptr<ScriptedElement> focusedWin;
    std::weak_ptr<ScriptedElement> mainWin;
    std::atomic<int> reads = 0; // accessibility reads, for cost checks; counted on every thread that reads

    // Replaces the selection with `inserted` as the application would (paste and selected-text writes).
    void insert(const QString& inserted);

    bool sameAs(const AccessibleElement& other) const override { return &other == this; }
    void setMessagingTimeout(double) override {}
    std::optional<AccessibleRole> role() override;
    std::optional<AccessibleSubrole> subrole() override;
    std::optional<bool> isEnabled() override;
    std::optional<bool> isProtectedContent() override;
    std::optional<QString> title() override;
    std::optional<qint64> processId() override;
    std::optional<QRectF> frame() override;
    std::optional<QString> value() override;
    std::optional<TextRange> selectedRange() override;
    std::optional<qint64> numberOfCharacters() override;
    std::optional<QString> stringForRange(TextRange range) override;
    bool isSettable(Attribute attribute) override;
    bool setSelectedRange(TextRange range) override;
    bool setSelectedText(const QString& text) override;
    bool setValue(const QString& text) override;
    std::shared_ptr<AccessibleElement> window() override;
    std::optional<std::vector<std::shared_ptr<AccessibleElement>>> children() override;
    std::optional<std::vector<std::shared_ptr<AccessibleElement>>> visibleRows() override;
    std::shared_ptr<AccessibleElement> focusedElement() override;
    std::shared_ptr<AccessibleElement> focusedWindow() override;
    std::shared_ptr<AccessibleElement> mainWindow() override;
};

// An application that owns a selection and has stopped answering: a read of it gets nothing and lasts until
// its deadline. Notes how much time each read had left when it began.
struct HungSelectionOwner {
    bool hangs = false;
    std::vector<qint64> msLeftAtEachRead;
    // True when the read is answered by the hung owner (the caller then gets nothing).
    bool read(const QDeadlineTimer& deadline);
};

// A selection of the scripted desktop: items, a change count, and the fetches of other applications.
class ScriptedSelection final : public Pasteboard {
public:
    qint64 changeCount() override { return m_changeCount; }
    qint64 clearContents() override;
    std::vector<Item> items() override { return m_items; }
    std::vector<Item> itemsWithin(const QDeadlineTimer& deadline) override {
        return owner.read(deadline) ? std::vector<Item>{} : m_items;
    }
    bool writeItems(const std::vector<Item>& items) override;
    int fetchCount(qint64 changeCount) override;
    HungSelectionOwner owner;
    // Another application takes the selection with plain text.
    void copyFromOtherApplication(const QString& text);
    QString text() const;
    // An application fetches the contents.
    QString fetch();
    bool refusesWrites = false;

private:
    std::vector<Item> m_items;
    qint64 m_changeCount = 0;
    std::map<qint64, int> m_fetches;
};

// A desktop a test sets up: applications with windows and fields, which one is frontmost, the clipboard and
// the keyboard. It installs itself as the current Accessibility, Workspace and Pasteboard (and `primary` as
// the primary selection); pass it where key events are wanted. Ctrl+V (Ctrl+Shift+V in GNOME Terminal)
// posted to the frontmost application pastes the clipboard's text into its focused field, Shift+Insert in
// xterm ("XTerm") the primary selection's.
class ScriptedDesktop final : public Accessibility, public Workspace, public Pasteboard, public KeyEvents {
public:
    ScriptedDesktop();
    ~ScriptedDesktop() override;
    ScriptedDesktop(const ScriptedDesktop&) = delete;
    ScriptedDesktop& operator=(const ScriptedDesktop&) = delete;

    std::shared_ptr<ScriptedElement> addApplication(qint64 pid, const QString& name,
                                                    const QString& identifier);
    std::shared_ptr<ScriptedElement> addWindow(const std::shared_ptr<ScriptedElement>& app,
                                               const QString& title);
    // A text field in `window` with `text` and the caret or selection at `selection`, focused in its
    // application.
    std::shared_ptr<ScriptedElement> addField(const std::shared_ptr<ScriptedElement>& window,
                                              const QString& text, TextRange selection);
    // Makes the application frontmost and tells the activation observers.
    void activate(qint64 pid);
    // Moves the focus inside an application and tells its focus observers.
    void focus(const std::shared_ptr<ScriptedElement>& element);
    void setFrontmostWithoutNotice(std::optional<qint64> pid) { m_frontmost = pid; }
    // Applications of a Wayland session that run without XWayland (X11 key events never reach them).
    std::set<qint64> withoutX11Window;
    // The frontmost application pastes the clipboard's (or the primary selection's) text into its focused
    // field, as on its paste chord.
    void pasteIntoFrontmost(bool fromPrimary = false);
    ScriptedSelection primary;
    // The X11 window reported for an application in front (none unless set).
    std::map<qint64, quint64> windows;

    // Accessibility
    std::shared_ptr<AccessibleElement> application(qint64 pid) override;
    std::unique_ptr<AccessibilityObservation> observeFocus(qint64 pid,
                                                           std::function<void()> changed) override;
    bool observersAvailable = true;

    // Workspace
    std::optional<RunningApplication> frontmostApplication() override;
    std::unique_ptr<WorkspaceObservation> observeActivation(std::function<void(qint64)> activated) override;

    // Pasteboard
    qint64 changeCount() override { return m_changeCount; }
    qint64 clearContents() override;
    std::vector<Item> items() override { return m_items; }
    std::vector<Item> itemsWithin(const QDeadlineTimer& deadline) override {
        return clipboardOwner.read(deadline) ? std::vector<Item>{} : m_items;
    }
    bool writeItems(const std::vector<Item>& items) override;
    int fetchCount(qint64 changeCount) override;
    HungSelectionOwner clipboardOwner;
    // Another application writes plain text to the clipboard.
    void copyFromOtherApplication(const QString& text);
    QString clipboardText() const;
    bool clipboardRefusesWrites = false;

    // KeyEvents
    struct PostedKey {
        int key;
        bool down;
        quint64 flags;
    };
    bool postKey(int virtualKey, bool down, quint64 flags) override;
    bool typeCharacter(char32_t) override { return false; }
    quint64 heldModifiers() override;
    // Modifiers held until the current clock's uptime reaches `releaseAtUptimeMs` (forever when empty).
    void holdModifiers(quint64 flags, std::optional<qint64> releaseAtUptimeMs = std::nullopt);
    std::vector<PostedKey> posted;
    // Runs when a key is posted, before the paste lands (a test's chance to change the desktop at that
    // moment).
    std::function<void()> beforeKey;

private:
    friend class ScriptedElement;
    struct Observer;
    std::map<qint64, std::shared_ptr<ScriptedElement>> m_apps;
    std::map<qint64, QString> m_names;
    std::map<qint64, QString> m_identifiers;
    std::optional<qint64> m_frontmost;
    std::shared_ptr<std::map<int, std::pair<qint64, std::function<void()>>>> m_focusObservers;
    std::shared_ptr<std::map<int, std::function<void(qint64)>>> m_activationObservers;
    int m_nextObserver = 1;
    std::vector<Item> m_items;
    qint64 m_changeCount = 0;
    std::map<qint64, int> m_fetches;
    quint64 m_held = 0;
    std::optional<qint64> m_releaseAt;
};
