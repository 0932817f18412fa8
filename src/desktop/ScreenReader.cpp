/*
 * Collects the texts around the caret and in the window of one application. The read first rules
 * out applications and fields it must not touch, then takes the names, the focused field's text
 * and a bounded walk of the window's elements. The texts found are ranked by distance from the
 * focused field, cut to a budget and put back in discovery order. The order of the checks matters:
 * the secrecy test on the focused element comes before any title or text is fetched.
 */
#include "desktop/ScreenReader.h"

#include "base/Text.h"
#include "platform/Accessibility.h"
#include "platform/KnownApplications.h"
#include "platform/Permissions.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <utility>

namespace ScreenReader {
namespace {

constexpr qsizetype largestReadableValue = 299'999; // UTF-16 units
constexpr int maxExamined = 2500;
constexpr int maxExpandDepth = 29;
// Counted in grapheme clusters, unlike the limit for the focused field's value.
constexpr qsizetype maxItemCharacters = 4999;
const QString ownBundleIdentifier = QStringLiteral("app.velmora.mac");

using ElementPtr = std::shared_ptr<AccessibleElement>;

bool isTextRole(AccessibleRole role) {
    return role == AccessibleRole::staticText || role == AccessibleRole::textArea ||
           role == AccessibleRole::textField;
}

bool isContainerRole(AccessibleRole role) {
    return role == AccessibleRole::list || role == AccessibleRole::table || role == AccessibleRole::outline;
}

bool isEditableRole(AccessibleRole role) {
    return role == AccessibleRole::textField || role == AccessibleRole::textArea ||
           role == AccessibleRole::comboBox;
}

// An element without a subrole counts as a plain field; a subrole not listed here, such as a
// secure field, does not.
bool isEditableSubrole(AccessibleSubrole subrole) {
    switch (subrole) {
    case AccessibleSubrole::none:
    case AccessibleSubrole::standardTextField:
    case AccessibleSubrole::searchField:
    case AccessibleSubrole::textArea:
    case AccessibleSubrole::comboBox:
        return true;
    default:
        return false;
    }
}

QString clipped(const QString& text) {
    return firstCharacters(Text::trimmed(text), 200);
}

// Step 8: the text around the caret of the focused element.
void readAroundCaret(AccessibleElement& focused, ScreenContext& context) {
    const std::optional<QString> value = focused.value();
    // A missing or oversized value goes to the second attempt below, as does a missing selection.
    bool fallback = !value || value->size() > largestReadableValue;
    if (!fallback) {
        const std::optional<TextRange> selection = focused.selectedRange();
        if (!selection) {
            fallback = true;
        } else {
            const qint64 length = value->size();
            // The end is tested by subtraction because location plus length could overflow. With
            // 10 units of text, location 8 and length 3 fail, since 3 is more than the 2 left. A
            // range outside the text leaves both sides empty instead of guessing a caret.
            if (selection->location < 0 || selection->length < 0 || selection->location > length ||
                selection->length > length - selection->location) {
                return;
            }
            // The selection is used as UTF-16 indexes into the value, and the selected text itself
            // goes to neither side. The cut to 1,500 or 500 then counts grapheme clusters.
            context.before = lastCharacters(value->left(selection->location), 1500);
            context.after = firstCharacters(value->mid(selection->location + selection->length), 500);
            const std::optional<AccessibleRole> role = focused.role();
            // Unknown answers are weighed differently: a field that does not say it is enabled is
            // refused, while one that does not say whether it is protected is accepted.
            context.recognitionFieldCaptured =
                role && isEditableRole(*role) &&
                isEditableSubrole(focused.subrole().value_or(AccessibleSubrole::none)) &&
                focused.isEnabled() == true &&
                (focused.isSettable(AccessibleElement::Attribute::value) ||
                 focused.isSettable(AccessibleElement::Attribute::selectedText)) &&
                focused.isProtectedContent() != true;
            return;
        }
    }
    // Without a caret, the end of the value stands in for it: `before` gets the tail, `after`
    // stays empty and the field is not marked as captured for recognition.
    const std::optional<QString> again = focused.value();
    if (again && again->size() <= largestReadableValue) {
        context.before = lastCharacters(*again, 1500);
    }
}

// Step 9: readable texts of the window, depth first, within the deadline and the element bound.
std::vector<Item> collectNearby(const ElementPtr& window, const ElementPtr& focused,
                                const QElapsedTimer& clock, qint64 budgetMs) {
    // An explicit stack replaces recursion. The deadline is tested between elements, so one slow
    // element can run past it, and whatever was found by then is still returned.
    std::vector<Item> items;
    QStringList seen;
    std::vector<std::pair<ElementPtr, int>> stack{{window, 0}};
    int examined = 0;
    while (!stack.empty()) {
        if (clock.elapsed() >= budgetMs) {
            break;
        }
        auto [element, depth] = std::move(stack.back());
        stack.pop_back();
        if (examined >= maxExamined) {
            break;
        }
        ++examined;
        const std::optional<AccessibleRole> role = element->role();
        // Skipping the element here also skips its children, so nothing inside a protected area is
        // visited.
        if (element->subrole() == AccessibleSubrole::secureTextField ||
            element->isProtectedContent() == true) {
            continue;
        }
        // The focused field's own text is already covered by `before` and `after`; its children
        // are still walked.
        if (role && isTextRole(*role) && !(focused && element->sameAs(*focused))) {
            const QString text = Text::trimmed(element->value().value_or(QString()));
            // The cheap size test, at most 39,992 UTF-16 units, spares very long texts the cluster
            // count. Of equal texts the first one found stays, with its frame.
            if (!text.isEmpty() && text.size() <= maxItemCharacters * 8 &&
                Text::graphemeCount(text) <= maxItemCharacters && !seen.contains(text)) {
                seen.append(text);
                // The index is the list's size before the insertion, so indexes run from 0 without
                // gaps even when elements are skipped; `distance` and `selectWithin` depend on
                // that.
                items.push_back(Item{static_cast<int>(items.size()), text, element->frame()});
            }
        }
        // Elements at depth 29 still add their children, so the deepest elements examined are at
        // depth 30.
        if (depth <= maxExpandDepth) {
            std::optional<std::vector<ElementPtr>> children;
            // Visible rows keep a long list from using up the element bound. Only an absent answer
            // falls back to all children; an empty list of rows does not.
            if (role && isContainerRole(*role)) {
                children = element->visibleRows();
            }
            if (!children) {
                children = element->children();
            }
            if (children) {
                // Pushed in reverse, so that the first child is popped first and discovery follows
                // the order of the children.
                for (auto it = children->rbegin(); it != children->rend(); ++it) {
                    if (*it) {
                        stack.emplace_back(*it, depth + 1);
                    }
                }
            }
        }
    }
    return items;
}

} // namespace

const KnownApplications::Table& excludedBundleIDs() {
    return KnownApplications::passwordManagers();
}

bool isExcluded(const QString& bundleIdentifier) {
    return excludedBundleIDs().contains(bundleIdentifier);
}

QString firstCharacters(const QString& text, qsizetype count) {
    return Text::graphemePrefix(text, count);
}

QString lastCharacters(const QString& text, qsizetype count) {
    if (count <= 0) {
        return QString();
    }
    // A text never has more clusters than UTF-16 units, so one this short fits whole without a
    // boundary search.
    if (text.size() <= count) {
        return text;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype taken = 0;
    qsizetype start = text.size();
    // Walks back one cluster at a time, so the cut never splits a surrogate pair or a combined
    // character. A text with fewer clusters than `count` runs out of boundaries and is returned
    // whole.
    while (taken < count) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous < 0) {
            break;
        }
        start = previous;
        ++taken;
    }
    return text.mid(start);
}

