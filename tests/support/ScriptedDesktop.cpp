/*
 * Simulates a desktop in memory. Elements answer reads from plain fields the test sets, and writes
 * change their text and are logged. A posted paste chord goes from the key handler to the
 * frontmost application, then to its focused live field, which receives the clipboard's or primary
 * selection's text through the same insertion as a selected-text write. Applications must be added
 * before their windows, and windows before fields, since each step takes the element made by the
 * one before. Change counts tie each fetch to the contents that were current when it happened.
 */
#include "support/ScriptedDesktop.h"

#include "base/Clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Handle that removes its observer from the map when destroyed. It holds the map weakly, so it may
// outlive the desktop. It implements both observation interfaces so that one template serves the
// focus and the activation map.
template <typename Map>
class Unregister final : public AccessibilityObservation, public WorkspaceObservation {
public:
    Unregister(std::weak_ptr<Map> map, int id)
        : m_map(std::move(map))
        , m_id(id) {}
    ~Unregister() override {
        if (auto map = m_map.lock()) {
            map->erase(m_id);
        }
    }

private:
    std::weak_ptr<Map> m_map;
    int m_id;
};

// Copies the pointers into a list of the base type; the elements themselves stay shared with the
// caller's list.
std::vector<std::shared_ptr<AccessibleElement>>
asElements(const std::vector<std::shared_ptr<ScriptedElement>>& list) {
    return {list.begin(), list.end()};
}

// Text is stored and looked up under exactly this type, so an item offering only another type
// reads back as empty text.
const QString plainText = QStringLiteral("text/plain;charset=utf-8");

} // namespace

// ScriptedElement

void ScriptedElement::insert(const QString& inserted) {
    // Applications and windows have their text and selection reset, so inserting into them does
    // nothing and logs nothing.
    if (!text || !selection) {
        return;
    }
    // The caret follows the text that landed, not the text asked for. With "abcd", selection {1,
    // 2} and "X" inserted, the text becomes "aXd" and the caret {2, 0}.
    const QString landed = reformat ? reformat(inserted) : inserted;
    text->replace(selection->location, selection->length, landed);
    selection = TextRange{selection->location + landed.size(), 0};
    // Logs the text as the caller passed it, before any reformatting, so compare with the text
    // itself to see what the application made of it.
    writes.append(inserted);
    if (selectionAfterWrite) {
        selection = *selectionAfterWrite;
    }
}

std::optional<AccessibleRole> ScriptedElement::role() {
    // Counted before the alive check, so reads of a dead element count too. Subrole, title, frame
    // and the other plain properties are not counted.
    ++reads;
    return alive ? std::optional(roleValue) : std::nullopt;
}

std::optional<AccessibleSubrole> ScriptedElement::subrole() {
    return alive ? std::optional(subroleValue) : std::nullopt;
}

std::optional<bool> ScriptedElement::isEnabled() {
    // The field is itself optional, so a live element can also be scripted to give no answer here.
    return alive ? enabled : std::nullopt;
}

std::optional<bool> ScriptedElement::isProtectedContent() {
    return alive ? protectedContent : std::nullopt;
}

std::optional<QString> ScriptedElement::title() {
    return alive ? std::optional(titleText) : std::nullopt;
}

std::optional<qint64> ScriptedElement::processId() {
    return alive ? std::optional(pid) : std::nullopt;
}

std::optional<QRectF> ScriptedElement::frame() {
    return alive ? frameRect : std::nullopt;
}

std::optional<QString> ScriptedElement::value() {
    ++reads;
    return alive ? text : std::nullopt;
}

std::optional<TextRange> ScriptedElement::selectedRange() {
    ++reads;
    return alive ? selection : std::nullopt;
}

std::optional<qint64> ScriptedElement::numberOfCharacters() {
    ++reads;
    if (!alive || !answersRanges || !text) {
        return std::nullopt;
    }
    // A scripted count changes only this answer; range checks elsewhere still use the real text
    // length.
    return characterCount ? *characterCount : text->size();
}

std::optional<QString> ScriptedElement::stringForRange(TextRange range) {
    ++reads;
    // An out-of-range request fails instead of being shortened: with five characters, {3, 2} is
    // answered and {3, 3} is not.
    if (!alive || !answersRanges || !text || range.location < 0 || range.length < 0 ||
        range.location + range.length > text->size()) {
        return std::nullopt;
    }
    return text->mid(range.location, range.length);
}

