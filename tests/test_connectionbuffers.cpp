// The wire format's builders and the per-channel buffers, without sockets.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "connection.h"
#include "netfixtures.h"
#include "ratelimitedlog.h"

using namespace con;

namespace
{
const u32 TEST_PROTOCOL = 0x12345678;

// A whole datagram around a reliable packet with seqnum.
BufferedPacket reliableDatagram(u16 seqnum, u8 payload = 100)
{
	Bytes inner = makeOriginalPacket(toBuffer(std::vector<u8>{payload}));
	Bytes packet = makeReliablePacket(inner, seqnum);
	return makePacket(loopback(10), packet, TEST_PROTOCOL, 2, 0);
}

// Empties the buffer while reading it, so a check of size() or getFirstSeqnum() has to come before
// this call.
std::vector<u16> seqnumsOf(ReliablePacketBuffer &buffer)
{
	std::vector<u16> seqnums;
	while (!buffer.empty())
		seqnums.push_back(readU16(&buffer.popFirst().data[8]));
	return seqnums;
}

// A whole datagram around one split chunk.
BufferedPacket splitDatagram(u16 seqnum, u16 chunk_count, u16 chunk_num,
		const std::vector<u8> &data)
{
	// The split header is written by hand, high byte first, so that tests can pass combinations
	// such as chunk 3 of 2 or a count of 0.
	std::vector<u8> packet{TYPE_SPLIT, (u8)(seqnum >> 8), (u8)seqnum, (u8)(chunk_count >> 8),
			(u8)chunk_count, (u8)(chunk_num >> 8), (u8)chunk_num};
	packet.insert(packet.end(), data.begin(), data.end());
	return makePacket(loopback(10), packet.data(), (u32)packet.size(), TEST_PROTOCOL, 2, 0);
}

// Inserts a chunk; true when it completed the message.
bool insertChunk(IncomingSplitBuffer &buffer, BufferedPacket p, bool reliable,
		std::vector<u8> *message = nullptr, u32 limit = 10000)
{
	Bytes completed;
	if (buffer.insert(p, reliable, limit, completed) != ChunkOutcome::COMPLETE)
		return false;
	if (message)
		*message = completed;
	return true;
}

// What insert made of a chunk that completes nothing.
ChunkOutcome outcomeOf(IncomingSplitBuffer &buffer, BufferedPacket p, bool reliable,
		u32 limit = 10000)
{
	Bytes completed;
	return buffer.insert(p, reliable, limit, completed);
}
} // namespace

TEST(WireFormat, DatagramAndReliableBytes)
{
	std::vector<u8> data{100};
	BufferedPacket p = makePacket(loopback(10), data.data(), 1, TEST_PROTOCOL, 123, 2);
	EXPECT_EQ(toVector(p.data), (std::vector<u8>{0x12, 0x34, 0x56, 0x78, 0x00, 0x7b, 0x02, 0x64}));
	EXPECT_EQ(p.address, loopback(10));

	EXPECT_EQ(toVector(makeReliablePacket(toBuffer(data), 34352)),
			(std::vector<u8>{0x03, 0x86, 0x30, 0x64}));
	EXPECT_EQ(toVector(makeOriginalPacket(Bytes())), (std::vector<u8>{0x01}));

	Bytes protocol_bytes(4);
	writeU32(&protocol_bytes[0], PROTOCOL_ID);
	EXPECT_EQ(toVector(protocol_bytes), (std::vector<u8>{0x4f, 0x45, 0x74, 0x03}));
}

TEST(WireFormat, AutoSplitChoosesByRoom)
{
	u16 split_seqnum = 65535;
	std::list<Bytes> whole =
			makeAutoSplitPacket(toBuffer(patternMessage(501, 1)), 502, split_seqnum);
	ASSERT_EQ(whole.size(), 1u);
	EXPECT_EQ(whole.front().size(), 502u);
	EXPECT_EQ(whole.front()[0], TYPE_ORIGINAL);
	EXPECT_EQ(split_seqnum, 65535);

	std::vector<u8> data = patternMessage(502, 1);
	std::list<Bytes> chunks = makeAutoSplitPacket(toBuffer(data), 502, split_seqnum);
	EXPECT_EQ(split_seqnum, 0);
	ASSERT_EQ(chunks.size(), 2u);
	const u32 data_sizes[] = {495, 7};
	u16 chunk_num = 0;
	std::vector<u8> joined;
	for (Bytes &chunk : chunks) {
		ASSERT_EQ(chunk.size(), SPLIT_HEADER_SIZE + data_sizes[chunk_num]);
		EXPECT_EQ(chunk[0], TYPE_SPLIT);
		EXPECT_EQ(readU16(&chunk[1]), 65535);
		EXPECT_EQ(readU16(&chunk[3]), 2);
		EXPECT_EQ(readU16(&chunk[5]), chunk_num);
		joined.insert(joined.end(), &chunk[7], &chunk[7] + data_sizes[chunk_num]);
		chunk_num++;
	}
	EXPECT_EQ(joined, data);
}

TEST(WireFormat, SplitChunksCoverTheDataExactly)
{
	struct Case { u32 size; u32 chunksize_max; u32 chunks; u32 last_data; };
	const Case cases[] = {
		{1100, 502, 3, 110},
		{990, 502, 2, 495},
		{991, 502, 3, 1},
		{1100, 505, 3, 104},
		{65535, 8, 65535, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		std::list<Bytes> chunks =
				makeSplitPacket(toBuffer(patternMessage(c.size, 3)), c.chunksize_max, 9);
		ASSERT_EQ(chunks.size(), c.chunks);
		EXPECT_EQ(chunks.back().size(), SPLIT_HEADER_SIZE + c.last_data);
		EXPECT_EQ(readU16(&chunks.back()[3]), c.chunks);
		EXPECT_EQ(readU16(&chunks.back()[5]), c.chunks - 1);
		for (Bytes &chunk : chunks)
			EXPECT_LE(chunk.size(), c.chunksize_max);
	}
}

TEST(WireFormat, SeqnumHigherWrapsAround)
{
	struct Case { u16 a; u16 b; bool higher; };
	// A number is higher if it lies at most 32768 steps ahead, counted round the wrap. At exactly
	// half the range both directions hold, so 32768 and 0 are each higher than the other; one step
	// further, 32769 counts as behind 0. Equal numbers are not higher.
	const Case cases[] = {
		{0, 65535, true}, {5, 3, true}, {65535, 0, false}, {3, 5, false},
		{7, 7, false}, {32768, 0, true}, {0, 32768, true}, {32769, 0, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
		EXPECT_EQ(seqnum_higher(c.a, c.b), c.higher);
	}
}

TEST(ReliablePacketBuffer, KeepsWrapAroundOrderAndRefusesDuplicates)
{
	ReliablePacketBuffer buffer;
	for (u16 seqnum : {65534, 2, 65535, 0}) {
		BufferedPacket p = reliableDatagram(seqnum);
		buffer.insert(p);
	}
	EXPECT_FALSE(buffer.insert(reliableDatagram(65535))) << "duplicate accepted";
	EXPECT_EQ(buffer.size(), 4u);
	EXPECT_EQ(buffer.getFirstSeqnum(), 65534);
	EXPECT_EQ(seqnumsOf(buffer), (std::vector<u16>{65534, 65535, 0, 2}));
	EXPECT_EQ(buffer.byteCount(), 0u);

	// Sent in this order and never acknowledged, these span more than half
	// the range; a duplicate far from the back is still found.
	for (u16 seqnum : {0, 20000, 40000, 60000}) {
		BufferedPacket p = reliableDatagram(seqnum);
		buffer.insert(p);
	}
	for (u16 seqnum : {0, 20000, 40000, 60000}) {
		SCOPED_TRACE(seqnum);
		EXPECT_FALSE(buffer.insert(reliableDatagram(seqnum)));
	}
	EXPECT_EQ(seqnumsOf(buffer), (std::vector<u16>{0, 20000, 40000, 60000}));
}

TEST(ReliablePacketBuffer, EmptyAndMissingLookupsThrow)
{
	ReliablePacketBuffer buffer;
	EXPECT_THROW(buffer.popFirst(), con::NotFoundException);
	EXPECT_THROW(buffer.getFirstSeqnum(), con::NotFoundException);
	BufferedPacket p = reliableDatagram(5);
	buffer.insert(p);
	// findPacket reports a missing seqnum through the notFound() iterator, whereas popSeqnum
	// throws for it.
	EXPECT_EQ(buffer.findPacket(6), buffer.notFound());
	try {
		buffer.popSeqnum(6);
		FAIL() << "absent seqnum popped";
	} catch (con::NotFoundException &e) {
		EXPECT_STREQ(e.what(), "seqnum not found in buffer");
	}
	// The failed pop of 6 must have left packet 5 in place.
	EXPECT_EQ(readU16(&buffer.popSeqnum(5).data[8]), 5);
	EXPECT_TRUE(buffer.empty());
}

TEST(IncomingSplitBuffer, ReassemblesInAnyOrderOnce)
{
	const std::vector<std::vector<u8>> parts{{1, 2, 3}, {4, 5}, {6}};
	const std::vector<std::vector<u16>> orders{{2, 0, 1}, {0, 1, 2}, {1, 2, 0}};
	for (const std::vector<u16> &order : orders) {
		IncomingSplitBuffer buffer;
		std::vector<u8> message;
		EXPECT_FALSE(insertChunk(buffer, splitDatagram(7, 3, order[0], parts[order[0]]), true));
		EXPECT_FALSE(insertChunk(buffer, splitDatagram(7, 3, order[1], parts[order[1]]), true));
		EXPECT_EQ(outcomeOf(buffer, splitDatagram(7, 3, order[1], {9}), true),
				ChunkOutcome::DUPLICATE);
		EXPECT_TRUE(insertChunk(buffer, splitDatagram(7, 3, order[2], parts[order[2]]), true,
				&message));
		EXPECT_EQ(message, (std::vector<u8>{1, 2, 3, 4, 5, 6}));
		EXPECT_EQ(buffer.size(), 0u);
	}
}

TEST(IncomingSplitBuffer, RefusesChunkNumbersOutsideTheCount)
{
	struct Case { u16 chunk_count; u16 chunk_num; };
	const Case cases[] = {{2, 2}, {2, 65535}, {0, 0}, {1, 1}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.chunk_num);
		IncomingSplitBuffer buffer;
		EXPECT_EQ(outcomeOf(buffer, splitDatagram(1, c.chunk_count, c.chunk_num, {1}), false),
				ChunkOutcome::REFUSED);
		EXPECT_EQ(buffer.size(), 0u);
	}
	// A later chunk that names a larger count is measured by the first one.
	IncomingSplitBuffer buffer;
	EXPECT_FALSE(insertChunk(buffer, splitDatagram(1, 2, 0, {1}), false));
	EXPECT_EQ(outcomeOf(buffer, splitDatagram(1, 5, 3, {1}), false), ChunkOutcome::REFUSED);
	std::vector<u8> message;
	EXPECT_TRUE(insertChunk(buffer, splitDatagram(1, 2, 1, {2}), false, &message));
	EXPECT_EQ(message, (std::vector<u8>{1, 2}));
}

TEST(IncomingSplitBuffer, RefusesMessagesLargerThanTheLimit)
{
	// Chunks of 10 bytes for a message of 4 chunks; every missing chunk is
	// at least one byte. Refused with the chunk that shows the message too
	// large, then taken in quietly until its last chunk, which ends it.
	struct Case { const char *what; u32 limit; std::vector<u16> order; u32 refusing; };
	const Case cases[] = {
		{"first chunk shows it", 12, {0, 1, 2, 3}, 0},
		{"second chunk shows it", 21, {3, 1, 0, 2}, 1},
		{"last chunk shows it", 39, {2, 0, 1, 3}, 3},
	};
	for (bool reliable : {true, false}) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(c.what) + (reliable ? ", reliable" : ", unreliable"));
			IncomingSplitBuffer buffer;
			for (u32 i = 0; i < c.order.size(); i++) {
				BufferedPacket chunk = splitDatagram(1, 4, c.order[i], patternMessage(10, 0));
				if (i == c.refusing || i + 1 == c.order.size())
					EXPECT_EQ(outcomeOf(buffer, chunk, reliable, c.limit),
							ChunkOutcome::REFUSED);
				else
					EXPECT_FALSE(insertChunk(buffer, chunk, reliable, nullptr, c.limit));
				if (i > c.refusing && i + 1 < c.order.size()) {
					BufferedPacket again = splitDatagram(1, 4, c.order[i], {1});
					EXPECT_EQ(outcomeOf(buffer, again, reliable, c.limit),
							ChunkOutcome::DUPLICATE);
				}
			}
			EXPECT_EQ(buffer.size(), 0u);
			// The seqnum is free again for a message that fits.
			std::vector<u8> message;
			EXPECT_FALSE(insertChunk(buffer, splitDatagram(1, 2, 0, {1, 2}), reliable));
			EXPECT_TRUE(insertChunk(buffer, splitDatagram(1, 2, 1, {3}), reliable, &message));
			EXPECT_EQ(message, (std::vector<u8>{1, 2, 3}));
		}
	}
	// Exactly at the limit is fine.
	IncomingSplitBuffer buffer;
	std::vector<u8> message;
	EXPECT_FALSE(insertChunk(buffer, splitDatagram(2, 2, 0, patternMessage(3, 0)), true,
			nullptr, 5));
	EXPECT_TRUE(insertChunk(buffer, splitDatagram(2, 2, 1, patternMessage(2, 0)), true,
			&message, 5));
	EXPECT_EQ(message.size(), 5u);
}

