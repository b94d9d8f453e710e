// Linked into every test program of a ThreadSanitizer build.
//
// libstdc++ 12's std::atomic<std::shared_ptr> guards its pointer with a lock bit in the same
// word as the reference count; `load` releases that bit with a relaxed store, so the sanitizer
// sees no order between a load's read of the pointer and the next store's write, although the
// lock bit keeps the two apart. The whole-value snapshots rely on that type, so its own
// accesses are not reported; every other access to the objects it holds still is.
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }
