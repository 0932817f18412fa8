/*
 * Reads and edits the interfaces of other applications over the AT-SPI accessibility bus. An
 * element is just a bus name and an object path; its methods turn questions into bus calls with a
 * timeout, and a call that fails shows as an empty, null or false result. Callers start from the
 * application's root element and reach windows, children and the focused element from there. Text
 * ranges are in UTF-16 units for callers, so they are converted on the way in and out for toolkits
 * that count code points.
 */
#include "platform/linux/AtspiAccessibility.h"

#include <atspi/atspi-constants.h>

#include "base/ThreadCheck.h"
#include "platform/linux/AtspiBus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QStringList>
#include <algorithm>

namespace {

const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString textInterface = QStringLiteral("org.a11y.atspi.Text");
const QString editableInterface = QStringLiteral("org.a11y.atspi.EditableText");
const QString componentInterface = QStringLiteral("org.a11y.atspi.Component");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString nullPath = QStringLiteral("/org/a11y/atspi/null");

// Limits one bus call, not a whole operation: a walk through the tree makes many calls and can
// take many times as long.
constexpr int defaultTimeoutMs = 800;
// A container with more children than this is not asked for its whole list; see childReferences.
constexpr int maxChildren = 2500;
constexpr int maxFocusWalk = 2000;
constexpr int maxDepth = 40;
constexpr qint64 maxTextUnits = 4'000'000; // a larger text is not read at all

using Ref = std::pair<QString, QString>; // bus name and object path

// Unpacks a bus name and path pair. The null path is how AT-SPI says there is no such object, so
// it reads as nothing, like an empty name or path.
std::optional<Ref> readReference(const QVariant& variant) {
    if (!variant.canConvert<QDBusArgument>()) {
        return std::nullopt;
    }
    const QDBusArgument argument = variant.value<QDBusArgument>();
    QString service;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> service >> path;
    argument.endStructure();
    if (service.isEmpty() || path.path().isEmpty() || path.path() == nullPath) {
        return std::nullopt;
    }
    return Ref{service, path.path()};
}

std::vector<Ref> readReferences(const QVariant& variant, int limit) {
    std::vector<Ref> references;
    if (!variant.canConvert<QDBusArgument>()) {
        return references;
    }
    const QDBusArgument argument = variant.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString service;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> service >> path;
        argument.endStructure();
        // Entries beyond the limit are still read and then dropped, so that the argument stands at
        // the end of the array when endArray is called.
        if (static_cast<int>(references.size()) < limit && !service.isEmpty() && path.path() != nullPath) {
            references.emplace_back(service, path.path());
        }
    }
    argument.endArray();
    return references;
}

// UTF-16 offset of code point `points` in `text`, clamped to its end.
qint64 unitsFromPoints(const QString& text, qint64 points) {
    // For a letter, an emoji and a letter (4 units), 2 points give 3 units, and 9 points stop at
    // 4. A surrogate without its partner counts as one point.
    qint64 units = 0;
    for (qint64 i = 0; i < points && units < text.size(); ++i) {
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size() &&
                  text.at(units + 1).isLowSurrogate())
                     ? 2
                     : 1;
    }
    return units;
}

// The inverse of unitsFromPoints: in a letter, an emoji and a letter, 3 units give 2 points. Units
// beyond the end are clamped to the text's size.
qint64 pointsFromUnits(const QString& text, qint64 units) {
    return QStringView(text).left(std::min<qint64>(units, text.size())).toUcs4().size();
}

// The object behind the address belongs to another process and can change or vanish between two
// calls, so states and text are asked for afresh; the role, interfaces, toolkit name and window
// are kept once known.
class AtspiElement final : public AccessibleElement, public std::enable_shared_from_this<AtspiElement> {
public:
    AtspiElement(QString service, QString path, int timeoutMs = defaultTimeoutMs)
        : m_service(std::move(service))
        , m_path(std::move(path))
        , m_timeoutMs(timeoutMs) {}