// Chunks that disagree with the first chunk of their message (its count,
// or whether it came reliably) can come from anyone, one per datagram: the
// warning about them is rate-limited, keeping its wording.
TEST(IncomingSplitBuffer, DisagreeingChunksCostAFewLinesNotOneEach)
{
	struct Case { const char *what; u16 count; bool reliable; const char *line; u16 port; };
	const Case cases[] = {
		{"another count", 9, false, "Connection: WARNING: chunk_count=9 != sp->chunk_count=200",
				101},
		{"reliable", 200, true, "Connection: WARNING: reliable=1 != sp->reliable=0", 102},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::ostringstream captured;
		std::ostream *saved = derr_con_ptr;
		derr_con_ptr = &captured;
		IncomingSplitBuffer buffer;
		auto chunk = [&c](u16 count, u16 num) {
			BufferedPacket p = splitDatagram(5, count, num, {1});
			p.address = loopback(c.port);
			return p;
		};
		insertChunk(buffer, chunk(200, 0), false);
		for (u16 i = 1; i < 200; i++)
			insertChunk(buffer, chunk(c.count, i), c.reliable);
		derr_con_ptr = saved;
		const std::string text = captured.str();
		size_t lines = 0;
		for (size_t at = text.find("Connection: WARNING:"); at != std::string::npos;
				at = text.find("Connection: WARNING:", at + 1))
			lines++;
		EXPECT_NE(text.find(c.line), std::string::npos) << text;
		EXPECT_GE(lines, 1u);
		EXPECT_LE(lines, RateLimitedLog::PER_SENDER_DEFAULT);
	}
}

