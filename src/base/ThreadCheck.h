#pragma once

#include <QtGlobal>

// Thread affinity checks for code that must run on one thread. A failed check ends the process with a message
// naming the function. They are compiled in when VELMORA_THREAD_CHECKS is defined (debug and test builds: the
// CMake option of that name) and cost nothing otherwise.
namespace ThreadCheck {

// True on the thread of the application object, and anywhere before one exists.
bool isMainThread();
[[noreturn]] void fail(const char* function, const char* what);

} // namespace ThreadCheck

#ifdef VELMORA_THREAD_CHECKS
#define VELMORA_ASSERT_MAIN_THREAD()                                                                         \
    (ThreadCheck::isMainThread() ? static_cast<void>(0) : ThreadCheck::fail(Q_FUNC_INFO, "the main thread"))
#define VELMORA_ASSERT_ON_QUEUE(queue)                                                                       \
    ((queue).isCurrent() ? static_cast<void>(0) : ThreadCheck::fail(Q_FUNC_INFO, "its serial queue"))
#else
#define VELMORA_ASSERT_MAIN_THREAD() static_cast<void>(0)
#define VELMORA_ASSERT_ON_QUEUE(queue) static_cast<void>(0)
#endif
