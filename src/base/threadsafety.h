// Lock rules the compiler checks. Clang's thread-safety analysis
// (-Wthread-safety, with -Wthread-safety-beta for the lock order) reads
// these attributes; other compilers see nothing. The lock types that carry
// them are in mutex.h.
//
//   Mutex m_mutex;
//   int m_count GUARDED_BY(m_mutex);      // read or written only while held
//   void bump() REQUIRES(m_mutex);        // the caller holds it
//   void report() EXCLUDES(m_mutex);      // takes it: the caller must not hold it
//   Mutex m_outer ACQUIRED_BEFORE(m_mutex); // when both are held, m_outer first
//
// REQUIRES and EXCLUDES are also written on a lambda that runs under a lock:
//   [&]() REQUIRES(m_mutex) { m_count++; }
#pragma once

#if defined(__clang__)
#define STONEWICK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define STONEWICK_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks (Mutex).
#define CAPABILITY(name) STONEWICK_THREAD_ATTRIBUTE(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY STONEWICK_THREAD_ATTRIBUTE(scoped_lockable)

// A member or variable read and written only while the lock is held.
#define GUARDED_BY(x) STONEWICK_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer whose target is read and written only while the lock is held.
#define PT_GUARDED_BY(x) STONEWICK_THREAD_ATTRIBUTE(pt_guarded_by(x))

// Lock order: this lock is taken before (or after) the named ones whenever
// both are held.
#define ACQUIRED_BEFORE(...) STONEWICK_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) STONEWICK_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// The caller holds the locks.
#define REQUIRES(...) STONEWICK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller does not hold the locks (the function takes them).
#define EXCLUDES(...) STONEWICK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// The function takes (or releases) the locks and returns holding (or not
// holding) them; with no argument, the object's own lock.
#define ACQUIRE(...) STONEWICK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) STONEWICK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) STONEWICK_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// Returns the lock named.
#define RETURN_CAPABILITY(x) STONEWICK_THREAD_ATTRIBUTE(lock_returned(x))

// The function is not checked. Only for code the analysis cannot follow,
// with a comment that says why the rule holds there.
#define NO_THREAD_SAFETY_ANALYSIS STONEWICK_THREAD_ATTRIBUTE(no_thread_safety_analysis)