    // Each lookup makes a new wrapper, so two pointers can differ for one object; the address
    // decides.
    bool sameAs(const AccessibleElement& other) const override {
        const auto* element = dynamic_cast<const AtspiElement*>(&other);
        return element && element->m_service == m_service && element->m_path == m_path;
    }

    // At least 1 ms: 0.25 s gives 250, while 0.0004 s would truncate to 0. Elements made from this
    // one later take the new value; those already made keep their own.
    void setMessagingTimeout(double seconds) override {
        m_timeoutMs = std::max(1, static_cast<int>(seconds * 1000.0));
    }

    std::optional<AccessibleRole> role() override {
        const std::optional<quint32> raw = atspiRole();
        if (!raw) {
            return std::nullopt;
        }
        switch (*raw) {
        case ATSPI_ROLE_APPLICATION:
            return AccessibleRole::application;
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG:
            return AccessibleRole::window;
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PASSWORD_TEXT:
            return AccessibleRole::textField;
        case ATSPI_ROLE_TEXT:
            // This role covers both kinds of field, so it costs a second call for the state. If
            // that cannot be read, the element counts as a single-line field.
            return hasState(ATSPI_STATE_MULTI_LINE) == true ? AccessibleRole::textArea
                                                            : AccessibleRole::textField;
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_DOCUMENT_TEXT:
            return AccessibleRole::textArea;
        case ATSPI_ROLE_COMBO_BOX:
            return AccessibleRole::comboBox;
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC:
        case ATSPI_ROLE_HEADING:
        case ATSPI_ROLE_CAPTION:
            return AccessibleRole::staticText;
        case ATSPI_ROLE_LIST:
        case ATSPI_ROLE_LIST_BOX:
            return AccessibleRole::list;
        case ATSPI_ROLE_TABLE:
            return AccessibleRole::table;
        case ATSPI_ROLE_TREE:
        case ATSPI_ROLE_TREE_TABLE:
            return AccessibleRole::outline;
        default:
            return AccessibleRole::other;
        }
    }

    std::optional<AccessibleSubrole> subrole() override {
        const std::optional<quint32> raw = atspiRole();
        // Empty means the role could not be read, which callers can tell from none, an element
        // known not to be a password field.
        if (!raw) {
            return std::nullopt;
        }
        if (*raw == ATSPI_ROLE_PASSWORD_TEXT) {
            return AccessibleSubrole::secureTextField;
        }
        return AccessibleSubrole::none;
    }

    std::optional<bool> isEnabled() override {
        const std::optional<quint64> states = stateBits();
        if (!states) {
            return std::nullopt;
        }
        // Either state is enough: an element that reports only SENSITIVE counts as enabled too.
        return (*states & (quint64(1) << ATSPI_STATE_ENABLED)) != 0 ||
               (*states & (quint64(1) << ATSPI_STATE_SENSITIVE)) != 0;
    }

    std::optional<bool> isProtectedContent() override {
        const std::optional<quint32> raw = atspiRole();
        if (!raw) {
            return std::nullopt;
        }
        return *raw == ATSPI_ROLE_PASSWORD_TEXT;
    }

    std::optional<QString> title() override {
        const auto name =
            AtspiBus::property(m_service, m_path, accessibleInterface, QStringLiteral("Name"), m_timeoutMs);
        return name ? std::optional<QString>(name->toString()) : std::nullopt;
    }

    std::optional<qint64> processId() override { return AtspiBus::processOf(m_service, m_timeoutMs); }

    std::optional<QRectF> frame() override {
        const auto reply =
            call(componentInterface, QStringLiteral("GetExtents"), {QVariant::fromValue(quint32(0))});
        // The reply is checked to be a packed structure before the four integers are taken out of
        // it.
        if (!reply || reply->isEmpty() || !reply->first().canConvert<QDBusArgument>()) {
            return std::nullopt;
        }
        const QDBusArgument argument = reply->first().value<QDBusArgument>();
        int x = 0, y = 0, width = 0, height = 0;
        argument.beginStructure();
        argument >> x >> y >> width >> height;
        argument.endStructure();
        return QRectF(x, y, width, height);
    }

    std::optional<QString> value() override {
        // Without the Text interface a label still shows its text as its name, so that stands in;
        // other roles have no value then.
        if (!hasInterface(textInterface)) {
            const std::optional<quint32> raw = atspiRole();
            if (raw && (*raw == ATSPI_ROLE_LABEL || *raw == ATSPI_ROLE_STATIC)) {
                return title();
            }
            return std::nullopt;
        }
        return wholeText();
    }

    std::optional<TextRange> selectedRange() override {
        std::optional<std::pair<qint64, qint64>> raw = rawSelection();
        if (!raw) {
            return std::nullopt;
        }
        if (countsUnits()) {
            return TextRange{raw->first, raw->second - raw->first};
        }
        // Code points can only be turned into units by looking at the characters before them, so
        // this path fetches the whole text.
        const std::optional<QString> text = wholeText();
        if (!text) {
            return std::nullopt;
        }
        // With an emoji and two letters, a selection of points 1 to 3 becomes units 2 to 4,
        // returned as location 2 and length 2. Text that shrank since the selection was read only
        // clamps the result.
        const qint64 start = unitsFromPoints(*text, raw->first);
        return TextRange{start, unitsFromPoints(*text, raw->second) - start};
    }

    std::optional<qint64> numberOfCharacters() override {
        // Only a toolkit that counts UTF-16 units answers in the unit callers need.
        if (!countsUnits()) {
            return std::nullopt;
        }
        const auto count = AtspiBus::property(m_service, m_path, textInterface,
                                              QStringLiteral("CharacterCount"), m_timeoutMs);
        return count ? std::optional<qint64>(count->toLongLong()) : std::nullopt;
    }

    std::optional<QString> stringForRange(TextRange range) override {
        if (range.location < 0 || range.length < 0) {
            return std::nullopt;
        }
        // A toolkit that counts units takes the range as it is and sends just that piece; for the
        // others the whole text is fetched and cut here.
        if (countsUnits()) {
            const auto reply = call(textInterface, QStringLiteral("GetText"),
                                    {int(range.location), int(range.location + range.length)});
            if (!reply || reply->isEmpty()) {
                return std::nullopt;
            }
            return reply->first().toString();
        }
        const std::optional<QString> text = wholeText();
        // A range that reaches past the end is refused, not shortened, so the caller never gets
        // less text than it asked for.
        if (!text || range.location + range.length > text->size()) {
            return std::nullopt;
        }
        return text->mid(range.location, range.length);
    }

    bool isSettable(Attribute attribute) override {
        if (attribute == Attribute::selectedRange) {
            return hasInterface(textInterface);
        }
        // The interface alone does not settle it: the element must also report itself editable,
        // and a state that cannot be read counts as no.
        return hasInterface(editableInterface) && hasState(ATSPI_STATE_EDITABLE) == true;
    }

    bool setSelectedRange(TextRange range) override {
        std::optional<std::pair<qint64, qint64>> offsets = toolkitOffsets(range);
        if (!offsets) {
            return false;
        }
        // An empty range is a caret position, so it moves the caret and makes no selection.
        if (range.length == 0) {
            return callBool(textInterface, QStringLiteral("SetCaretOffset"), {int(offsets->first)});
        }
        const auto count = call(textInterface, QStringLiteral("GetNSelections"), {});
        const bool hasSelection = count && !count->isEmpty() && count->first().toInt() > 0;
        // SetSelection changes a selection that exists, here the first; with none there yet, one
        // has to be added. A failed count also leads to AddSelection.
        if (hasSelection) {
            return callBool(textInterface, QStringLiteral("SetSelection"),
                            {0, int(offsets->first), int(offsets->second)});
        }
        return callBool(textInterface, QStringLiteral("AddSelection"),
                        {int(offsets->first), int(offsets->second)});
    }

