// The address sanitizer's options for this program. The leak Qt Multimedia's video window leaves (see
// scripts/sanitizers/lsan.supp) is recognised by a frame that only the full unwinder reaches: Qt is built
// without frame pointers, so the fast one stops at its first frame.
#ifdef __SANITIZE_ADDRESS__
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
#endif
