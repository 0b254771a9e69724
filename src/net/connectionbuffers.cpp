// The wire format's builders and the per-channel packet buffers.
#include "connection.h"

#include <algorithm>
#include <cstring>

#include "ratelimitedlog.h"

namespace con
{

// Any sender's chunks can disagree with the first chunk of their message.
static RateLimitedLog g_chunk_mismatch_log;

bool seqnum_higher(u16 a, u16 b)
{
	// The cast brings the promoted int difference back into 0..65535, which makes wrap-around
	// work: a = 3, b = 65533 gives 6, so 3 is newer. Without it a = 3, b = 10 would give -7 and
	// pass the test.
	return a != b && (u16)(a - b) <= 32768;
}

BufferedPacket makePacket(const Address &address, const u8 *data, u32 datasize,
		u32 protocol_id, u16 sender_peer_id, u8 channel)
{
	BufferedPacket p(BASE_HEADER_SIZE + datasize);
	p.address = address;
	writeU32(&p.data[0], protocol_id);
	writeU16(&p.data[4], sender_peer_id);
	writeU8(&p.data[6], channel);
	if (datasize != 0)
		std::memcpy(&p.data[BASE_HEADER_SIZE], data, datasize);
	return p;
}

BufferedPacket makePacket(const Address &address, const Bytes &data, u32 protocol_id,
		u16 sender_peer_id, u8 channel)
{
	return makePacket(address, data.data(), (u32)data.size(), protocol_id, sender_peer_id,
			channel);
}

// type, then header_size - 1 bytes the caller writes, then data.
static Bytes packetAround(u8 type, u32 header_size, const u8 *data, u32 size)
{
	Bytes b(header_size + size);
	writeU8(&b[0], type);
	if (size != 0)
		std::memcpy(&b[header_size], data, size);
	return b;
}

Bytes makeOriginalPacket(const Bytes &data)
{
	return packetAround(TYPE_ORIGINAL, 1, data.data(), (u32)data.size());
}

Bytes makeReliablePacket(const Bytes &data, u16 seqnum)
{
	Bytes b = packetAround(TYPE_RELIABLE, RELIABLE_HEADER_SIZE, data.data(), (u32)data.size());
	writeU16(&b[1], seqnum);
	return b;
}

std::list<Bytes> makeSplitPacket(const Bytes &data, u32 chunksize_max, u16 seqnum)
{
	ASSERT(chunksize_max > SPLIT_HEADER_SIZE);
	const u32 chunk_data_max = chunksize_max - SPLIT_HEADER_SIZE;
	const u32 total = (u32)data.size();
	// chunk_count and chunk_num are u16 fields: at most 65535 chunks.
	ASSERT(total == 0 || (total - 1) / chunk_data_max < 65535);
	std::list<Bytes> chunks;
	u32 start = 0;
	do {
		u32 end = std::min(start + chunk_data_max, total);
		Bytes chunk = packetAround(TYPE_SPLIT, SPLIT_HEADER_SIZE, data.data() + start,
				end - start);
		writeU16(&chunk[1], seqnum);
		writeU16(&chunk[5], (u16)chunks.size());
		chunks.push_back(std::move(chunk));
		start = end;
	} while (start < total);
	for (Bytes &chunk : chunks)
		writeU16(&chunk[3], (u16)chunks.size());
	return chunks;
}

std::list<Bytes> makeAutoSplitPacket(const Bytes &data, u32 chunksize_max, u16 &split_seqnum)
{
	if (data.size() + 1 <= chunksize_max)
		return std::list<Bytes>{makeOriginalPacket(data)};
	std::list<Bytes> chunks = makeSplitPacket(data, chunksize_max, split_seqnum);
	split_seqnum++;
	return chunks;
}

/*
	ReliablePacketBuffer
*/

static u16 reliableSeqnum(const BufferedPacket &p)
{
	// Skips the base header and the type byte, so it reads bytes 8 and 9 of the datagram.
	return readU16(&p.data[BASE_HEADER_SIZE + 1]);
}

bool ReliablePacketBuffer::insert(const BufferedPacket &p)
{
	ASSERT(p.data.size() >= BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE);
	ASSERT(p.data[BASE_HEADER_SIZE] == TYPE_RELIABLE);
	const u16 seqnum = reliableSeqnum(p);
	if (m_seqnums.count(seqnum) != 0)
		return false;
	// Packets mostly come in order, so the place is searched from the back:
	// after the last entry that is not newer than the new one.
	auto position = m_list.end();
	while (position != m_list.begin()) {
		auto previous = std::prev(position);
		if (!seqnum_higher(reliableSeqnum(*previous), seqnum))
			break;
		position = previous;
	}
	m_list.insert(position, p);
	m_seqnums.insert(seqnum);
	m_bytes += (u32)p.data.size();
	return true;
}

BufferedPacket ReliablePacketBuffer::popFirst()
{
	if (m_list.empty())
		throw NotFoundException("Buffer is empty");
	BufferedPacket p = std::move(m_list.front());
	m_list.pop_front();
	m_seqnums.erase(reliableSeqnum(p));
	m_bytes -= (u32)p.data.size();
	return p;
}

u16 ReliablePacketBuffer::getFirstSeqnum()
{
	if (m_list.empty())
		throw NotFoundException("Buffer is empty");
	return reliableSeqnum(m_list.front());
}

BufferedPacket ReliablePacketBuffer::popSeqnum(u16 seqnum)
{
	iterator found = findPacket(seqnum);
	if (found == notFound()) {
		dout_con << "Not found" << std::endl;
		throw NotFoundException("seqnum not found in buffer");
	}
	BufferedPacket p = std::move(*found);
	m_list.erase(found);
	m_seqnums.erase(seqnum);
	m_bytes -= (u32)p.data.size();
	return p;
}

ReliablePacketBuffer::iterator ReliablePacketBuffer::findPacket(u16 seqnum)
{
	// The set answers for an absent seqnum without walking the list. The walk compares for
	// equality, so it does not depend on the list's order.
	if (m_seqnums.count(seqnum) == 0)
		return m_list.end();
	for (iterator i = m_list.begin(); i != m_list.end(); ++i) {
		if (reliableSeqnum(*i) == seqnum)
			return i;
	}
	return m_list.end();
}

void ReliablePacketBuffer::print() const
{
	for (const BufferedPacket &p : m_list)
		dout_con << reliableSeqnum(p) << " ";
}

/*
	IncomingSplitBuffer
*/

u32 IncomingSplitBuffer::countIncomplete(bool reliable) const
{
	// Whatever is in m_buf is incomplete, since insert erases a message with its last chunk.
	// Refused messages count too, until their last chunk number is ticked off.
	u32 count = 0;
	for (const auto &entry : m_buf) {
		if (entry.second->reliable == reliable)
			count++;
	}
	return count;
}

IncomingSplitPacket *IncomingSplitBuffer::startMessage(u16 seqnum, u32 chunk_count,
		bool reliable)
{
	if (reliable && countIncomplete(true) >= INCOMPLETE_RELIABLE_SPLITS_MAX)
		return nullptr;
	if (!reliable && countIncomplete(false) >= INCOMPLETE_UNRELIABLE_SPLITS_MAX) {
		auto oldest = m_buf.end();
		for (auto i = m_buf.begin(); i != m_buf.end(); ++i) {
			if (!i->second->reliable &&
					(oldest == m_buf.end() || i->second->time > oldest->second->time))
				oldest = i;
		}
		dout_con << "NOTE: Removing oldest incomplete unreliable split packet" << std::endl;
		m_buf.erase(oldest);
	}
	std::unique_ptr<IncomingSplitPacket> sp(new IncomingSplitPacket());
	sp->chunk_count = chunk_count;
	sp->reliable = reliable;
	IncomingSplitPacket *result = sp.get();
	m_buf[seqnum] = std::move(sp);
	return result;
}

ChunkOutcome IncomingSplitBuffer::refuseChunk(u16 seqnum, IncomingSplitPacket *sp,
		u16 chunk_num, bool refused_now)
{
	if (refused_now) {
		sp->refused.assign(sp->chunk_count, false);
		for (const auto &chunk : sp->chunks)
			sp->refused[chunk.first] = true;
		sp->refused_count = (u32)sp->chunks.size();
		sp->chunks.clear();
		sp->byte_count = 0;
	}
	sp->refused[chunk_num] = true;
	sp->refused_count++;
	const bool complete = sp->allReceived();
	if (complete)
		m_buf.erase(seqnum);
	return refused_now || complete ? ChunkOutcome::REFUSED : ChunkOutcome::KEPT;
}

ChunkOutcome IncomingSplitBuffer::insert(const BufferedPacket &p, bool reliable,
		u32 max_message_size, Bytes &message)
{
	const u32 header_end = BASE_HEADER_SIZE + SPLIT_HEADER_SIZE;
	ASSERT(p.data.size() >= header_end);
	ASSERT(p.data[BASE_HEADER_SIZE] == TYPE_SPLIT);
	const u16 seqnum = readU16(&p.data[8]);
	const u16 chunk_count = readU16(&p.data[10]);
	const u16 chunk_num = readU16(&p.data[12]);
	const u32 chunk_size = (u32)p.data.size() - header_end;

	auto found = m_buf.find(seqnum);
	IncomingSplitPacket *sp = found == m_buf.end() ? nullptr : found->second.get();
	const u32 governing_count = sp ? sp->chunk_count : chunk_count;
	if (chunk_num >= governing_count)
		return ChunkOutcome::REFUSED;

	if (sp == nullptr)
		sp = startMessage(seqnum, chunk_count, reliable);
	if (sp == nullptr)
		return ChunkOutcome::REFUSED;

	u64 left_out = 0;
	if ((chunk_count != sp->chunk_count || reliable != sp->reliable) &&
			g_chunk_mismatch_log.admit(logKey(p.address), left_out)) {
		if (chunk_count != sp->chunk_count)
			derr_con << "Connection: WARNING: chunk_count=" << chunk_count
				 << " != sp->chunk_count=" << sp->chunk_count;
		else
			derr_con << "Connection: WARNING: reliable=" << (reliable ? 1 : 0)
				 << " != sp->reliable=" << (sp->reliable ? 1 : 0);
		derr_con << RateLimitedLog::leftOutNote(left_out) << std::endl;
	}
	if (sp->refused.empty() ? sp->chunks.count(chunk_num) != 0 : sp->refused[chunk_num])
		return ChunkOutcome::DUPLICATE;

	// Every chunk still missing carries at least one byte.
	const bool refused_now = sp->refused.empty() &&
			sp->byte_count + chunk_size + (sp->chunk_count - sp->chunks.size() - 1) >
					max_message_size;
	if (refused_now || !sp->refused.empty())
		return refuseChunk(seqnum, sp, chunk_num, refused_now);

	sp->chunks[chunk_num] = Bytes(p.data.begin() + header_end, p.data.end());
	sp->byte_count += chunk_size;
	if (!sp->allReceived())
		return ChunkOutcome::KEPT;

	message.clear();
	message.reserve(sp->byte_count);
	for (const auto &chunk : sp->chunks)
		message.insert(message.end(), chunk.second.begin(), chunk.second.end());
	m_buf.erase(seqnum);
	return ChunkOutcome::COMPLETE;
}

void IncomingSplitBuffer::removeUnreliableTimedOuts(f32 dtime, f32 timeout)
{
	for (auto i = m_buf.begin(); i != m_buf.end();) {
		IncomingSplitPacket &sp = *i->second;
		if (sp.reliable) {
			++i;
			continue;
		}
		// insert never resets time, so this measures from the message's start, not from its latest
		// chunk. Refused unreliable messages age out here as well.
		sp.time += dtime;
		if (sp.time < timeout) {
			++i;
			continue;
		}
		dout_con << "NOTE: Removing timed out unreliable split packet" << std::endl;
		i = m_buf.erase(i);
	}
}

} // namespace con
