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

// A mutex that lets its waiters in in the order they asked: a thread that
// lets go of it and asks again at once goes behind those already waiting.
// For a lock that one busy thread takes again and again while another must
// still get its turns. Not for condition variables.
class CAPABILITY("mutex") FairMutex
{
public:
	FairMutex() = default;
	FairMutex(const FairMutex &) = delete;
	FairMutex &operator=(const FairMutex &) = delete;

	void lock() ACQUIRE()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		const unsigned long long ticket = m_next_ticket++;
		m_turn.wait(lock, [&]() { return m_serving == ticket; });
	}
	void unlock() RELEASE()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_serving++;
		}
		m_turn.notify_all();
	}

private:
	std::mutex m_mutex;
	std::condition_variable m_turn;
	unsigned long long m_next_ticket = 0;
	unsigned long long m_serving = 0;
};

// Holds a Mutex (or a FairMutex) for its scope. A condition variable is waited for through
// it, so that the analysis knows the lock is held again afterwards.
class SCOPED_CAPABILITY MutexAutoLock
{
public:
	explicit MutexAutoLock(Mutex &mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
	explicit MutexAutoLock(FairMutex &mutex) ACQUIRE(mutex) : m_fair(&mutex) { mutex.lock(); }
	~MutexAutoLock() RELEASE()
	{
		if (m_fair != nullptr)
			m_fair->unlock();
	}
	MutexAutoLock(const MutexAutoLock &) = delete;
	MutexAutoLock &operator=(const MutexAutoLock &) = delete;

	// Lets go of the lock until cv is notified (or wakes spuriously), then
	// holds it again. Callers wait in a loop over their condition. Only for
	// a Mutex.
	void wait(std::condition_variable &cv) { cv.wait(m_lock); }
	// The same, giving up after timeout; false when it timed out.
	template <typename Rep, typename Period>
	bool waitFor(std::condition_variable &cv, std::chrono::duration<Rep, Period> timeout)
	{
		return cv.wait_for(m_lock, timeout) == std::cv_status::no_timeout;
	}

private:
	std::unique_lock<std::mutex> m_lock;
	FairMutex *m_fair = nullptr;
};
