// Linked into every program of a thread-sanitizer build (CMakeLists.txt), never into any other build.
//
// QProcess starts its children with clone(CLONE_VM | CLONE_VFORK): the child runs on the parent's memory
// until it execs. GCC 12's sanitizer runtime intercepts clone as if it were fork and runs its after-fork
// bookkeeping in that child, on the parent's own state: the parent's thread list is reset and the calling
// thread is left ignoring its synchronization. Every report after a test's first child process is then
// noise (a main thread whose stack ends at the program's entry, hand-overs through mutexes and atomics not
// seen). A clone that shares the memory goes straight to the C library; one that copies it (a real fork)
// still goes through the runtime.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

namespace {

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

CloneFunction cloneIn(void* library) {
    return reinterpret_cast<CloneFunction>(dlsym(library, "clone"));
}

} // namespace

extern "C" int clone(int (*function)(void*), void* stack, int flags, void* argument, ...) {
    std::va_list rest;
    va_start(rest, argument);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    static const CloneFunction library = cloneIn(dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD));
    static const CloneFunction runtime = cloneIn(RTLD_NEXT);
    const CloneFunction target = (flags & CLONE_VM) != 0 ? library : runtime;
    return target(function, stack, flags, argument, parentTid, tls, childTid);
}