TEST(IncomingSplitBuffer, UnreliableAgesOutReliableStays)
{
	IncomingSplitBuffer buffer;
	EXPECT_FALSE(insertChunk(buffer, splitDatagram(1, 2, 0, {1}), false));
	EXPECT_FALSE(insertChunk(buffer, splitDatagram(2, 2, 0, {1}), true));
	// The first argument is the time passed, which adds up over calls. At 20 the unreliable
	// message is younger than the time-out of 30; the next 10 bring it to exactly 30, which is
	// enough to remove it.
	buffer.removeUnreliableTimedOuts(20.0f, 30.0f);
	EXPECT_EQ(buffer.size(), 2u);
	buffer.removeUnreliableTimedOuts(10.0f, 30.0f);
	EXPECT_EQ(buffer.size(), 1u);
	buffer.removeUnreliableTimedOuts(1000.0f, 30.0f);
	EXPECT_EQ(buffer.size(), 1u);
	// The reliable one is still whole-able; the unreliable one is gone.
	EXPECT_TRUE(insertChunk(buffer, splitDatagram(2, 2, 1, {2}), true));
	// With chunk 0 gone, this chunk begins a new incomplete message instead of completing the old
	// one.
	EXPECT_FALSE(insertChunk(buffer, splitDatagram(1, 2, 1, {2}), false));
}

