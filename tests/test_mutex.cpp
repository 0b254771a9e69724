// The fair mutex lets waiters in in the order they asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mutex.h"

// A thread that lets go of the lock and takes it again at once goes behind
// one that was already waiting: the waiter's work is done first.
TEST(FairMutex, AWaiterGoesBeforeTheThreadThatTakesItAgain)
{
	for (int round = 0; round < 5; round++) {
		FairMutex mutex;
		std::atomic<bool> waiter_asked{false};
		bool waiter_was_in = false;
		mutex.lock();
		std::thread waiter([&]() {
			waiter_asked = true;
			MutexAutoLock lock(mutex);
			waiter_was_in = true;
		});
		while (!waiter_asked)
			std::this_thread::yield();
		// Time for the waiter to take its place in the line.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		mutex.unlock();
		bool went_first;
		{
			MutexAutoLock lock(mutex);
			went_first = waiter_was_in;
		}
		waiter.join();
		EXPECT_TRUE(went_first) << "round " << round;
	}
}

// Many threads taking it in turn all get in, and what it guards stays whole.
TEST(FairMutex, GuardsACounterAcrossThreads)
{
	FairMutex mutex;
	long counter = 0;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&]() {
			for (int i = 0; i < 5000; i++) {
				MutexAutoLock lock(mutex);
				counter++;
			}
		});
	for (std::thread &thread : threads)
		thread.join();
	EXPECT_EQ(counter, 20000);
}