bool ScriptedElement::isSettable(Attribute attribute) {
    if (!alive) {
        return false;
    }
    switch (attribute) {
    case Attribute::value:
        return valueSettable;
    case Attribute::selectedText:
        return selectedTextSettable;
    case Attribute::selectedRange:
        return selectedRangeSettable;
    }
    return false;
}

bool ScriptedElement::setSelectedRange(TextRange range) {
    // Moving the selection is not a text write: it ignores the write rejection switch, skips the
    // write hook and is not logged.
    if (!alive || !selectedRangeSettable || !text || range.location < 0 || range.length < 0 ||
        range.location + range.length > text->size()) {
        return false;
    }
    selection = range;
    return true;
}

bool ScriptedElement::setSelectedText(const QString& inserted) {
    // The hook runs before the checks, so a test can kill the element or make it reject writes in
    // the middle of a write, which then fails.
    if (duringWrite) {
        duringWrite();
    }
    if (!alive || rejectsWrites || !selectedTextSettable) {
        return false;
    }
    insert(inserted);
    return true;
}

bool ScriptedElement::setValue(const QString& replaced) {
    if (duringWrite) {
        duringWrite();
    }
    if (!alive || rejectsWrites || !valueSettable || !text) {
        return false;
    }
    // An application that rewrites typed text rewrites a whole new value too.
    text = reformat ? reformat(replaced) : replaced;
    // As with insertion, the log keeps the value before reformatting.
    writes.append(replaced);
    // Like most fields, a new value puts the caret at the end.
    selection = selectionAfterWrite ? *selectionAfterWrite : TextRange{text->size(), 0};
    return true;
}

std::shared_ptr<AccessibleElement> ScriptedElement::window() {
    // The link is weak, so this is also null once the window has been destroyed.
    return alive ? windowElement.lock() : nullptr;
}

std::optional<std::vector<std::shared_ptr<AccessibleElement>>> ScriptedElement::children() {
    if (!alive) {
        return std::nullopt;
    }
    return asElements(childElements);
}

std::optional<std::vector<std::shared_ptr<AccessibleElement>>> ScriptedElement::visibleRows() {
    if (!alive || !offersVisibleRows) {
        return std::nullopt;
    }
    return asElements(childElements);
}

std::shared_ptr<AccessibleElement> ScriptedElement::focusedElement() {
    return alive ? focused.lock() : nullptr;
}

std::shared_ptr<AccessibleElement> ScriptedElement::focusedWindow() {
    return alive ? focusedWin.lock() : nullptr;
}

std::shared_ptr<AccessibleElement> ScriptedElement::mainWindow() {
    return alive ? mainWin.lock() : nullptr;
}

// ScriptedDesktop

ScriptedDesktop::ScriptedDesktop()
    : m_focusObservers(std::make_shared<std::map<int, std::pair<qint64, std::function<void()>>>>())
    , m_activationObservers(std::make_shared<std::map<int, std::function<void(qint64)>>>()) {
    // Key events are not installed here, unlike the other three roles.
    Accessibility::setCurrent(this);
    Workspace::setCurrent(this);
    Pasteboard::setCurrent(this);
    Pasteboard::setPrimarySelection(&primary);
}

// Clears the current instances instead of restoring earlier ones, so desktops must not be nested:
// an outer one would no longer be current.
ScriptedDesktop::~ScriptedDesktop() {
    Accessibility::setCurrent(nullptr);
    Workspace::setCurrent(nullptr);
    Pasteboard::setCurrent(nullptr);
    Pasteboard::setPrimarySelection(nullptr);
}

std::shared_ptr<ScriptedElement> ScriptedDesktop::addApplication(qint64 pid, const QString& name,
                                                                 const QString& identifier) {
    auto app = std::make_shared<ScriptedElement>(pid);
    app->roleValue = AccessibleRole::application;
    // A new element starts as an empty text field; without text and selection it no longer accepts
    // insertions.
    app->text.reset();
    app->selection.reset();
    m_apps[pid] = app;
    m_names[pid] = name;
    m_identifiers[pid] = identifier;
    // The first application added becomes frontmost without notifying observers; later ones need
    // activating.
    if (!m_frontmost) {
        m_frontmost = pid;
    }
    return app;
}

std::shared_ptr<ScriptedElement> ScriptedDesktop::addWindow(const std::shared_ptr<ScriptedElement>& app,
                                                            const QString& title) {
    auto window = std::make_shared<ScriptedElement>(app->pid);
    window->roleValue = AccessibleRole::window;
    window->titleText = title;
    window->text.reset();
    window->selection.reset();
    // A window reports itself as its own window. The weak pointer keeps this from being an
    // ownership cycle.
    window->windowElement = window;
    app->childElements.push_back(window);
    // Only the first window becomes focused and main; adding more leaves both as they are.
    if (!app->focusedWin.lock()) {
        app->focusedWin = window;
        app->mainWin = window;
    }
    return window;
}

