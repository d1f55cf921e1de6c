// ThreadSanitizer builds only: libstdc++ 12's std::atomic<std::shared_ptr> releases its internal
// lock in load() with a relaxed decrement, so TSan cannot see that a later store() follows the
// read of the pointer and reports a race inside the library. Our code only calls load/store.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }
#endif