double distance(const Item& item, const std::optional<QRectF>& focusedFrame, qsizetype itemCount) {
    // Without both frames, later discoveries count as nearer: of five items, index 0 gets 5000 and
    // index 4 gets 1000.
    if (!item.rect || !focusedFrame) {
        return static_cast<double>(itemCount - item.idx) * 1000.0;
    }
    const QRectF& f = *focusedFrame;
    const QRectF& r = *item.rect;
    // A gap is negative where the two frames overlap on that axis and then counts as zero.
    // Sideways distance weighs a quarter: 40 down and 100 across give 40 + 25 = 65.
    const double gapX = std::max(f.left() - r.right(), r.left() - f.right());
    const double gapY = std::max(f.top() - r.bottom(), r.top() - f.bottom());
    return std::max(0.0, gapY) + 0.25 * std::max(0.0, gapX);
}

// Takes the nearest items first. With a budget of 500 and lengths 300 and 250, the first uses 301
// with its line break, and the second is cut to its last 199 characters, which ends the choice.
// When fewer than 40 characters remain, an item that is too long is passed over and a shorter one
// further away may still fit.
QString selectWithin(const std::vector<Item>& itemsByDistance, qsizetype budget) {
    std::vector<Item> taken;
    qsizetype used = 0;
    for (const Item& item : itemsByDistance) {
        const qsizetype remaining = budget - used;
        if (remaining <= 0) {
            break;
        }
        const qsizetype length = Text::graphemeCount(item.text);
        if (length <= remaining) {
            taken.push_back(item);
            used += length + 1;
        } else if (remaining >= 40) {
            taken.push_back(Item{item.idx, lastCharacters(item.text, remaining), item.rect});
            break;
        }
    }
    // Distance decided what was taken; the index restores the order in which the texts were found.
    std::stable_sort(taken.begin(), taken.end(), [](const Item& a, const Item& b) { return a.idx < b.idx; });
    QStringList texts;
    for (const Item& item : taken) {
        texts.append(item.text);
    }
    return texts.join(QLatin1Char('\n'));
}

