/*
 * Opens libraries at run time and looks up their symbols, turning loader failures into readable
 * text.
 */
#include "base/SharedLibrary.h"

#include <dlfcn.h>

namespace SharedLibrary {

void* open(const char* file, QLatin1StringView name, QString& failure) {
    void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = ::dlerror();
        failure =
            QStringLiteral("%1 cannot be loaded: %2").arg(name, QString::fromLocal8Bit(reason ? reason : ""));
    }
    return library;
}

// Nothing sets the flag back to true, so one missing symbol marks the whole table; the last one
// missing names the failure.
void* Binder::find(void* library, const char* symbol) {
    void* found = ::dlsym(library, symbol);
    if (!found) {
        m_failure = QStringLiteral("%1 lacks %2").arg(m_name, QLatin1StringView(symbol));
        m_complete = false;
    }
    return found;
}

} // namespace SharedLibrary
