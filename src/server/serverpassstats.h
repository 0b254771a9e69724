// What the server thread does with its time, pass by pass. A pass is the
// periodic work (block sending first), then every client message that is
// ready; a pass that found no message waits for a datagram, a wake-up (the
// emerge thread finished a block) or the idle time-out.
//
// Every counter only grows. The server thread writes them; any thread may
// read them at any time (relaxed atomics: each value is exact, two values
// read one after the other may be a pass apart).
#pragma once

#include <atomic>
#include <cstdint>

struct ServerPassStats {
	std::atomic<uint64_t> passes{0};

	// How the waits ended. A wait that saw a datagram and a wake-up at once
	// counts for both.
	std::atomic<uint64_t> waits_ended_by_datagram{0};
	std::atomic<uint64_t> waits_ended_by_wakeup{0};
	std::atomic<uint64_t> waits_timed_out{0};

	std::atomic<uint64_t> messages_handled{0};
	// Passes that stopped handling messages at the per-pass bound.
	std::atomic<uint64_t> passes_at_message_bound{0};

	std::atomic<uint64_t> blocks_sent{0};
	// Blocks sent by the first pass after a wait that a wake-up ended.
	std::atomic<uint64_t> blocks_sent_after_wakeup{0};
	// Block positions looked at by the searches of all clients.
	std::atomic<uint64_t> search_positions{0};

	// Time, in nanoseconds of the monotonic clock, spent on block sending
	// (search and sending), on the rest of the periodic work, on handling
	// messages and in the waits. The first three make a pass's work.
	std::atomic<uint64_t> block_sending_ns{0};
	std::atomic<uint64_t> periodic_work_ns{0};
	std::atomic<uint64_t> message_handling_ns{0};
	std::atomic<uint64_t> waiting_ns{0};
	// The work time of the latest pass and the longest one so far.
	std::atomic<uint64_t> last_pass_ns{0};
	std::atomic<uint64_t> longest_pass_ns{0};
};
