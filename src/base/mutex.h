// The lock types of the project: a mutex and a scoped lock that Clang's
// thread-safety analysis understands (see threadsafety.h for the
// attributes). Members say which Mutex guards them with GUARDED_BY, and
// functions which locks they expect with REQUIRES or EXCLUDES.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "threadsafety.h"

// A plain, non-recursive mutex.
class CAPABILITY("mutex") Mutex
{
public:
	Mutex() = default;
	Mutex(const Mutex &) = delete;
	Mutex &operator=(const Mutex &) = delete;

	void lock() ACQUIRE() { m_mutex.lock(); }
	void unlock() RELEASE() { m_mutex.unlock(); }

private:
	friend class MutexAutoLock;
	std::mutex m_mutex;
};

// Holds a Mutex for its scope. A condition variable is waited for through
// it, so that the analysis knows the lock is held again afterwards.
class SCOPED_CAPABILITY MutexAutoLock
{
public:
	explicit MutexAutoLock(Mutex &mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
	~MutexAutoLock() RELEASE() {}
	MutexAutoLock(const MutexAutoLock &) = delete;
	MutexAutoLock &operator=(const MutexAutoLock &) = delete;

	// Lets go of the lock until cv is notified (or wakes spuriously), then
	// holds it again. Callers wait in a loop over their condition.
	void wait(std::condition_variable &cv) { cv.wait(m_lock); }
	// The same, giving up after timeout; false when it timed out.
	template <typename Rep, typename Period>
	bool waitFor(std::condition_variable &cv, std::chrono::duration<Rep, Period> timeout)
	{
		return cv.wait_for(m_lock, timeout) == std::cv_status::no_timeout;
	}

private:
	std::unique_lock<std::mutex> m_lock;
};
