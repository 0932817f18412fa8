#include "backend/BackendHooks.h"

#include <QJsonObject>

namespace BackendHooks {

// Each list lives for the whole process: hooks may run from threads still going at exit.
HookList<>& sessionChanging() {
    static auto* hooks = new HookList<>;
    return *hooks;
}

HookList<>& speechAccessReset() {
    static auto* hooks = new HookList<>;
    return *hooks;
}

HookList<>& accountChanged() {
    static auto* hooks = new HookList<>;
    return *hooks;
}

HookList<>& sessionRefused() {
    static auto* hooks = new HookList<>;
    return *hooks;
}

HookList<QJsonObject&>& requestBody() {
    static auto* hooks = new HookList<QJsonObject&>;
    return *hooks;
}

} // namespace BackendHooks
