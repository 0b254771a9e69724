#include "remoteclient.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "blockshells.h"
#include "protocol.h"
#include "ratelimitedlog.h"
#include "server.h"

// The object message stops collecting block records past this size.
static const u32 MAX_OBJECTDATA_SIZE = 450;

v3s16 RemoteClient::playerBlockPos(Player *player)
{
	return getNodeBlockPos(floatToInt(player->getPosition()));
}

u64 RemoteClient::sentKey(v3s16 p)
{
	// Each coordinate passes through u16, so that a negative one does not spread its sign bits
	// over the others: (-1, 2, 0) gives 0x2ffff.
	return (u64)(u16)p.X | (u64)(u16)p.Y << 16 | (u64)(u16)p.Z << 32;
}

v3s16 RemoteClient::positionOfKey(u64 key)
{
	return v3s16((s16)(u16)key, (s16)(u16)(key >> 16), (s16)(u16)(key >> 32));
}

int RemoteClient::resetNearestUnsentTo(v3s16 p)
{
	const v3s16 offset = p - m_last_center;
	const int distance = std::max({std::abs((int)offset.X), std::abs((int)offset.Y),
			std::abs((int)offset.Z)});
	// The distance is only ever lowered here: from 5, a block in shell 3 brings it to 3 and one in
	// shell 7 leaves it.
	if (distance < m_nearest_unsent_d)
		m_nearest_unsent_d = (s16)distance;
	return distance;
}

void RemoteClient::sentBlock(v3s16 p)
{
	m_last_search.valid = false;
	MutexAutoLock lock(m_blocks_sending_mutex);
	if (m_blocks_sending.size() > 15) {
		dstream << "RemoteClient::SentBlock(): "
			<< "m_blocks_sending.size()=" << m_blocks_sending.size() << std::endl;
	}
	if (m_blocks_sending.count(p) != 0)
		dstream << "RemoteClient::SentBlock(): Sent block already in m_blocks_sending"
			<< std::endl;
	else
		m_blocks_sending[p] = getTimeMs();
	m_sent_box.addPoint(p);
	m_changed_in_flight.erase(p);
}

void RemoteClient::gotBlock(v3s16 p)
{
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	if (m_blocks_sending.erase(p) == 0) {
		// A client's GOTBLOCKS may name any positions, each one a line.
		limitedLine("unknown block acknowledged", peer_id, dstream)
				<< "RemoteClient::GotBlock(): Didn't find in m_blocks_sending";
		// The client holds the block as it was before it changed: it
		// stays unsent, so the new one goes out.
		if (m_changed_in_flight.erase(p) != 0)
			return;
	}
	m_blocks_sent.insert(sentKey(p));
	m_sent_box.addPoint(p);
	m_sent_cube.set(p, true);
	m_changes++;
}

void RemoteClient::setBlockNotSent(v3s16 p)
{
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	resetNearestUnsentTo(p);
	noteWalkChange(p);
	forgetInFlight(p);
	m_blocks_sent.erase(sentKey(p));
	m_sent_cube.set(p, false);
	m_changes++;
}

void RemoteClient::setBlocksNotSent(const std::map<v3s16, MapBlock *> &blocks)
{
	const s16 d_max = m_settings.max_block_send_distance;
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	// Blocks beyond the send distance that the client does not hold change
	// nothing its search sees (until it moves, which starts a search anyway).
	bool seen = false;
	for (const auto &entry : blocks) {
		const int distance = resetNearestUnsentTo(entry.first);
		noteWalkChange(entry.first);
		const size_t held = m_sent_box.contains(entry.first)
				? forgetInFlight(entry.first) + m_blocks_sent.erase(sentKey(entry.first))
				: 0;
		m_sent_cube.set(entry.first, false);
		seen = seen || held != 0 || distance <= d_max;
	}
	if (seen)
		m_changes++;
}