    bool setSelectedText(const QString& text) override {
        const std::optional<TextRange> selection = selectedRange();
        if (!selection) {
            return false;
        }
        // The offsets are worked out before anything is deleted, because the conversion needs the
        // text the selection was measured in. The start still holds after the deletion, which
        // removes only what follows it.
        const std::optional<std::pair<qint64, qint64>> offsets = toolkitOffsets(*selection);
        if (!offsets) {
            return false;
        }
        // With just a caret both offsets are equal and nothing is deleted, so the text is inserted
        // there.
        if (offsets->second > offsets->first && !callBool(editableInterface, QStringLiteral("DeleteText"),
                                                          {int(offsets->first), int(offsets->second)})) {
            return false;
        }
        // The length is in the unit the toolkit expects for this argument, which may differ from
        // the unit of the offset beside it; see insertLength.
        if (!callBool(editableInterface, QStringLiteral("InsertText"),
                      {int(offsets->first), text, int(insertLength(text))})) {
            return false;
        }
        // Typing leaves the caret after the text; toolkits that rebuild the text on insert put it elsewhere.
        const qint64 caret = offsets->first + (countsUnits() ? text.size() : text.toUcs4().size());
        // An emoji inserted at 5 puts the caret at 7 where units are counted and at 6 where points
        // are. The answer is ignored, since the text is in place whether or not the caret moved.
        callBool(textInterface, QStringLiteral("SetCaretOffset"), {int(caret)});
        return true;
    }

    bool setValue(const QString& text) override {
        return callBool(editableInterface, QStringLiteral("SetTextContents"), {text});
    }

    // Climbs from parent to parent until the next one up is the application's root; the element
    // just below the root is the window.
    std::shared_ptr<AccessibleElement> window() override {
        // An element does not move to another window, so the walk up is done once.
        if (m_window) {
            return make(*m_window);
        }
        Ref current{m_service, m_path};
        // Bounds the climb, so a parent chain that loops or runs very deep ends with null after 40
        // calls.
        for (int depth = 0; depth < maxDepth; ++depth) {
            const auto parent = AtspiBus::property(current.first, current.second, accessibleInterface,
                                                   QStringLiteral("Parent"), m_timeoutMs);
            if (!parent) {
                return nullptr;
            }
            const std::optional<Ref> up = readReference(*parent);
            if (!up) {
                return nullptr;
            }
            if (up->second == rootPath) {
                // Taken when the walk starts at a root object whose parent has the root path as
                // well: such an element lies in no window. Without this test the application would
                // be returned as its own window.
                if (current.second == rootPath) {
                    return nullptr;
                }
                m_window = current;
                return make(current);
            }
            current = *up;
        }
        return nullptr;
    }

    std::optional<std::vector<std::shared_ptr<AccessibleElement>>> children() override {
        const std::optional<std::vector<Ref>> references = childReferences();
        if (!references) {
            return std::nullopt;
        }
        std::vector<std::shared_ptr<AccessibleElement>> elements;
        for (const Ref& reference : *references) {
            // Making an element asks the application nothing; the cost comes with the first
            // question put to it.
            elements.push_back(make(reference));
        }
        return elements;
    }

    std::optional<std::vector<std::shared_ptr<AccessibleElement>>> visibleRows() override {
        const std::optional<std::vector<Ref>> references = childReferences();
        if (!references) {
            return std::nullopt;
        }
        std::vector<std::shared_ptr<AccessibleElement>> rows;
        for (const Ref& reference : *references) {
            auto row = std::make_shared<AtspiElement>(reference.first, reference.second, m_timeoutMs);
            // One state call for each child, so a long list is slow to filter. A row whose state
            // cannot be read is left out.
            if (row->hasState(ATSPI_STATE_SHOWING) == true) {
                rows.push_back(row);
            }
        }
        return rows;
    }

