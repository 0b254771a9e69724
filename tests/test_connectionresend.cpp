// The sender's bookkeeping of reliable packets: acknowledgements, round-trip
// samples, loss detection and the resend timer, checked by hand and against
// a plain reference that looks at every packet on every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "connectionresend.h"
#include "netfixtures.h"

using namespace con;

namespace
{
std::vector<u8> datagramFor(u16 seqnum)
{
	std::vector<u8> d(11);
	writeU8(&d[7], 3);
	writeU16(&d[8], seqnum);
	return d;
}

void sendAll(OutgoingReliableBuffer &buffer, u16 first, u16 count, f64 now)
{
	// The casts back to u16 let a run cross the wrap: first 65535 with count 2 sends 65535 and
	// then 0.
	for (u16 i = 0; i < count; i++)
		buffer.insert((u16)(first + i), datagramFor((u16)(first + i)), loopback(9), now);
}

// (seqnum, on_timer) of each resend.
std::vector<std::pair<u16, bool>> resent(const std::vector<OutgoingReliableBuffer::Resend> &due)
{
	// Besides reducing the list to pairs that compare easily, this checks that each datagram
	// handed out carries the seqnum it is listed under.
	std::vector<std::pair<u16, bool>> result;
	for (const OutgoingReliableBuffer::Resend &r : due) {
		EXPECT_EQ(readU16(&r.datagram[8]), r.seqnum);
		result.emplace_back(r.seqnum, r.on_timer);
	}
	return result;
}

const f64 RTO = 0.5;
const f64 LOSS_DELAY = 0.1;
} // namespace

TEST(OutgoingReliableBuffer, AcknowledgementGivesASampleOnlyForPacketsSentOnce)
{
	OutgoingReliableBuffer buffer;
	sendAll(buffer, 65535, 2, 1.0);
	f64 rtt = 0;
	// Sent at 1.0 and acknowledged at 1.25, which gives 0.25. The packet leaves the buffer with
	// it, so the same acknowledgement again returns false.
	ASSERT_TRUE(buffer.acknowledge(65535, 1.25, rtt));
	EXPECT_DOUBLE_EQ(rtt, 0.25);
	EXPECT_FALSE(buffer.acknowledge(65535, 1.3, rtt));

	// Seqnum 0 goes again on the timer; its acknowledgement may answer
	// either sending.
	EXPECT_EQ(resent(buffer.takeDue(1.5, RTO, LOSS_DELAY)),
			(std::vector<std::pair<u16, bool>>{{0, true}}));
	ASSERT_TRUE(buffer.acknowledge(0, 1.55, rtt));
	// A negative sample means that none could be taken, the value which Peer::reportRTT ignores.
	// The acknowledgement itself still counts and removes the packet.
	EXPECT_LT(rtt, 0.0);
	EXPECT_TRUE(buffer.empty());
}

