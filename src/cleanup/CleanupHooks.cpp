/*
 * Keeps one process-wide list of hooks and lets them fill a fresh word list, cut to its first 100
 * entries.
 */
#include "cleanup/CleanupHooks.h"

namespace CleanupHooks {

namespace {
constexpr qsizetype maxManualTerms = 100;
}

HookList<QStringList&>& manualTerms() {
    static HookList<QStringList&> hooks;
    return hooks;
}

QStringList currentManualTerms() {
    QStringList terms;
    manualTerms().run(terms);
    if (terms.size() > maxManualTerms) {
        terms.resize(maxManualTerms);
    }
    return terms;
}

} // namespace CleanupHooks
