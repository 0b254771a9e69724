#include "metrics.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>

const double DurationHistogram::BOUNDS[BOUND_COUNT] = {
	0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0,
};

void DurationHistogram::observe(double seconds)
{
	// Written as a negated test so that NaN, which fails every comparison, is counted as 0 along
	// with negative values.
	if (!(seconds >= 0))
		seconds = 0;
	size_t bucket = 0;
	// A value equal to a bound stays in that bound's bucket: 0.005 stops at index 3, 0.006 at
	// index 4. Anything above 1.0 ends at index 11, the bucket without a bound.
	while (bucket < BOUND_COUNT && seconds > BOUNDS[bucket])
		bucket++;
	m_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
	// The sum is kept in whole nanoseconds, so that an integer addition is enough: 0.0015 s adds
	// 1500000. A snapshot taken between the two additions has the observation in its count but not
	// yet in its sum.
	m_sum_nanoseconds.fetch_add((uint64_t)std::llround(seconds * 1e9),
			std::memory_order_relaxed);
}

DurationHistogram::Snapshot DurationHistogram::snapshot() const
{
	Snapshot result;
	uint64_t running = 0;
	for (size_t i = 0; i <= BOUND_COUNT; i++) {
		// Each bucket holds just its own observations; the running total makes them cumulative.
		// Buckets of 2, 0 and 3 become 2, 2 and 5.
		running += m_buckets[i].load(std::memory_order_relaxed);
		result.cumulative[i] = running;
	}
	result.count = running;
	result.sum_seconds = m_sum_nanoseconds.load(std::memory_order_relaxed) / 1e9;
	return result;
}

namespace
{

// Writes series in the exposition format; numbers in the classic locale
// whatever the process's global one is.
class ExpositionWriter
{
public:
	// A global locale with digit grouping would otherwise put separators into the numbers, which a
	// scraper cannot read.
	ExpositionWriter() { m_out.imbue(std::locale::classic()); }

	void gauge(const char *name, const char *help, uint64_t value)
	{
		header(name, help, "gauge");
		m_out << name << ' ' << value << '\n';
	}
	void counter(const char *name, const char *help, uint64_t value)
	{
		header(name, help, "counter");
		m_out << name << ' ' << value << '\n';
	}
	void counterSeconds(const char *name, const char *help, double seconds)
	{
		header(name, help, "counter");
		m_out << name << ' ' << std::setprecision(9) << seconds << std::setprecision(6) << '\n';
	}
	void histogram(const char *name, const char *help, const DurationHistogram::Snapshot &h)
	{
		header(name, help, "histogram");
		for (size_t i = 0; i < DurationHistogram::BOUND_COUNT; i++) {
			m_out << name << "_bucket{le=\"" << DurationHistogram::BOUNDS[i] << "\"} "
			      << h.cumulative[i] << '\n';
		}
		m_out << name << "_bucket{le=\"+Inf\"} " << h.count << '\n';
		m_out << name << "_sum " << std::setprecision(9) << h.sum_seconds
		      << std::setprecision(6) << '\n';
		m_out << name << "_count " << h.count << '\n';
	}
	std::string text() const { return m_out.str(); }

private:
	void header(const char *name, const char *help, const char *type)
	{
		m_out << "# HELP " << name << ' ' << help << '\n';
		m_out << "# TYPE " << name << ' ' << type << '\n';
	}

	std::ostringstream m_out;
};

} // namespace

std::string formatMetrics(const MetricsSnapshot &m)
{
	ExpositionWriter w;
	const ServerStatus &s = m.status;
	w.gauge("stonewick_players", "Players in the world.", s.players);
	w.gauge("stonewick_peers", "Peers of the connection, joined or not.", s.peers);
	w.gauge("stonewick_sectors_loaded", "Map sectors in memory.", s.sectors_loaded);
	w.gauge("stonewick_blocks_loaded", "Map blocks in memory.", s.blocks_loaded);
	w.gauge("stonewick_emerge_queue_length", "Blocks waiting to be loaded or generated.",
			s.emerge_queue_length);
	w.gauge("stonewick_uptime_seconds", "Seconds of server time since the start.",
			(uint64_t)std::floor(s.uptime_seconds));
	w.gauge("stonewick_resident_memory_bytes", "Resident memory of the server process.",
			m.resident_memory_bytes);
	w.counter("stonewick_blocks_generated_total", "Blocks made by the terrain generator.",
			m.blocks_generated);
	w.counter("stonewick_blocks_loaded_from_disk_total", "Blocks read from the map directory.",
			m.blocks_loaded_from_disk);
	w.counter("stonewick_blocks_sent_total", "Blocks sent to clients.", m.blocks_sent);
	w.counter("stonewick_blocks_saved_total", "Blocks written to the map directory.",
			m.blocks_saved);
	w.counter("stonewick_save_failures_total",
			"Saves of the map that failed; their changes stay in memory for the next save.",
			m.save_failures);
	w.counter("stonewick_datagrams_received_total", "UDP datagrams received.",
			m.datagrams_received);
	w.counter("stonewick_datagrams_sent_total", "UDP datagrams sent, resends included.",
			m.datagrams_sent);
	w.counter("stonewick_reliable_resends_total",
			"Reliable packets sent again for want of an acknowledgement.",
			m.reliable_resends);
	w.gauge("stonewick_messages_queued",
			"Messages received and not yet handled by the server thread.",
			m.messages_queued);
	w.gauge("stonewick_peers_held",
			"Peers whose further messages wait unacknowledged until the server "
			"thread has handled half of what they have queued.",
			m.peers_held);
	w.counter("stonewick_chat_messages_total",
			"Chat messages from players and from the console.", m.chat_messages);
	w.histogram("stonewick_server_pass_seconds",
			"Work time of the server thread's passes, the wait for work left out.",
			m.pass_seconds);
	return w.text();
}

uint64_t residentMemoryBytes()
{
	// statm: total program size, then the resident set, in pages.
	std::ifstream statm("/proc/self/statm");
	uint64_t size_pages = 0, resident_pages = 0;
	// Both numbers must be read for the second to count; a file that is missing or does not parse
	// gives 0.
	if (!(statm >> size_pages >> resident_pages))
		return 0;
	long page_size = sysconf(_SC_PAGESIZE);
	// sysconf() returns -1 on failure, hence the test. 2500 pages of 4096 bytes give 10240000.
	return page_size > 0 ? resident_pages * (uint64_t)page_size : 0;
}

std::string formatWebMapMetrics(const WebMapFigures &f)
{
	ExpositionWriter w;
	w.gauge("stonewick_web_map_tiles_cached", "Web map tiles kept drawn.", f.tiles_cached);
	w.gauge("stonewick_web_map_tile_cache_bytes", "Bytes of PNG of the kept web map tiles.",
			f.tile_cache_bytes);
	w.counter("stonewick_web_map_tiles_drawn_total", "Web map tiles drawn.", f.tiles_drawn);
	w.counterSeconds("stonewick_web_map_tile_draw_seconds_total",
			"Seconds spent drawing web map tiles.", f.tile_draw_seconds);
	w.counter("stonewick_web_map_tiles_served_total", "Web map tiles answered.", f.tiles_served);
	return w.text();
}