std::shared_ptr<ScriptedElement> ScriptedDesktop::addField(const std::shared_ptr<ScriptedElement>& window,
                                                           const QString& text, TextRange selection) {
    auto field = std::make_shared<ScriptedElement>(window->pid);
    field->text = text;
    field->selection = selection;
    field->windowElement = window;
    window->childElements.push_back(field);
    // Each added field takes the focus from the one before, without telling focus observers.
    if (auto app = m_apps.find(window->pid); app != m_apps.end()) {
        app->second->focused = field;
    }
    return field;
}

void ScriptedDesktop::activate(qint64 pid) {
    m_frontmost = pid;
    // Iterates over a copy because a callback may add or drop observations. One dropped during the
    // round can still be called in that round.
    const auto observers = *m_activationObservers;
    for (const auto& [id, observer] : observers) {
        observer(pid);
    }
}

void ScriptedDesktop::focus(const std::shared_ptr<ScriptedElement>& element) {
    if (auto app = m_apps.find(element->pid); app != m_apps.end()) {
        app->second->focused = element;
    }
    const auto observers = *m_focusObservers;
    for (const auto& [id, observer] : observers) {
        // Observers of other processes are not told, and the frontmost application does not
        // change.
        if (observer.first == element->pid) {
            observer.second();
        }
    }
}

std::shared_ptr<AccessibleElement> ScriptedDesktop::application(qint64 pid) {
    const auto found = m_apps.find(pid);
    return found == m_apps.end() ? nullptr : found->second;
}

std::unique_ptr<AccessibilityObservation> ScriptedDesktop::observeFocus(qint64 pid,
                                                                        std::function<void()> changed) {
    // Lets a test play a desktop where focus cannot be observed; the caller gets a null handle.
    if (!observersAvailable) {
        return nullptr;
    }
    // Both observer maps draw ids from this one counter.
    const int id = m_nextObserver++;
    (*m_focusObservers)[id] = {pid, std::move(changed)};
    using Map = std::map<int, std::pair<qint64, std::function<void()>>>;
    return std::make_unique<Unregister<Map>>(m_focusObservers, id);
}

std::optional<RunningApplication> ScriptedDesktop::frontmostApplication() {
    if (!m_frontmost) {
        return std::nullopt;
    }
    const auto window = windows.find(*m_frontmost);
    // A frontmost pid that was never added still yields an application, with an empty name and
    // identifier.
    return RunningApplication{*m_frontmost, m_names[*m_frontmost], m_identifiers[*m_frontmost],
                              !withoutX11Window.contains(*m_frontmost),
                              window == windows.end() ? 0 : window->second};
}

std::unique_ptr<WorkspaceObservation>
ScriptedDesktop::observeActivation(std::function<void(qint64)> activated) {
    const int id = m_nextObserver++;
    (*m_activationObservers)[id] = std::move(activated);
    using Map = std::map<int, std::function<void(qint64)>>;
    return std::make_unique<Unregister<Map>>(m_activationObservers, id);
}

qint64 ScriptedDesktop::clearContents() {
    // A clipboard that cannot be taken stays with its owner.
    if (clipboardRefusesWrites) {
        // The unchanged count is how a caller can tell that the clipboard was not taken.
        return m_changeCount;
    }
    m_items.clear();
    return ++m_changeCount;
}

bool ScriptedDesktop::writeItems(const std::vector<Item>& items) {
    if (clipboardRefusesWrites) {
        return false;
    }
    m_items = items;
    // Clearing and then writing advances the count twice, for instance from 4 to 6.
    ++m_changeCount;
    return true;
}

int ScriptedDesktop::fetchCount(qint64 changeCount) {
    // Counts only pastes made while this change count was current.
    const auto found = m_fetches.find(changeCount);
    return found == m_fetches.end() ? 0 : found->second;
}

void ScriptedDesktop::copyFromOtherApplication(const QString& text) {
    // Replaces all items and ignores the write refusal, which applies only to clearing and writing
    // through the pasteboard interface.
    Item item;
    item.representations = {{plainText, text.toUtf8()}};
    m_items = {item};
    ++m_changeCount;
}

QString ScriptedDesktop::clipboardText() const {
    for (const Item& item : m_items) {
        for (const auto& [type, data] : item.representations) {
            if (type == plainText) {
                return QString::fromUtf8(data);
            }
        }
    }
    return QString();
}

