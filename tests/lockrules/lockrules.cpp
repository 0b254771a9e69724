// What the thread-safety build must refuse: compiled once per case by
// cmake/lockrules.cmake, which expects case 0 to compile and every other
// case to fail with its own diagnostic. Case 0 keeps the check honest: the
// file, its include and the flags work, so a refusal is the analysis's.
#include "mutex.h"

class Account
{
public:
	void deposit(int amount) EXCLUDES(m_ledger_mutex, m_mutex)
	{
#if LOCK_RULES_CASE == 1
		// A guarded member written without its lock.
		m_balance += amount;
#elif LOCK_RULES_CASE == 2
		// Two locks taken against their declared order.
		MutexAutoLock lock(m_mutex);
		MutexAutoLock ledger_lock(m_ledger_mutex);
		addHeld(amount);
#elif LOCK_RULES_CASE == 3
		// A function that needs the lock called without it.
		addHeld(amount);
#elif LOCK_RULES_CASE == 4
		// A function that takes the lock called with it held.
		MutexAutoLock lock(m_mutex);
		addHeld(amount - balance());
#else
		MutexAutoLock ledger_lock(m_ledger_mutex);
		MutexAutoLock lock(m_mutex);
		addHeld(amount);
#endif
	}

	int balance() EXCLUDES(m_mutex)
	{
		MutexAutoLock lock(m_mutex);
		return m_balance;
	}

private:
	void addHeld(int amount) REQUIRES(m_mutex) { m_balance += amount; }

	Mutex m_ledger_mutex ACQUIRED_BEFORE(m_mutex);
	Mutex m_mutex;
	int m_balance GUARDED_BY(m_mutex) = 0;
};

int main()
{
	Account account;
	account.deposit(1);
	return account.balance() == 1 ? 0 : 1;
}
