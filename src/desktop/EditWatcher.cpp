/*
 * Remembers one delivered text and, on request, works out what became of it in its field. A new
 * watch replaces the previous one. The check cuts out the span where the text went, sized by how
 * much the field's length has changed since, and reports it when it differs from the delivery but
 * still resembles it.
 */
#include "desktop/EditWatcher.h"

#include "base/ThreadCheck.h"
#include "desktop/LiveTextField.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {
// The comparison is quadratic; longer deliveries are not watched.
constexpr qsizetype maxWatchedLength = 2000;
constexpr qsizetype maxFieldLength = 300'000;
constexpr double minSimilarity = 0.5;
} // namespace

EditWatcher& EditWatcher::shared() {
    static EditWatcher watcher;
    return watcher;
}

void EditWatcher::watch(std::shared_ptr<LiveTextField> field, const QString& delivered, qint64 anchor,
                        qint64 countAfter) {
    VELMORA_ASSERT_MAIN_THREAD();
    // A delivery that cannot be watched also drops the earlier one, whose recorded position may no
    // longer hold.
    if (!field || delivered.isEmpty() || delivered.size() > maxWatchedLength) {
        clear();
        return;
    }
    m_field = std::move(field);
    m_delivered = delivered;
    m_anchor = anchor;
    m_countAfter = countAfter;
}

void EditWatcher::clear() {
    m_field.reset();
    m_delivered.clear();
}

void EditWatcher::check() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Both are taken out before any test, so each early return leaves nothing watched and one
    // delivery is reported at most once.
    std::shared_ptr<LiveTextField> field = std::exchange(m_field, nullptr);
    const QString delivered = std::exchange(m_delivered, QString());
    // A field that turned into a protected one is not read.
    if (!field || !field->isWritable()) {
        return;
    }
    const std::optional<QString> value = field->value();
    if (!value || value->size() > maxFieldLength) {
        return;
    }
    // The delivered span, grown or shrunk by what the user typed or deleted since.
    const qint64 length = delivered.size() + (value->size() - m_countAfter);
    // With 10 units delivered at 5 into a field then 40 long and now 43, the span is 13 units,
    // from 5 to 18. A span that is empty or reaches past the end cannot be compared.
    if (length <= 0 || m_anchor < 0 || m_anchor + length > value->size() || length > 2 * maxWatchedLength) {
        return;
    }
    const QString edited = value->mid(m_anchor, length);
    // Text typed on after the delivery is no correction of it.
    if (edited == delivered || edited.startsWith(delivered)) {
        return;
    }
    if (similarity(delivered, edited) >= minSimilarity) {
        userEdited.run(delivered, edited);
    }
}

double EditWatcher::similarity(const QString& a, const QString& b) {
    const qsizetype longer = std::max(a.size(), b.size());
    if (longer == 0) {
        return 1.0;
    }
    std::vector<qsizetype> row(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    // The edit distance is computed in a single row; `diagonal` keeps the value the previous row
    // had one column to the left, before it was overwritten. "kitten" and "sitting" are 3 edits
    // apart, so the result is 1 - 3/7, about 0.57.
    for (qsizetype i = 1; i <= a.size(); ++i) {
        qsizetype diagonal = row[0];
        row[0] = i;
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const qsizetype above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a.at(i - 1) == b.at(j - 1) ? 0 : 1)});
            diagonal = above;
        }
    }
    return 1.0 - static_cast<double>(row[b.size()]) / static_cast<double>(longer);
}
