#pragma once

#include "base/HookList.h"

#include <QString>
#include <memory>
#include <optional>

class LiveTextField;

// Watches the field a round wrote into, so that the next round can tell whether the user corrected the
// delivered text meanwhile. Main thread only.
class EditWatcher {
public:
    static EditWatcher& shared();

    // Remembers the field and where the delivered text went (UTF-16 anchor, and the field's length after it).
    void watch(std::shared_ptr<LiveTextField> field, const QString& delivered, qint64 anchor,
               qint64 countAfter);
    // Compares the watched field with the delivered text and reports a user edit (similar enough and not a
    // mere continuation) through `userEdited`; then forgets the field. The round calls it at every start.
    void check();
    void clear();

    // The delivered text and what the user made of it; learning registers here.
    HookList<const QString&, const QString&> userEdited;

    // 1 - edit distance / longer length, over UTF-16 units; 1 for two empty texts.
    static double similarity(const QString& a, const QString& b);

private:
    std::shared_ptr<LiveTextField> m_field;
    QString m_delivered;
    qint64 m_anchor = 0;
    qint64 m_countAfter = 0;
};
