// The figures and their text: histogram buckets, and the exposition text
// read back by a strict reader.
#include <gtest/gtest.h>

#include <cmath>

#include "httpfetch.h"
#include "metrics.h"

TEST(DurationHistogram, BucketsAreInclusiveUpperBounds)
{
	struct Case {
		double seconds;
		size_t bucket; // index of the first bucket that counts it
	};
	// 0.0005 equals the first bound and still counts there, while 0.00051 moves on to the next
	// bucket. Anything above the last bound, 1 second, shows only at index BOUND_COUNT. NaN
	// compares false with every bound, so its place depends on how the comparison is written; the
	// last row pins it to bucket 0, like a negative duration.
	const Case cases[] = {
		{0.0, 0},
		{0.0005, 0},
		{0.00051, 1},
		{0.03, 6},
		{1.0, 10},
		{1.0001, DurationHistogram::BOUND_COUNT},
		{60.0, DurationHistogram::BOUND_COUNT},
		{-1.0, 0},
		{NAN, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.seconds);
		// A fresh histogram for each case, so that every cumulative count is either 0 or 1.
		DurationHistogram h;
		h.observe(c.seconds);
		const DurationHistogram::Snapshot s = h.snapshot();
		// The loop includes BOUND_COUNT itself: cumulative has one entry more than there are
		// bounds, for the durations above them all.
		for (size_t i = 0; i <= DurationHistogram::BOUND_COUNT; i++)
			EXPECT_EQ(s.cumulative[i], i >= c.bucket ? 1u : 0u) << "bucket " << i;
		EXPECT_EQ(s.count, 1u);
	}
}

TEST(DurationHistogram, SumAndCountAddUp)
{
	DurationHistogram h;
	// 0.002 lies between the 1 ms and 2.5 ms bounds, so index 2 is the first to count these; the
	// 3.0 below exceeds the last bound and adds only to the final entry.
	for (int i = 0; i < 1000; i++)
		h.observe(0.002);
	h.observe(3.0);
	const DurationHistogram::Snapshot s = h.snapshot();
	EXPECT_EQ(s.count, 1001u);
	// 1000 * 0.002 + 3.0 = 5.0, with a tolerance because 0.002 has no exact binary form.
	EXPECT_NEAR(s.sum_seconds, 5.0, 1e-6);
	EXPECT_EQ(s.cumulative[1], 0u);   // up to 1 ms
	EXPECT_EQ(s.cumulative[2], 1000u); // up to 2.5 ms
	EXPECT_EQ(s.cumulative[DurationHistogram::BOUND_COUNT - 1], 1000u);
	EXPECT_EQ(s.cumulative[DurationHistogram::BOUND_COUNT], 1001u);
}

TEST(MetricsText, EveryFigureWithItsTypeAndExactValue)
{
	MetricsSnapshot m;
	m.status.players = 3;
	m.status.peers = 4;
	m.status.sectors_loaded = 5;
	m.status.blocks_loaded = 6;
	m.status.emerge_queue_length = 7;
	m.status.uptime_seconds = 8.9;
	// Large enough that a float format would round it.
	m.resident_memory_bytes = 123456789012ull;
	m.blocks_generated = 10;
	m.blocks_loaded_from_disk = 11;
	m.blocks_sent = 12;
	m.blocks_saved = 13;
	m.save_failures = 17;
	m.datagrams_received = 14;
	m.datagrams_sent = 15;
	m.reliable_resends = 16;
	m.messages_queued = 18;
	m.peers_held = 19;
	m.chat_messages = 9007199254740993ull;
	DurationHistogram h;
	h.observe(0.0001);
	h.observe(0.03);
	h.observe(5.0);
	m.pass_seconds = h.snapshot();

	const std::string text = formatMetrics(m);
	std::map<std::string, double> samples;
	std::map<std::string, std::string> types;
	std::string error;
	ASSERT_TRUE(parseExposition(text, samples, types, error)) << error << "\n" << text;

	struct Expected {
		const char *name;
		const char *type;
		double value;
	};
	const Expected expected[] = {
		{"stonewick_players", "gauge", 3},
		{"stonewick_peers", "gauge", 4},
		{"stonewick_sectors_loaded", "gauge", 5},
		{"stonewick_blocks_loaded", "gauge", 6},
		{"stonewick_emerge_queue_length", "gauge", 7},
		{"stonewick_uptime_seconds", "gauge", 8},
		{"stonewick_resident_memory_bytes", "gauge", 123456789012.0},
		{"stonewick_blocks_generated_total", "counter", 10},
		{"stonewick_blocks_loaded_from_disk_total", "counter", 11},
		{"stonewick_blocks_sent_total", "counter", 12},
		{"stonewick_blocks_saved_total", "counter", 13},
		{"stonewick_save_failures_total", "counter", 17},
		{"stonewick_datagrams_received_total", "counter", 14},
		{"stonewick_datagrams_sent_total", "counter", 15},
		{"stonewick_reliable_resends_total", "counter", 16},
		{"stonewick_messages_queued", "gauge", 18},
		{"stonewick_peers_held", "gauge", 19},
	};
	for (const Expected &e : expected) {
		SCOPED_TRACE(e.name);
		EXPECT_EQ(types[e.name], e.type);
		ASSERT_EQ(samples.count(e.name), 1u);
		EXPECT_EQ(samples[e.name], e.value);
	}
	// Counters are written as integers, digit for digit.
	EXPECT_NE(text.find("\nstonewick_chat_messages_total 9007199254740993\n"), std::string::npos);

	EXPECT_EQ(types["stonewick_server_pass_seconds"], "histogram");
	EXPECT_EQ(samples["stonewick_server_pass_seconds_bucket{le=\"0.0005\"}"], 1);
	EXPECT_EQ(samples["stonewick_server_pass_seconds_bucket{le=\"0.025\"}"], 1);
	EXPECT_EQ(samples["stonewick_server_pass_seconds_bucket{le=\"0.05\"}"], 2);
	EXPECT_EQ(samples["stonewick_server_pass_seconds_bucket{le=\"1\"}"], 2);
	EXPECT_EQ(samples["stonewick_server_pass_seconds_bucket{le=\"+Inf\"}"], 3);
	EXPECT_EQ(samples["stonewick_server_pass_seconds_count"], 3);
	EXPECT_NEAR(samples["stonewick_server_pass_seconds_sum"], 5.0301, 1e-9);
}

TEST(MetricsText, ReaderRefusesMalformedText)
{
	const char *bad[] = {
		"stonewick_players 1\n",                                  // no type before it
		"# TYPE x gauge\nx\n",                                    // no value
		"# TYPE x gauge\nx one\n",                                // not a number
		"# TYPE x gauge\nx 1\nx 2\n",                             // twice
		"# TYPE x gauge\nx{le=0.5} 1\n",                          // label not quoted
		"# TYPE x gauge\nx 1",                                    // no final line end
		"# TYPE x summary\nx 1\n",                                // kind not used here
	};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		// New maps for each text, so that a type or sample from an earlier text cannot change why
		// a later one is refused.
		std::map<std::string, double> samples;
		std::map<std::string, std::string> types;
		std::string error;
		EXPECT_FALSE(parseExposition(text, samples, types, error));
	}
}

TEST(MetricsText, ResidentMemoryIsRead)
{
	// A running test program holds at least a megabyte.
	EXPECT_GT(residentMemoryBytes(), 1u << 20);
}