void RemoteClient::noteWalkChange(v3s16 p)
{
	// Positions outside the cube are not noted. Once the list is full the flag says that it is
	// incomplete, and the list grows no further.
	if (!m_sent_cube.contains(p))
		return;
	if (m_walk_changes.size() >= WALK_CHANGES_MAX)
		m_walk_changes_overflowed = true;
	else
		m_walk_changes.push_back(p);
}

size_t RemoteClient::forgetInFlight(v3s16 p)
{
	auto found = m_blocks_sending.find(p);
	if (found == m_blocks_sending.end())
		return 0;
	m_changed_in_flight[p] = found->second;
	m_blocks_sending.erase(found);
	return 1;
}

void RemoteClient::blocksRead(const std::vector<v3s16> &blocks)
{
	const s32 d_max = m_settings.max_block_send_distance;
	MutexAutoLock lock(m_blocks_sent_mutex);
	bool seen = false;
	for (const v3s16 &p : blocks) {
		noteWalkChange(p);
		const v3s16 offset = p - m_last_center;
		seen = seen || std::max({std::abs((s32)offset.X), std::abs((s32)offset.Y),
					       std::abs((s32)offset.Z)}) <= d_max;
	}
	if (seen)
		m_changes++;
}

void RemoteClient::emergeDone()
{
	MutexAutoLock lock(m_blocks_sent_mutex);
	m_changes++;
}

void RemoteClient::printInfo(std::ostream &o)
{
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	o << "RemoteClient " << peer_id << ": "
	  << ", m_blocks_sent.size()=" << m_blocks_sent.size()
	  << ", m_blocks_sending.size()=" << m_blocks_sending.size()
	  << ", m_nearest_unsent_d=" << m_nearest_unsent_d << std::endl;
}

u32 RemoteClient::getSendingCount()
{
	MutexAutoLock lock(m_blocks_sending_mutex);
	return (u32)(m_blocks_sending.size() + m_changed_in_flight.size());
}

u32 RemoteClient::getRecentSendingCount()
{
	const u32 now = getTimeMs();
	MutexAutoLock lock(m_blocks_sending_mutex);
	u32 count = 0;
	for (const std::map<v3s16, u32> *in_flight : {&m_blocks_sending, &m_changed_in_flight}) {
		for (const auto &entry : *in_flight) {
			if (now - entry.second < BLOCK_SERVER_LIMIT_TIMEOUT_MS)
				count++;
		}
	}
	return count;
}

u16 RemoteClient::blocksInFlightMax() const
{
	const u16 setting = m_settings.max_simultaneous_block_sends_per_client;
	return m_lossy_link ? std::max(setting, LOSSY_LINK_BLOCKS_IN_FLIGHT) : setting;
}

BlockSendState RemoteClient::getSendState()
{
	// Both locks are held together so that the two counts belong to the same moment.
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	BlockSendState state;
	state.peer_id = peer_id;
	state.blocks_sent = (u32)m_blocks_sent.size();
	state.blocks_sending = (u32)m_blocks_sending.size();
	state.nearest_unsent_d = m_nearest_unsent_d;
	state.search_positions = m_search_positions;
	return state;
}

bool RemoteClient::isBlockSent(v3s16 p)
{
	MutexAutoLock lock(m_blocks_sent_mutex);
	return m_blocks_sent.count(sentKey(p)) != 0;
}

bool RemoteClient::isBlockSentLocked(v3s16 p)
{
	return m_sent_cube.contains(p) ? m_sent_cube.test(p) : m_blocks_sent.count(sentKey(p)) != 0;
}

bool RemoteClient::mayHoldBlock(Environment &env, v3s16 p)
{
	Player *player = env.getPlayer(peer_id);
	if (player == nullptr)
		return true;
	const v3s16 offset = p - playerBlockPos(player);
	const s32 near = std::max<s32>(m_settings.max_block_send_distance, 0) + SENT_FORGET_MARGIN;
	if (std::max({std::abs((s32)offset.X), std::abs((s32)offset.Y), std::abs((s32)offset.Z)}) <=
			near)
		return true;
	{
		MutexAutoLock lock(m_blocks_sending_mutex);
		if (m_blocks_sending.count(p) != 0)
			return true;
	}
	return isBlockSent(p);
}