    // Meant for the application's element: the fallback looks for the active window among this
    // element's own children. The last focus event is tried first because checking it takes one
    // state call, where the walk may take thousands.
    std::shared_ptr<AccessibleElement> focusedElement() override {
        if (const std::optional<QString> path = AtspiBus::Events::instance().lastFocused(m_service)) {
            auto element = std::make_shared<AtspiElement>(m_service, *path, m_timeoutMs);
            if (element->hasState(ATSPI_STATE_FOCUSED) == true) {
                return element;
            }
        }
        // No focus event seen (or it is stale): walk the active window for the focused element.
        std::shared_ptr<AtspiElement> window = activeWindow();
        if (!window) {
            return nullptr;
        }
        // A depth-first walk with its own stack, each entry carrying its depth below the window.
        // Both the number of elements examined and the depth are bounded, so a huge or looping
        // tree ends in null.
        std::vector<std::pair<Ref, int>> stack{{Ref{window->m_service, window->m_path}, 0}};
        int examined = 0;
        while (!stack.empty() && examined < maxFocusWalk) {
            auto [reference, depth] = stack.back();
            stack.pop_back();
            ++examined;
            auto element = std::make_shared<AtspiElement>(reference.first, reference.second, m_timeoutMs);
            // Depth 0 is the window itself; its own focused state is passed over in favour of an
            // element inside it.
            if (depth > 0 && element->hasState(ATSPI_STATE_FOCUSED) == true) {
                // Later questions check this one first, with a single call.
                AtspiBus::Events::instance().noteFocused(m_service, reference.second);
                return element;
            }
            // Elements at the greatest depth are still tested for focus, but their children are
            // not fetched.
            if (depth >= maxDepth) {
                continue;
            }
            if (const auto children = element->childReferences()) {
                // Pushed in reverse so the first child is popped first: children A, B, C go on as
                // C, B, A, and A is examined next.
                for (auto it = children->rbegin(); it != children->rend(); ++it) {
                    stack.emplace_back(*it, depth + 1);
                }
            }
        }
        return nullptr;
    }

    std::shared_ptr<AccessibleElement> focusedWindow() override { return activeWindow(); }

    std::shared_ptr<AccessibleElement> mainWindow() override {
        const auto references = childReferences();
        if (!references || references->empty()) {
            return nullptr;
        }
        // The first child whatever its state, so unlike focusedWindow this can answer while none
        // of the application's windows is active.
        return make(references->front());
    }

private:
    std::shared_ptr<AccessibleElement> make(const Ref& reference) const {
        return std::make_shared<AtspiElement>(reference.first, reference.second, m_timeoutMs);
    }

    std::optional<QList<QVariant>> call(const QString& interface, const QString& method,
                                        const QList<QVariant>& args) {
        return AtspiBus::call(m_service, m_path, interface, method, args, m_timeoutMs);
    }

    bool callBool(const QString& interface, const QString& method, const QList<QVariant>& args) {
        const auto reply = call(interface, method, args);
        // A failed call, an empty reply and an answer of false all come out as false; callers
        // cannot tell them apart.
        return reply && !reply->isEmpty() && reply->first().toBool();
    }

    std::optional<quint32> atspiRole() {
        // A role is kept for the life of this wrapper once read. A failure is not stored, so the
        // next question asks again.
        if (!m_role) {
            const auto reply = call(accessibleInterface, QStringLiteral("GetRole"), {});
            if (!reply || reply->isEmpty()) {
                return std::nullopt;
            }
            m_role = reply->first().toUInt();
        }
        return m_role;
    }

    std::optional<quint64> stateBits() {
        const auto reply = call(accessibleInterface, QStringLiteral("GetState"), {});
        if (!reply || reply->isEmpty()) {
            return std::nullopt;
        }
        // The states come as two 32-bit words, the low one first: state 33 is bit 1 of the second
        // word. Fewer than two words is taken as a failed read.
        const QList<quint32> words = qdbus_cast<QList<quint32>>(reply->first());
        if (words.size() < 2) {
            return std::nullopt;
        }
        return quint64(words.at(0)) | (quint64(words.at(1)) << 32);
    }

    // Three answers: set, not set, or unknown. Callers compare with true, which makes unknown
    // count as not set.
    std::optional<bool> hasState(int state) {
        const std::optional<quint64> bits = stateBits();
        if (!bits) {
            return std::nullopt;
        }
        return (*bits & (quint64(1) << state)) != 0;
    }

    bool hasInterface(const QString& interface) {
        if (!m_interfaces) {
            const auto reply = call(accessibleInterface, QStringLiteral("GetInterfaces"), {});
            // Says no for now but stores nothing, so a call that timed out does not mark the
            // interface as missing for good.
            if (!reply || reply->isEmpty()) {
                return false;
            }
            m_interfaces = reply->first().toStringList();
        }
        return m_interfaces->contains(interface);
    }