TEST(OutgoingReliableBuffer, LossIsFoundByLaterAcknowledgementsOrTheTimer)
{
	// Five packets, seqnums 10 to 14, sent at time 0; then acknowledgements
	// at `at`, then takeDue at `check`.
	struct Case {
		const char *what;
		std::vector<u16> acked;
		f64 at, check;
		std::vector<std::pair<u16, bool>> due;
	};
	// A packet is lost once one sent at least three later is acknowledged, or once any later one
	// is and the loss delay has passed. With 13 acknowledged, 10 is three behind but 11 just two.
	// With 14, both 10 and 11 qualify while 12 is two behind. In the last case 12 was sent after
	// the acknowledged 11, so it has to wait for the timer, and the two resends allowed per call
	// are then used up.
	const Case cases[] = {
		{"three sent after it, up to an acknowledged one", {13}, 0.01, 0.01, {{10, false}}},
		{"fewer than three after it, not waited long", {11}, 0.01, 0.05, {}},
		{"fewer than three after it, waited the loss delay", {11}, 0.01, 0.11, {{10, false}}},
		{"the newest acknowledged: all before it", {14}, 0.01, 0.01, {{10, false}, {11, false}}},
		{"nothing acknowledged before the time-out", {}, 0.0, 0.49, {}},
		{"nothing acknowledged at the time-out: the oldest", {}, 0.0, 0.5,
				{{10, true}, {11, true}}},
		{"the early one found lost, then the oldest on the timer", {11}, 0.01, 0.5,
				{{10, false}, {12, true}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		OutgoingReliableBuffer buffer;
		sendAll(buffer, 10, 5, 0.0);
		f64 rtt;
		for (u16 seqnum : c.acked)
			ASSERT_TRUE(buffer.acknowledge(seqnum, c.at, rtt));
		EXPECT_EQ(resent(buffer.takeDue(c.check, RTO, LOSS_DELAY)), c.due);
		// What went again waits afresh, and the timer waits a time-out.
		EXPECT_TRUE(buffer.takeDue(c.check, RTO, LOSS_DELAY).empty());
	}
}

TEST(OutgoingReliableBuffer, TheTimerSendsAFewOfTheOldestPerTimeOut)
{
	OutgoingReliableBuffer buffer;
	sendAll(buffer, 10, 6, 0.0);
	// Expired together; they go two per time-out, oldest first.
	const std::vector<std::vector<std::pair<u16, bool>>> expected = {
		{{10, true}, {11, true}}, {{12, true}, {13, true}}, {{14, true}, {15, true}},
		{{10, true}, {11, true}}};
	// Round i runs at 0.5 * (i + 1). At 1.0 packets 10 and 11 have expired again, but their
	// resends put them behind 12 to 15, so their turn comes back in the fourth round.
	for (size_t i = 0; i < expected.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(resent(buffer.takeDue(RTO * (i + 1), RTO, LOSS_DELAY)), expected[i]);
		// 0.4 after a firing is less than a time-out, so the packets that expired with the others
		// have to keep waiting.
		EXPECT_TRUE(buffer.takeDue(RTO * (i + 1) + 0.4, RTO, LOSS_DELAY).empty());
	}
}

TEST(OutgoingReliableBuffer, AResentPacketIsLostOnlyByWhatCameAfterItsResend)
{
	OutgoingReliableBuffer buffer;
	// Sendings are numbered 1 to 4 here, and each resend takes the next number. Packet 10 becomes
	// 5, then 11 and 12 become 6 and 7, and packet 14 below is sent as 8.
	sendAll(buffer, 10, 4, 0.0);
	f64 rtt;
	ASSERT_TRUE(buffer.acknowledge(13, 0.01, rtt));
	EXPECT_EQ(resent(buffer.takeDue(0.01, RTO, LOSS_DELAY)),
			(std::vector<std::pair<u16, bool>>{{10, false}}));
	// 11 and 12 are lost by time; 10 went again after the acknowledged 13.
	EXPECT_EQ(resent(buffer.takeDue(0.25, RTO, LOSS_DELAY)),
			(std::vector<std::pair<u16, bool>>{{11, false}, {12, false}}));
	sendAll(buffer, 14, 1, 0.3);
	// Acknowledging sending 8 puts packet 10, sending 5, three behind, so it is lost at once. 11
	// and 12 are two and one behind and were resent at 0.25, so they wait until more than 0.1 has
	// passed, which 0.36 satisfies.
	ASSERT_TRUE(buffer.acknowledge(14, 0.31, rtt));
	// Now all three were sent before the acknowledged 14.
	EXPECT_EQ(resent(buffer.takeDue(0.31, RTO, LOSS_DELAY)),
			(std::vector<std::pair<u16, bool>>{{10, false}}));
	EXPECT_EQ(resent(buffer.takeDue(0.36, RTO, LOSS_DELAY)),
			(std::vector<std::pair<u16, bool>>{{11, false}, {12, false}}));
}

// A loss found by the acknowledgement of a packet sent only once is a loss
// of the link; after resends on the timer, an acknowledgement may answer an
// earlier transmission, and a receiver that is merely slow makes packets
// look lost.
TEST(OutgoingReliableBuffer, SurelyLostOnlyWhenTheRevealingAcknowledgementIsUnambiguous)
{
	struct Case {
		const char *what;
		// Packets 0..3 go at time 0; the timer fires once at 0.6 (resending
		// the two oldest) when timer_first; then acked is acknowledged.
		bool timer_first;
		u16 acked;
		std::vector<std::pair<u16, bool>> found_lost;
	};
	const Case cases[] = {
		{"a later packet sent once", false, 3, {{0, true}, {1, true}}},
		{"a packet resent on the timer", true, 0, {{2, false}, {3, false}}},
		{"a packet sent once, after resends of earlier ones", true, 3, {{2, true}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		OutgoingReliableBuffer buffer;
		sendAll(buffer, 0, 4, 0.0);
		if (c.timer_first) {
			ASSERT_EQ(buffer.takeDue(0.6, RTO, LOSS_DELAY).size(), 2u);
		}
		f64 rtt = 0;
		ASSERT_TRUE(buffer.acknowledge(c.acked, 0.7, rtt));
		std::vector<std::pair<u16, bool>> found;
		for (const OutgoingReliableBuffer::Resend &r : buffer.takeDue(0.75, RTO, LOSS_DELAY)) {
			if (!r.on_timer)
				found.emplace_back(r.seqnum, r.surely_lost);
		}
		EXPECT_EQ(found, c.found_lost);
	}
}

TEST(OutgoingReliableBuffer, OldestAgeIsTheFirstSendingOfThePacketsInFlight)
{
	OutgoingReliableBuffer buffer;
	EXPECT_EQ(buffer.oldestAge(5.0), 0.0);
	sendAll(buffer, 1, 1, 1.0);
	sendAll(buffer, 2, 1, 2.0);
	sendAll(buffer, 3, 1, 3.0);
	// Resending does not make a packet younger.
	buffer.takeDue(2.8, 1.0, LOSS_DELAY);
	// Packet 1 went again at 2.8, yet its age counts from its first sending at 1.0.
	EXPECT_DOUBLE_EQ(buffer.oldestAge(4.0), 3.0);
	f64 rtt;
	buffer.acknowledge(1, 4.0, rtt);
	EXPECT_DOUBLE_EQ(buffer.oldestAge(4.0), 2.0);
	// Acknowledged out of order, so that the age must fall to zero whichever packet leaves last.
	buffer.acknowledge(3, 4.0, rtt);
	buffer.acknowledge(2, 4.0, rtt);
	EXPECT_EQ(buffer.oldestAge(4.0), 0.0);
}

TEST(OutgoingReliableBuffer, SeqnumStillInFlightIsRefused)
{
	OutgoingReliableBuffer buffer;
	sendAll(buffer, 7, 1, 0.0);
	EXPECT_FALSE(buffer.insert(7, datagramFor(99), loopback(9), 1.0));
	EXPECT_EQ(buffer.size(), 1u);
	EXPECT_EQ(readU16(&buffer.datagram(7)[8]), 7);
	EXPECT_DOUBLE_EQ(buffer.oldestAge(1.0), 1.0);
}

namespace
{
// The rules written out plainly: every call looks at every packet and takes
// the first few of those due.
class ReferenceBuffer
{
public:
	// transmission numbers the sendings and is renewed by each resend, as is last_sent. first_sent
	// stays as inserted, since oldestAge counts from it.
	struct Packet {
		u16 seqnum;
		f64 first_sent, last_sent;
		u64 transmission;
		u32 resends;
	};

	// Returns false for a seqnum in flight, where OutgoingReliableBuffer throws
	// AlreadyExistsException.
	bool insert(u16 seqnum, f64 now)
	{
		if (find(seqnum) != packets.end())
			return false;
		packets.push_back(Packet{seqnum, now, now, next_transmission++, 0});
		return true;
	}

	bool acknowledge(u16 seqnum, f64 now, f64 &rtt)
	{
		auto p = find(seqnum);
		if (p == packets.end())
			return false;
		rtt = p->resends == 0 ? now - p->first_sent : -1.0;
		// Acknowledgements may come in any order, so an older one must not lower the mark. Both
		// values are read before erase, which invalidates p.
		largest_acked = std::max(largest_acked, p->transmission);
		packets.erase(p);
		return true;
	}

	std::vector<std::pair<u16, bool>> takeDue(f64 now, f64 rto, f64 loss_delay)
	{
		// Decided once for the whole call, so several expired packets can go together although the
		// first of them restarts the timer.
		const bool timer_may_fire = now - timer_fired_at >= rto;
		std::vector<Packet *> due;
		for (Packet &p : packets) {
			if (isLost(p, now, loss_delay) || (timer_may_fire && now - p.last_sent >= rto))
				due.push_back(&p);
		}
		// A resent packet keeps its place in packets but has a new transmission number, so the
		// order of the vector is not the order of sending.
		std::sort(due.begin(), due.end(), [](const Packet *a, const Packet *b) {
			return a->transmission < b->transmission;
		});
		if (due.size() > RESENDS_PER_CALL_MAX)
			due.resize(RESENDS_PER_CALL_MAX);
		std::vector<std::pair<u16, bool>> result;
		for (Packet *p : due) {
			// A packet both lost and expired counts as lost and does not restart the timer. This
			// has to be settled before the loop below renews the numbers that isLost looks at.
			bool on_timer = !isLost(*p, now, loss_delay);
			if (on_timer)
				timer_fired_at = now;
			result.emplace_back(p->seqnum, on_timer);
		}
		for (Packet *p : due) {
			p->last_sent = now;
			p->transmission = next_transmission++;
			p->resends++;
		}
		return result;
	}

	bool isLost(const Packet &p, f64 now, f64 loss_delay) const
	{
		// The first test also protects the unsigned subtraction from wrapping. The waiting time
		// must exceed loss_delay, whereas the timer fires at exactly rto.
		return p.transmission < largest_acked &&
		       (largest_acked - p.transmission >= LOSS_PACKET_THRESHOLD ||
				       now - p.last_sent > loss_delay);
	}

	f64 oldestAge(f64 now) const
	{
		// Starting from now makes the age of an empty buffer zero.
		f64 oldest = now;
		for (const Packet &p : packets)
			oldest = std::min(oldest, p.first_sent);
		return now - oldest;
	}

	std::vector<Packet>::iterator find(u16 seqnum)
	{
		return std::find_if(packets.begin(), packets.end(),
				[&](const Packet &p) { return p.seqnum == seqnum; });
	}

	std::vector<Packet> packets;
	// Numbers start at 1, so a largest_acked of 0 lies below them all and nothing is lost before
	// the first acknowledgement.
	u64 next_transmission = 1;
	u64 largest_acked = 0;
	// Far enough in the past that the first expired packet need not wait for the timer.
	f64 timer_fired_at = -1e9;
};
} // namespace

TEST(OutgoingReliableBuffer, AgreesWithThePlainRulesOnRandomTraffic)
{
	for (unsigned seed = 1; seed <= 40; seed++) {
		SCOPED_TRACE(seed);
		std::mt19937 random(seed);
		std::uniform_real_distribution<f64> chance(0.0, 1.0);
		OutgoingReliableBuffer fast;
		ReferenceBuffer plain;
		// Near the wrap, so that seqnums wrap during the run.
		u16 next_seqnum = (u16)(65400 + seed);
		f64 now = 0.0;
		for (int op = 0; op < 1500; op++) {
			const f64 roll = chance(random);
			if (roll < 0.35) {
				u16 seqnum = next_seqnum++;
				// Now and then one that is still in flight comes round.
				if (chance(random) < 0.05 && !plain.packets.empty())
					seqnum = plain.packets[random() % plain.packets.size()].seqnum;
				bool kept = plain.insert(seqnum, now);
				EXPECT_EQ(fast.insert(seqnum, datagramFor(seqnum), loopback(9), now), kept);
			} else if (roll < 0.7) {
				// Mostly packets in flight, sometimes one long gone.
				u16 seqnum = plain.packets.empty() || chance(random) < 0.1
						     ? (u16)(next_seqnum - 1 - random() % 50)
						     : plain.packets[random() % plain.packets.size()].seqnum;
				f64 rtt_fast = 0, rtt_plain = 0;
				bool found = plain.acknowledge(seqnum, now, rtt_plain);
				ASSERT_EQ(fast.acknowledge(seqnum, now, rtt_fast), found);
				if (found) {
					EXPECT_DOUBLE_EQ(rtt_fast, rtt_plain);
				}
			} else if (roll < 0.9) {
				const f64 rto = 0.05 + chance(random);
				const f64 loss_delay = 0.01 + 0.3 * chance(random);
				ASSERT_EQ(resent(fast.takeDue(now, rto, loss_delay)),
						plain.takeDue(now, rto, loss_delay));
			} else {
				now += chance(random) < 0.3 ? 0.0 : 0.2 * chance(random);
			}
			ASSERT_EQ(fast.size(), plain.packets.size());
			ASSERT_DOUBLE_EQ(fast.oldestAge(now), plain.oldestAge(now));
		}
	}
}