std::vector<v3s16> RemoteClient::sentBlocksAround(Environment &env)
{
	std::vector<v3s16> blocks;
	Player *own_player = env.getPlayer(peer_id);
	const s16 radius = m_settings.active_object_range;
	if (serialization_version == SER_FMT_VER_INVALID || own_player == nullptr)
		return blocks;
	const v3s16 center = playerBlockPos(own_player);
	MutexAutoLock lock(m_blocks_sent_mutex);
	for (s16 d = 0; d <= radius; d++) {
		for (const v3s16 &offset : shellOffsets(d)) {
			if (isBlockSentLocked(center + offset))
				blocks.push_back(center + offset);
		}
	}
	return blocks;
}

namespace
{
// The blocks of the columns around a centre, out to a radius on every
// axis, each column's sector looked up once, when a block of it is first
// asked for: as many lookups as columns, not as blocks. Only the columns
// asked for are looked up, as a lookup resets the sector's usage timer.
// The map must not lose sectors or blocks while it lives.
class ColumnBlocks
{
public:
	ColumnBlocks(Map &map, v3s16 center, s16 radius)
		: m_map(map), m_center(center), m_radius(radius), m_side(2 * radius + 1),
		  m_looked((size_t)m_side * m_side, false),
		  m_blocks((size_t)m_side * m_side * m_side, nullptr)
	{
	}

	// p lies within the radius of the centre on every axis.
	MapBlock *at(v3s16 p)
	{
		const size_t column = (size_t)(p.Z - m_center.Z + m_radius) * m_side +
				      (size_t)(p.X - m_center.X + m_radius);
		MapBlock **blocks = &m_blocks[column * m_side];
		if (!m_looked[column]) {
			m_looked[column] = true;
			MapSector *sector = m_map.getSectorNoGenerateNoEx(v2s16(p.X, p.Z));
			if (sector != nullptr)
				sector->getBlocksInRange(m_center.Y - m_radius, m_center.Y + m_radius, blocks);
		}
		return blocks[p.Y - m_center.Y + m_radius];
	}

private:
	Map &m_map;
	const v3s16 m_center;
	const s32 m_radius;
	const s32 m_side;
	std::vector<bool> m_looked;
	std::vector<MapBlock *> m_blocks;
};
} // namespace

std::string RemoteClient::objectDataMessage(Environment &env,
		const std::vector<const std::string *> &player_records)
{
	DSTACK(__PRETTY_FUNCTION__);
	if (serialization_version == SER_FMT_VER_INVALID) {
		dstream << "RemoteClient::SendObjectData(): Not sending, no version." << std::endl;
		return "";
	}
	std::vector<toclient::ObjectData::Block> blocks;
	// The message's size as encodeObjectData makes it.
	u32 size = 2 + 2 + toclient::OBJECTDATA_PLAYER_RECORD_SIZE * (u32)player_records.size() + 2;
	const std::vector<v3s16> around = sentBlocksAround(env);
	if (around.empty())
		return toclient::encodeObjectData(player_records, blocks);
	ColumnBlocks columns(*env.getMap(), playerBlockPos(env.getPlayer(peer_id)),
			m_settings.active_object_range);
	for (const v3s16 &p : around) {
		MapBlock *block = columns.at(p);
		if (block == nullptr || block->m_objects.getCount() == 0)
			continue;
		std::ostringstream objects(std::ios_base::binary);
		block->m_objects.serialize(objects, serialization_version);
		blocks.push_back({p, objects.str()});
		size += 6 + (u32)blocks.back().objects.size();
		if (size > MAX_OBJECTDATA_SIZE)
			break;
	}
	return toclient::encodeObjectData(player_records, blocks);
}