std::optional<ScreenContext> read(const std::optional<RunningApplication>& application,
                                  double budgetSeconds) {
    if (!application || !Permissions::current().accessibilityTrusted()) {
        return std::nullopt;
    }
    if (application->pid == QCoreApplication::applicationPid() ||
        application->bundleIdentifier.compare(ownBundleIdentifier, Qt::CaseInsensitive) == 0 ||
        isExcluded(application->bundleIdentifier)) {
        return std::nullopt;
    }
    // The clock starts before the focused field is queried, so time spent there shortens the walk
    // through the window.
    QElapsedTimer clock;
    clock.start();
    const qint64 budgetMs = static_cast<qint64>(budgetSeconds * 1000.0);

    ScreenContext context;
    context.app = clipped(application->name);
    context.id = clipped(application->bundleIdentifier);
    // An application that publishes nothing on the accessibility bus still has a name.
    const ElementPtr app = Accessibility::current().application(application->pid);
    if (!app) {
        return context;
    }
    app->setMessagingTimeout(0.05);

    const ElementPtr focused = app->focusedElement();
    // A protected field is as secret as a secure one: nothing at all is read, not even the window title.
    if (focused &&
        (focused->subrole() == AccessibleSubrole::secureTextField || focused->isProtectedContent() == true)) {
        return std::nullopt;
    }
    ElementPtr window = app->focusedWindow();
    if (!window) {
        window = app->mainWindow();
    }
    if (window) {
        context.title = clipped(window->title().value_or(QString()));
    }
    if (focused) {
        readAroundCaret(*focused, context);
    }
    if (window) {
        std::vector<Item> items = collectNearby(window, focused, clock, budgetMs);
        if (!items.empty()) {
            const std::optional<QRectF> focusedFrame = focused ? focused->frame() : std::nullopt;
            const qsizetype count = static_cast<qsizetype>(items.size());
            // Items at equal distance, such as several that overlap the field, keep their
            // discovery order. `count` is the full number of items, which the fallback in
            // `distance` needs.
            std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
                return distance(a, focusedFrame, count) < distance(b, focusedFrame, count);
            });
            context.nearby = selectWithin(items, 3000);
            context.nearest = selectWithin(items, 500);
        }
    }
    return context;
}

} // namespace ScreenReader