bool ScriptedDesktop::postKey(int virtualKey, bool down, quint64 flags) {
    // Runs before the frontmost application is looked up, so if the hook activates another
    // application, the paste lands there.
    if (beforeKey) {
        beforeKey();
    }
    posted.push_back(PostedKey{virtualKey, down, flags});
    // Shift is left out of this test because whether it is needed depends on the application,
    // decided below.
    const bool pasteChord =
        virtualKey == 9 && down && (flags & controlFlag) && !(flags & (optionFlag | commandFlag));
    const bool xterm = m_frontmost && m_identifiers[*m_frontmost] == QStringLiteral("XTerm");
    if (pasteChord && m_frontmost && !xterm) {
        const bool terminal = m_identifiers[*m_frontmost] == QStringLiteral("org.gnome.Terminal");
        // A terminal reads Ctrl+V as a control character, not as a paste.
        if (terminal == ((flags & shiftFlag) != 0)) {
            // Reached with Shift in GNOME Terminal and without Shift elsewhere; the other two
            // combinations paste nothing.
            pasteIntoFrontmost();
        }
    }
    constexpr int insertKey = 114;
    // The flags must be Shift alone: with Control held as well, nothing is pasted.
    if (xterm && virtualKey == insertKey && down && flags == shiftFlag) {
        pasteIntoFrontmost(true);
    }
    // Reports that the key was posted, whether or not a paste followed.
    return true;
}

void ScriptedDesktop::pasteIntoFrontmost(bool fromPrimary) {
    if (!m_frontmost) {
        return;
    }
    if (auto app = m_apps.find(*m_frontmost); app != m_apps.end()) {
        // With no focused field, or a dead one, nothing is inserted and no fetch is counted.
        if (auto field = app->second->focused.lock(); field && field->alive) {
            if (fromPrimary) {
                field->insert(primary.fetch());
            } else {
                // Counted under the current change count before inserting. The primary selection
                // does its own counting when fetched.
                ++m_fetches[m_changeCount];
                field->insert(clipboardText());
            }
        }
    }
}

// HungSelectionOwner

bool HungSelectionOwner::read(const QDeadlineTimer& deadline) {
    // Noted even when the owner does not hang, so tests can check the time allowed for ordinary
    // reads.
    msLeftAtEachRead.push_back(deadline.remainingTime());
    if (!hangs) {
        return false;
    }
    // Loops in case a sleep ends before the deadline, sleeping at least 1 ms a turn. The deadline
    // must be finite, or this never returns.
    while (!deadline.hasExpired()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
    }
    return true;
}

// ScriptedSelection

qint64 ScriptedSelection::clearContents() {
    // Follows the clipboard's rule: a refused clear keeps the items and the count.
    if (refusesWrites) {
        return m_changeCount;
    }
    m_items.clear();
    return ++m_changeCount;
}

bool ScriptedSelection::writeItems(const std::vector<Item>& items) {
    if (refusesWrites) {
        return false;
    }
    m_items = items;
    ++m_changeCount;
    return true;
}

int ScriptedSelection::fetchCount(qint64 changeCount) {
    const auto found = m_fetches.find(changeCount);
    return found == m_fetches.end() ? 0 : found->second;
}

void ScriptedSelection::copyFromOtherApplication(const QString& text) {
    Item item;
    item.representations = {{plainText, text.toUtf8()}};
    m_items = {item};
    // A new count means that later fetches are tallied separately from those of the previous
    // contents.
    ++m_changeCount;
}

QString ScriptedSelection::text() const {
    for (const Item& item : m_items) {
        for (const auto& [type, data] : item.representations) {
            if (type == plainText) {
                return QString::fromUtf8(data);
            }
        }
    }
    return QString();
}

QString ScriptedSelection::fetch() {
    // Reading the text directly leaves this tally alone; only a fetch adds to it.
    ++m_fetches[m_changeCount];
    return text();
}

quint64 ScriptedDesktop::heldModifiers() {
    // Release happens lazily, when the modifiers are asked for. With release at 500, a call at 499
    // still returns the flags and one at 500 returns 0.
    if (m_releaseAt && Clock::current().uptimeMs() >= *m_releaseAt) {
        m_held = 0;
        m_releaseAt.reset();
    }
    return m_held;
}

void ScriptedDesktop::holdModifiers(quint64 flags, std::optional<qint64> releaseAtUptimeMs) {
    // Replaces any earlier hold together with its release time, so the flags of two calls do not
    // combine.
    m_held = flags;
    m_releaseAt = releaseAtUptimeMs;
}
