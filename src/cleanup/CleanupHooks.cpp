#include "cleanup/CleanupHooks.h"

namespace CleanupHooks {

HookList<QStringList&>& manualTerms() {
    static HookList<QStringList&> hooks;
    return hooks;
}

QStringList currentManualTerms() {
    QStringList terms;
    manualTerms().run(terms);
    return terms;
}

} // namespace CleanupHooks