    // Qt's bridge counts UTF-16 units; GTK and the others count code points.
    bool countsUnits() {
        // The name belongs to the application, so it is asked of the root object, once per
        // wrapper. A failed read is stored as an empty name, after which this element is treated
        // as counting code points.
        if (!m_toolkit) {
            const auto name =
                AtspiBus::property(m_service, rootPath, QStringLiteral("org.a11y.atspi.Application"),
                                   QStringLiteral("ToolkitName"), m_timeoutMs);
            m_toolkit = name ? name->toString() : QString();
        }
        return m_toolkit->compare(QStringLiteral("Qt"), Qt::CaseInsensitive) == 0;
    }

    bool isGtk() {
        // Called for its side effect: it fills m_toolkit, which is dereferenced below and must not
        // be empty there.
        countsUnits();
        return m_toolkit->startsWith(QStringLiteral("GTK"), Qt::CaseInsensitive) ||
               m_toolkit->compare(QStringLiteral("gail"), Qt::CaseInsensitive) == 0;
    }

    // The length InsertText is given for the same text depends on the toolkit: one emoji is 2
    // units for Qt, 4 UTF-8 bytes for GTK and 1 code point elsewhere.
    int insertLength(const QString& text) {
        if (countsUnits()) {
            return int(text.size());
        }
        if (isGtk()) {
            return int(text.toUtf8().size());
        }
        return int(text.toUcs4().size());
    }

    std::optional<QString> wholeText() {
        // The size is asked first so that a huge text is turned down before it is sent over the
        // bus. The count is in the toolkit's own unit, and so the limit is too.
        const auto count = AtspiBus::property(m_service, m_path, textInterface,
                                              QStringLiteral("CharacterCount"), m_timeoutMs);
        if (!count || count->toLongLong() < 0 || count->toLongLong() > maxTextUnits) {
            return std::nullopt;
        }
        // An end offset of -1 asks for everything up to the end of the text.
        const auto reply = call(textInterface, QStringLiteral("GetText"), {0, -1});
        if (!reply || reply->isEmpty()) {
            return std::nullopt;
        }
        return reply->first().toString();
    }

    // Start and end of the first selection, else the caret twice, in the toolkit's offsets.
    std::optional<std::pair<qint64, qint64>> rawSelection() {
        const auto count = call(textInterface, QStringLiteral("GetNSelections"), {});
        if (!count || count->isEmpty()) {
            return std::nullopt;
        }
        if (count->first().toInt() > 0) {
            const auto selection = call(textInterface, QStringLiteral("GetSelection"), {0});
            if (!selection || selection->size() < 2) {
                return std::nullopt;
            }
            const qint64 a = selection->at(0).toLongLong();
            const qint64 b = selection->at(1).toLongLong();
            // A selection with equal ends is empty and falls through to the caret. Ends given
            // backwards are put in order: 9 and 4 become 4 and 9, so the length computed from them
            // is not negative.
            if (a != b) {
                return std::make_pair(std::min(a, b), std::max(a, b));
            }
        }
        const auto caret =
            AtspiBus::property(m_service, m_path, textInterface, QStringLiteral("CaretOffset"), m_timeoutMs);
        if (!caret || caret->toLongLong() < 0) {
            return std::nullopt;
        }
        return std::make_pair(caret->toLongLong(), caret->toLongLong());
    }

    // The way back from selectedRange: with an emoji and two letters, location 2 and length 2
    // become the offsets 1 and 3. A negative range is refused for every toolkit; one past the end
    // is refused here only where the text has to be fetched for the conversion.
    std::optional<std::pair<qint64, qint64>> toolkitOffsets(TextRange range) {
        if (range.location < 0 || range.length < 0) {
            return std::nullopt;
        }
        if (countsUnits()) {
            return std::make_pair(range.location, range.location + range.length);
        }
        const std::optional<QString> text = wholeText();
        if (!text || range.location + range.length > text->size()) {
            return std::nullopt;
        }
        return std::make_pair(pointsFromUnits(*text, range.location),
                              pointsFromUnits(*text, range.location + range.length));
    }

