// What a channel keeps of the reliable packets it has sent until each is
// acknowledged, and the rules that decide when one is sent again:
//
// - Loss detection, so that a lost packet costs about one round trip, not a
//   whole resend time-out: a packet is lost once a packet sent after it has
//   been acknowledged and either LOSS_PACKET_THRESHOLD transmissions came
//   after it up to that one, or it has waited longer than the loss delay
//   (LOSS_TIME_THRESHOLD times the round trip).
// - The resend timer as the fallback, for losses nothing later reveals (the
//   last packets of a burst, a silent link): a packet unacknowledged for the
//   resend time-out is sent again, the oldest first, a few per time-out.
//
// Both rules look at packets in the order of their latest transmission,
// which is also the order in which they become due, so each check stops at
// the first packet that is not due: a pass costs the number of packets sent
// again, not the number in flight. Times are seconds on the owner's clock,
// which must never go backwards.
//
// Threads: none; used under the serialization of its Connection.
#pragma once

#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "exceptions.h"
#include "socket.h"
#include "utility.h"

namespace con
{

// Transmissions after a packet, up to an acknowledged one, that make it lost.
constexpr u32 LOSS_PACKET_THRESHOLD = 3;
// A packet before an acknowledged one is lost once it has waited this many
// round trips.
constexpr f32 LOSS_TIME_THRESHOLD = 9.0f / 8.0f;

// Packets sent again by one call of takeDue at most. A link that has gone
// quiet, or a receiver that has fallen behind, thus gets a few packets per
// resend time-out rather than everything in flight, and after a loss the
// resends follow the acknowledgements that come back: the resends never
// bury the link they wait on.
constexpr u32 RESENDS_PER_CALL_MAX = 2;

class OutgoingReliableBuffer
{
public:
	// One packet to send again.
	struct Resend {
		std::vector<u8> datagram;
		Address address;
		u16 seqnum;
		// True when the resend timer fired; false when found lost.
		bool on_timer;
		// Found lost on its first transmission, by the acknowledgement of
		// a packet sent only once: then the link surely lost it (or its
		// acknowledgement). After resends on the timer, a receiver that
		// is merely slow can make packets look lost.
		bool surely_lost;
	};

	// Keeps the whole datagram of reliable packet seqnum, sent to address
	// at now. False, keeping nothing, when seqnum is still in flight (only
	// after 65536 unacknowledged packets).
	bool insert(u16 seqnum, std::vector<u8> datagram, const Address &address, f64 now);

	// Removes the packet of an acknowledgement; false when it is not in
	// flight. rtt_sample is the round trip in seconds, or negative when the
	// packet was sent more than once: then the acknowledgement may answer
	// any of its transmissions and tells nothing about the round trip.
	bool acknowledge(u16 seqnum, f64 now, f64 &rtt_sample);

	// The packets due at now, each recorded as sent again at now: those
	// found lost with loss_delay, and those unacknowledged for
	// resend_timeout (> 0) since their latest transmission. In the order of
	// their previous transmission, at most RESENDS_PER_CALL_MAX; the rest
	// stay due. The timer fires at most once per resend_timeout.
	std::vector<Resend> takeDue(f64 now, f64 resend_timeout, f64 loss_delay);

	// Seconds since the oldest packet in flight was first sent; 0 when
	// nothing is in flight.
	f64 oldestAge(f64 now);

	bool empty() const { return m_by_transmission.empty(); }
	u32 size() const { return (u32)m_by_transmission.size(); }
	bool contains(u16 seqnum) const { return m_by_seqnum.count(seqnum) != 0; }
	// The datagram kept for seqnum; a program error when not in flight.
	const std::vector<u8> &datagram(u16 seqnum) const;

private:
	struct Entry {
		std::vector<u8> datagram;
		Address address;
		u16 seqnum;
		// Counts insertions, so that a seqnum coming round again is told
		// apart in m_first_sent.
		u64 insertion;
		f64 first_sent;
		f64 last_sent;
		// Number of the latest transmission; grows with every send.
		u64 transmission;
		u32 resends;
	};
	typedef std::list<Entry>::iterator EntryIterator;

	bool isLost(const Entry &e, f64 now, f64 loss_delay) const;

	// In the order of the latest transmission, oldest first.
	std::list<Entry> m_by_transmission;
	std::unordered_map<u16, EntryIterator> m_by_seqnum;
	// (seqnum, insertion) in the order of first sending; entries already
	// acknowledged are dropped from the front when met.
	std::deque<std::pair<u16, u64>> m_first_sent;
	u64 m_next_insertion = 0;
	u64 m_next_transmission = 1;
	// Latest transmission of the newest acknowledged packet; 0 for none.
	u64 m_largest_acked = 0;
	// Whether that packet had been sent more than once, so that its
	// acknowledgement may answer an earlier transmission.
	bool m_largest_acked_resent = false;
	// When the resend timer last fired.
	f64 m_timer_fired_at = -1e9;
};

} // namespace con
