// Clang thread-safety analysis attributes (-Wthread-safety). They cost nothing at run time and
// expand to nothing on compilers without the analysis.
#pragma once

#if defined(__clang__)
#define HOLLIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HOLLIN_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex", "rwmutex", ...).
#define HOLLIN_CAPABILITY(x) HOLLIN_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a capability for its lifetime.
#define HOLLIN_SCOPED_CAPABILITY HOLLIN_THREAD_ANNOTATION(scoped_lockable)

// Data members readable and writable only with the given lock held.
#define HOLLIN_GUARDED_BY(x) HOLLIN_THREAD_ANNOTATION(guarded_by(x))
// Pointer members whose pointee is guarded (the pointer itself is not).
#define HOLLIN_PT_GUARDED_BY(x) HOLLIN_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken after / before the listed ones.
#define HOLLIN_ACQUIRED_AFTER(...) HOLLIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define HOLLIN_ACQUIRED_BEFORE(...) HOLLIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller must hold (exclusively / at least shared) the listed locks.
#define HOLLIN_REQUIRES(...) HOLLIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define HOLLIN_REQUIRES_SHARED(...) HOLLIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes / gives back the lock (no argument: the object itself).
#define HOLLIN_ACQUIRE(...) HOLLIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define HOLLIN_ACQUIRE_SHARED(...) HOLLIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define HOLLIN_RELEASE(...) HOLLIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define HOLLIN_RELEASE_SHARED(...) HOLLIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define HOLLIN_RELEASE_GENERIC(...) HOLLIN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Takes the lock only when returning the given value.
#define HOLLIN_TRY_ACQUIRE(...) HOLLIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define HOLLIN_TRY_ACQUIRE_SHARED(...) \
  HOLLIN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the listed locks (the function takes them itself).
#define HOLLIN_EXCLUDES(...) HOLLIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Tells the analysis the lock is held from here on (checked at run time where possible).
#define HOLLIN_ASSERT_CAPABILITY(x) HOLLIN_THREAD_ANNOTATION(assert_capability(x))
#define HOLLIN_ASSERT_SHARED_CAPABILITY(x) HOLLIN_THREAD_ANNOTATION(assert_shared_capability(x))

// A getter returning the lock that guards something.
#define HOLLIN_RETURN_CAPABILITY(x) HOLLIN_THREAD_ANNOTATION(lock_returned(x))

// Opts a function out of the analysis; for code whose locking the analysis cannot follow.
#define HOLLIN_NO_THREAD_SAFETY_ANALYSIS HOLLIN_THREAD_ANNOTATION(no_thread_safety_analysis)