    // Empty when the application did not answer, an empty list when it has no children; children()
    // passes that difference on to its callers.
    std::optional<std::vector<Ref>> childReferences() {
        const auto count = AtspiBus::property(m_service, m_path, accessibleInterface,
                                              QStringLiteral("ChildCount"), m_timeoutMs);
        if (!count) {
            return std::nullopt;
        }
        const int children = count->toInt();
        if (children <= 0) {
            return std::vector<Ref>{};
        }
        // One call brings the whole list, which is far cheaper than asking child by child, as long
        // as the list is of reasonable size.
        if (children <= maxChildren) {
            const auto reply = call(accessibleInterface, QStringLiteral("GetChildren"), {});
            if (!reply || reply->isEmpty()) {
                return std::nullopt;
            }
            return readReferences(reply->first(), maxChildren);
        }
        // A huge container (a long list) is read one child at a time, and only its start.
        std::vector<Ref> references;
        for (int i = 0; i < 200; ++i) {
            const auto reply = call(accessibleInterface, QStringLiteral("GetChildAtIndex"), {i});
            // The first failed reply ends the reading and what was gathered so far is returned; a
            // null child is merely skipped.
            if (!reply || reply->isEmpty()) {
                break;
            }
            if (const std::optional<Ref> child = readReference(reply->first())) {
                references.push_back(*child);
            }
        }
        return references;
    }

    // Looks only at direct children, so it finds a window only when called on the application's
    // element. The first child that reports itself active wins.
    std::shared_ptr<AtspiElement> activeWindow() {
        const auto references = childReferences();
        if (!references) {
            return nullptr;
        }
        for (const Ref& reference : *references) {
            auto window = std::make_shared<AtspiElement>(reference.first, reference.second, m_timeoutMs);
            if (window->hasState(ATSPI_STATE_ACTIVE) == true) {
                return window;
            }
        }
        return nullptr;
    }

    QString m_service;
    QString m_path;
    int m_timeoutMs;
    std::optional<quint32> m_role;
    std::optional<QStringList> m_interfaces;
    // Kept as an address and not as an element, so each call to window() returns a new wrapper
    // with the timeout in force at that moment.
    std::optional<Ref> m_window;
    std::optional<QString> m_toolkit;
};

// Ties a focus listener to the life of this object: destroying it removes the listener, so the
// caller must hold on to it for as long as it wants to hear of changes.
class FocusObservation final : public AccessibilityObservation {
public:
    explicit FocusObservation(int id)
        : m_id(id) {}
    ~FocusObservation() override { AtspiBus::Events::instance().removeListener(m_id); }

private:
    int m_id;
};

} // namespace

std::shared_ptr<AccessibleElement> AtspiAccessibility::application(qint64 pid) {
    // Our own bridge answers on the main thread, which a blocking call from there would hold up until the
    // timeout.
    if (pid == QCoreApplication::applicationPid()) {
        return nullptr;
    }
    const std::optional<QString> service = AtspiBus::serviceOf(pid, defaultTimeoutMs);
    if (!service) {
        return nullptr;
    }
    // Every application's tree starts at the same fixed path; the bus name tells one application
    // from another.
    return std::make_shared<AtspiElement>(*service, rootPath);
}

std::unique_ptr<AccessibilityObservation> AtspiAccessibility::observeFocus(qint64 pid,
                                                                           std::function<void()> changed) {
    VELMORA_ASSERT_MAIN_THREAD();
    const std::optional<QString> service = AtspiBus::serviceOf(pid, defaultTimeoutMs);
    // Null tells the caller that focus cannot be observed, in place of an observation that would
    // never report anything.
    if (!service || !AtspiBus::connection().isConnected()) {
        return nullptr;
    }
    // The listener is bound to the bus name found above, not to the process id, which is not
    // looked up again.
    return std::make_unique<FocusObservation>(
        AtspiBus::Events::instance().addFocusListener(*service, std::move(changed)));
}
