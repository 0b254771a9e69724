// Counts that any thread may bump without a lock, for the operator's
// figures (the metrics endpoint reads them while the owner goes on). The
// order of a count against other memory is not guaranteed: they are
// figures, not synchronisation.
#pragma once

#include <atomic>
#include <cstdint>

// A count that only grows.
class Counter
{
public:
	void add(uint64_t n = 1) { m_value.fetch_add(n, std::memory_order_relaxed); }
	uint64_t get() const { return m_value.load(std::memory_order_relaxed); }

private:
	std::atomic<uint64_t> m_value{0};
};

// A count that goes up and down.
class Gauge
{
public:
	void set(int64_t value) { m_value.store(value, std::memory_order_relaxed); }
	void add(int64_t n) { m_value.fetch_add(n, std::memory_order_relaxed); }
	int64_t get() const { return m_value.load(std::memory_order_relaxed); }

private:
	std::atomic<int64_t> m_value{0};
};
