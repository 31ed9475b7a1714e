// Clang's thread-safety attributes under short names: with -Wthread-safety
// (the clang preset) a field read without its lock, or a function called
// without the lock it requires, is a compile error. Other compilers see
// nothing.
#ifndef QM_PLATFORM_THREAD_ANNOTATIONS_H_
#define QM_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) QM_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their scope.
#define SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(lock) QM_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(lock) QM_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function that must be called with the locks held.
#define REQUIRES(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that must be called without the locks (it takes them).
#define LOCKS_EXCLUDED(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes or releases the locks.
#define ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that tells the analysis the lock is held (checked at run time
// or by construction).
#define ASSERT_CAPABILITY(lock) QM_THREAD_ANNOTATION(assert_capability(lock))
// A function the analysis does not look into.
#define NO_THREAD_SAFETY_ANALYSIS QM_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QM_PLATFORM_THREAD_ANNOTATIONS_H_