TEST(IncomingSplitBuffer, CapsIncompleteMessagesPerKind)
{
	IncomingSplitBuffer buffer;
	for (u16 seqnum = 0; seqnum < INCOMPLETE_RELIABLE_SPLITS_MAX; seqnum++)
		EXPECT_FALSE(insertChunk(buffer, splitDatagram(seqnum, 2, 0, {1}), true));
	EXPECT_EQ(outcomeOf(buffer, splitDatagram(100, 2, 0, {1}), true), ChunkOutcome::REFUSED);

	// Unreliable ones make room by dropping the one that waited longest.
	const u16 first_unreliable = 1000;
	for (u16 i = 0; i < INCOMPLETE_UNRELIABLE_SPLITS_MAX; i++) {
		EXPECT_FALSE(insertChunk(buffer, splitDatagram(first_unreliable + i, 2, 0, {1}), false));
		buffer.removeUnreliableTimedOuts(0.01f, 30.0f);
	}
	EXPECT_FALSE(insertChunk(buffer, splitDatagram(5000, 2, 0, {1}), false));
	EXPECT_EQ(buffer.size(), INCOMPLETE_RELIABLE_SPLITS_MAX + INCOMPLETE_UNRELIABLE_SPLITS_MAX);
	EXPECT_TRUE(insertChunk(buffer, splitDatagram(first_unreliable + 1, 2, 1, {2}), false));
	EXPECT_FALSE(insertChunk(buffer, splitDatagram(first_unreliable, 2, 1, {2}), false));
	// The reliable ones survived it all.
	EXPECT_TRUE(insertChunk(buffer, splitDatagram(0, 2, 1, {2}), true));
}

TEST(Peer, RoundTripEstimateSmoothsBacksOffAndRecovers)
{
	// A step is a sample in seconds, or BACK_OFF for a resend on the timer.
	const float BACK_OFF = -2.0f;
	struct Case { std::vector<float> steps; float avg_rtt; float resend_timeout; };
	// The time-out is the average plus four times the variation. After 0.1 the variation is 0.05,
	// giving 0.3. A sample of 0.2 moves it to 0.05 + (0.1 - 0.05) / 4 = 0.0625 and the average to
	// 0.1125, giving 0.3625. Each back-off doubles the time-out, 0.3 to 0.6 to 1.2, up to
	// RESEND_TIMEOUT_MAX. In the last row the second 0.1 shrinks the variation to 0.0375, hence
	// 0.25.
	const Case cases[] = {
		// The first sample sets the variation to half of it.
		{{0.1f}, 0.1f, 0.3f},
		// Then 1/8 of the difference for the average, 1/4 for the variation.
		{{0.1f, 0.2f}, 0.1125f, 0.3625f},
		{{1.0f}, 1.0f, 3.0f},
		{{0.01f}, 0.01f, RESEND_TIMEOUT_MIN},
		// No sample changes nothing.
		{{-1.0f}, -1.0f, RESEND_TIMEOUT_INITIAL},
		{{BACK_OFF}, -1.0f, 2 * RESEND_TIMEOUT_INITIAL},
		{{0.1f, BACK_OFF, BACK_OFF}, 0.1f, 1.2f},
		{{0.1f, BACK_OFF, BACK_OFF, BACK_OFF, BACK_OFF}, 0.1f, RESEND_TIMEOUT_MAX},
		// A fresh sample ends the back-off at once.
		{{0.1f, BACK_OFF, BACK_OFF, BACK_OFF, 0.1f}, 0.1f, 0.25f},
	};
	for (const Case &c : cases) {
		Peer peer(2, loopback(1));
		for (float step : c.steps) {
			if (step == BACK_OFF)
				peer.backOff();
			else
				peer.reportRTT(step);
		}
		EXPECT_NEAR(peer.avg_rtt, c.avg_rtt, 1e-5);
		EXPECT_NEAR(peer.resend_timeout, c.resend_timeout, 1e-5);
	}
}

TEST(Peer, LossDelayFollowsTheLargerRoundTrip)
{
	Peer peer(2, loopback(1));
	// Before a first sample the initial resend time-out stands in for the round trip.
	EXPECT_NEAR(peer.lossDelay(), LOSS_TIME_THRESHOLD * RESEND_TIMEOUT_INITIAL, 1e-6);
	peer.reportRTT(0.2f);
	// 0.225 is 0.2 times a threshold of 1.125.
	EXPECT_NEAR(peer.lossDelay(), 0.225f, 1e-6);
	// A latest sample above the average counts.
	peer.reportRTT(0.4f);
	// The average has moved just to 0.225, so the delay must come from the latest sample, 0.4.
	EXPECT_NEAR(peer.lossDelay(), LOSS_TIME_THRESHOLD * 0.4f, 1e-6);
	Peer fast(3, loopback(1));
	// Zero is a valid sample, unlike a negative one; the delay it leads to is raised to
	// LOSS_DELAY_MIN.
	fast.reportRTT(0.0f);
	EXPECT_NEAR(fast.lossDelay(), LOSS_DELAY_MIN, 1e-6);
}
