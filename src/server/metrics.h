// The server's figures for operators: a histogram of durations, the
// snapshot of every figure the server keeps, and that snapshot as text in
// the exposition format that monitoring systems scrape (version 0.0.4:
// "# HELP", "# TYPE" and one "name value" line per series).
//
// Everything here is read without the server's environment or connection
// lock: counts are atomics, and the loaded sectors and blocks are counted
// under the map's own short locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Durations in seconds, counted into fixed buckets. observe() may be
// called from one thread while any other takes a snapshot.
class DurationHistogram
{
public:
	// Upper bounds of the buckets in seconds, ascending and inclusive; a
	// last bucket without bound follows them.
	static constexpr size_t BOUND_COUNT = 11;
	static const double BOUNDS[BOUND_COUNT];

	void observe(double seconds);

	struct Snapshot {
		// Observations up to each bound, the last entry counting all.
		uint64_t cumulative[BOUND_COUNT + 1] = {};
		double sum_seconds = 0;
		uint64_t count = 0;
	};
	// The count is the last cumulative entry, so the two always agree even
	// while observations come in.
	Snapshot snapshot() const;

private:
	std::atomic<uint64_t> m_buckets[BOUND_COUNT + 1] = {};
	std::atomic<uint64_t> m_sum_nanoseconds{0};
};

// What the console's status line shows; also the gauges of the metrics.
struct ServerStatus {
	double uptime_seconds = 0;
	uint32_t players = 0;
	uint32_t peers = 0;
	uint32_t sectors_loaded = 0;
	uint32_t blocks_loaded = 0;
	uint32_t emerge_queue_length = 0;
	uint32_t time_of_day = 0;
};

struct MetricsSnapshot {
	ServerStatus status;
	uint64_t resident_memory_bytes = 0;
	uint64_t blocks_generated = 0;
	uint64_t blocks_loaded_from_disk = 0;
	uint64_t blocks_sent = 0;
	uint64_t blocks_saved = 0;
	uint64_t save_failures = 0;
	uint64_t datagrams_received = 0;
	uint64_t datagrams_sent = 0;
	uint64_t reliable_resends = 0;
	uint32_t messages_queued = 0;
	uint32_t peers_held = 0;
	uint64_t chat_messages = 0;
	DurationHistogram::Snapshot pass_seconds;
};

// The snapshot in the exposition format, every series with its help and
// type lines; ends with a line end.
std::string formatMetrics(const MetricsSnapshot &metrics);

// The web map's figures, when it runs.
struct WebMapFigures {
	uint64_t tiles_cached = 0;
	uint64_t tile_cache_bytes = 0;
	uint64_t tiles_drawn = 0;
	double tile_draw_seconds = 0;
	uint64_t tiles_served = 0;
};
// Their lines in the text format, to follow formatMetrics.
std::string formatWebMapMetrics(const WebMapFigures &figures);

// The resident set of this process in bytes; 0 when the system does not
// tell.
uint64_t residentMemoryBytes();
