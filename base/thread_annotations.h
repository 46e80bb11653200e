// Clang's thread-safety attributes, under names of this project: they state which mutex guards a
// member and which a function needs, holds or must not hold, and clang's -Wthread-safety checks
// every access against them at compile time. Other compilers see nothing (the macros expand to
// nothing), so the prose contract of each header still says the same in words.
//
// The attributes attach to capabilities: a type marked AMSCAN_CAPABILITY (base/mutex.h's Mutex)
// and the scoped holders marked AMSCAN_SCOPED_CAPABILITY (MutexLock).
#ifndef AMSCAN_BASE_THREAD_ANNOTATIONS_H_
#define AMSCAN_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define AMSCAN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AMSCAN_THREAD_ANNOTATION(x)
#endif

// A type whose objects are capabilities (mutexes); `x` names the kind in the diagnostics.
#define AMSCAN_CAPABILITY(x) AMSCAN_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a capability from its construction to its destruction.
#define AMSCAN_SCOPED_CAPABILITY AMSCAN_THREAD_ANNOTATION(scoped_lockable)

// The member is read only with `x` held (shared or exclusive) and written only with it exclusive.
#define AMSCAN_GUARDED_BY(x) AMSCAN_THREAD_ANNOTATION(guarded_by(x))
// What the pointer member points to is guarded so (the pointer itself is not).
#define AMSCAN_PT_GUARDED_BY(x) AMSCAN_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this mutex is taken before (after) the ones named.
#define AMSCAN_ACQUIRED_BEFORE(...) AMSCAN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define AMSCAN_ACQUIRED_AFTER(...) AMSCAN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the capabilities named, exclusive or at least shared.
#define AMSCAN_REQUIRES(...) AMSCAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define AMSCAN_REQUIRES_SHARED(...) \
  AMSCAN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold them (the function takes them itself).
#define AMSCAN_EXCLUDES(...) AMSCAN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (gives up) the capabilities named; with none, the object it is called on.
#define AMSCAN_ACQUIRE(...) AMSCAN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define AMSCAN_ACQUIRE_SHARED(...) AMSCAN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define AMSCAN_RELEASE(...) AMSCAN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define AMSCAN_RELEASE_SHARED(...) AMSCAN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Takes them when it returns `__VA_ARGS__`'s first value (true for a try_lock).
#define AMSCAN_TRY_ACQUIRE(...) AMSCAN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define AMSCAN_TRY_ACQUIRE_SHARED(...) \
  AMSCAN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// Checks at run time that the capability is held, and tells the analysis so from then on.
#define AMSCAN_ASSERT_CAPABILITY(x) AMSCAN_THREAD_ANNOTATION(assert_capability(x))
#define AMSCAN_ASSERT_SHARED_CAPABILITY(x) AMSCAN_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the capability `x`.
#define AMSCAN_RETURN_CAPABILITY(x) AMSCAN_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function, whose comment must say why it is safe.
#define AMSCAN_NO_THREAD_SAFETY_ANALYSIS AMSCAN_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // AMSCAN_BASE_THREAD_ANNOTATIONS_H_
