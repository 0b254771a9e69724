#include "remoteclient.h"

#include <cstdlib>
#include <sstream>

#include "protocol.h"
#include "server.h"
#include "settings.h"

// Blocks beyond this position on any axis are never generated or sent.
static const s16 MAP_BLOCK_LIMIT = 1937;
// The object message stops collecting block records past this size.
static const u32 MAX_OBJECTDATA_SIZE = 450;

static bool isBeyondMapLimit(v3s16 p)
{
	return p.X < -MAP_BLOCK_LIMIT || p.X > MAP_BLOCK_LIMIT || p.Y < -MAP_BLOCK_LIMIT ||
	       p.Y > MAP_BLOCK_LIMIT || p.Z < -MAP_BLOCK_LIMIT || p.Z > MAP_BLOCK_LIMIT;
}

static v3s16 playerBlockPos(Player *player)
{
	return getNodeBlockPos(floatToInt(player->getPosition()));
}

s16 RemoteClient::startSearch(v3s16 center)
{
	MutexAutoLock lock(m_blocks_sent_mutex);
	if (center != m_last_center) {
		m_nearest_unsent_d = 0;
		m_last_center = center;
	}
	if (m_nearest_unsent_reset_timer > 5.0) {
		m_nearest_unsent_reset_timer = 0;
		m_nearest_unsent_d = 0;
	}
	return m_nearest_unsent_d;
}

void RemoteClient::GetNextBlocks(Server *server, float dtime,
		std::vector<PrioritySortedBlockTransfer> &dest)
{
	DSTACK(__PRETTY_FUNCTION__);
	{
		MutexAutoLock lock(m_blocks_sent_mutex);
		m_nearest_unsent_reset_timer += dtime;
	}
	const u16 setting_max = g_settings.getU16("max_simultaneous_block_sends_per_client");
	if (getSendingCount() >= setting_max)
		return;

	Player *player = server->m_env.getPlayer(peer_id);
	if (player == nullptr)
		return;
	const v3s16 center = playerBlockPos(player);
	s16 last_nearest = startSearch(center);
	const s16 d_start = last_nearest;

	u16 max_sends = setting_max;
	{
		SharedPtr<MutexAutoLock> lock = m_time_from_building.getLock();
		m_time_from_building.getRef() += dtime;
		if (m_time_from_building.getRef() <
				g_settings.getFloat("full_block_send_enable_min_time_from_building"))
			max_sends = 0;
	}
	u32 selected = getSendingCount();
	const s16 d_max = g_settings.getS16("max_block_send_distance");
	const s16 d_max_gen = g_settings.getS16("max_block_generate_distance");
	s16 new_nearest = -1;
	Map &map = *server->m_env.getMap();

	for (s16 d = d_start; d <= d_max; d++) {
		{
			MutexAutoLock lock(m_blocks_sent_mutex);
			if (m_nearest_unsent_d != last_nearest) {
				d = m_nearest_unsent_d;
				last_nearest = d;
			}
		}
		std::list<v3s16> offsets;
		getFacePositions(offsets, d);
		for (const v3s16 &offset : offsets) {
			const v3s16 p = center + offset;
			const u32 limit = (d <= 1) ? setting_max : max_sends;
			if (selected >= limit)
				goto queue_full;
			if (isBlockSending(p))
				continue;
			if (isBeyondMapLimit(p))
				continue;
			const bool generate = d <= d_max_gen && std::abs(p.Y - center.Y) <= d_max_gen / 2;
			if (isBlockSent(p))
				continue;

			MapBlock *block = map.getBlockNoCreateNoEx(p);
			const bool surely_not_on_disk = block != nullptr && block->isDummy();
			if (!generate && surely_not_on_disk)
				continue;
			if (new_nearest == -1 || new_nearest > d)
				new_nearest = d;

			if (block == nullptr || block->isDummy()) {
				if (server->m_emerge_queue.peerItemCount(peer_id) == 0) {
					u8 flags = generate ? 0 : BLOCK_EMERGE_FLAG_FROMDISK;
					server->m_emerge_queue.addBlock(peer_id, p, flags);
					server->m_emergethread.trigger();
				}
				continue;
			}
			dest.push_back(PrioritySortedBlockTransfer(d, p, peer_id));
			selected++;
		}
	}
queue_full:
	if (new_nearest != -1) {
		MutexAutoLock lock(m_blocks_sent_mutex);
		m_nearest_unsent_d = new_nearest;
	}
}

void RemoteClient::SentBlock(v3s16 p)
{
	MutexAutoLock lock(m_blocks_sending_mutex);
	if (m_blocks_sending.size() > 15) {
		dstream << "RemoteClient::SentBlock(): "
			<< "m_blocks_sending.size()=" << m_blocks_sending.size() << std::endl;
	}
	if (m_blocks_sending.count(p) != 0)
		dstream << "RemoteClient::SentBlock(): Sent block already in m_blocks_sending"
			<< std::endl;
	else
		m_blocks_sending[p] = 0.0;
}

void RemoteClient::GotBlock(v3s16 p)
{
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	if (m_blocks_sending.erase(p) == 0)
		dstream << "RemoteClient::GotBlock(): Didn't find in m_blocks_sending" << std::endl;
	m_blocks_sent[p] = true;
}

void RemoteClient::SetBlockNotSent(v3s16 p)
{
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	m_nearest_unsent_d = 0;
	m_blocks_sending.erase(p);
	m_blocks_sent.erase(p);
}

void RemoteClient::SetBlocksNotSent(const std::map<v3s16, MapBlock *> &blocks)
{
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	m_nearest_unsent_d = 0;
	for (const auto &entry : blocks) {
		m_blocks_sending.erase(entry.first);
		m_blocks_sent.erase(entry.first);
	}
}

void RemoteClient::PrintInfo(std::ostream &o)
{
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	o << "RemoteClient " << peer_id << ": "
	  << ", m_blocks_sent.size()=" << m_blocks_sent.size()
	  << ", m_blocks_sending.size()=" << m_blocks_sending.size()
	  << ", m_nearest_unsent_d=" << m_nearest_unsent_d << std::endl;
}

u32 RemoteClient::getSendingCount()
{
	MutexAutoLock lock(m_blocks_sending_mutex);
	return (u32)m_blocks_sending.size();
}

bool RemoteClient::isBlockSent(v3s16 p)
{
	MutexAutoLock lock(m_blocks_sent_mutex);
	return m_blocks_sent.count(p) != 0;
}

bool RemoteClient::isBlockSending(v3s16 p)
{
	MutexAutoLock lock(m_blocks_sending_mutex);
	return m_blocks_sending.count(p) != 0;
}

// Player record of the object message: peer id, position, speed, pitch and
// yaw, each value times 100 and truncated.
static void writePlayerRecord(std::ostream &os, Player *player)
{
	u8 record[34];
	writeU16(&record[0], player->peer_id);
	v3f pos = player->getPosition() * 100;
	v3f speed = player->m_speed * 100;
	writeV3S32(&record[2], v3s32((s32)pos.X, (s32)pos.Y, (s32)pos.Z));
	writeV3S32(&record[14], v3s32((s32)speed.X, (s32)speed.Y, (s32)speed.Z));
	writeS32(&record[26], (s32)(player->m_pitch * 100));
	writeS32(&record[30], (s32)(player->getYaw() * 100));
	os.write((const char *)record, sizeof(record));
}

void RemoteClient::SendObjectData(Server *server, float dtime,
		std::map<v3s16, bool> &stepped_blocks)
{
	DSTACK(__PRETTY_FUNCTION__);
	if (serialization_version == SER_FMT_VER_INVALID) {
		dstream << "RemoteClient::SendObjectData(): Not sending, no version." << std::endl;
		return;
	}
	Environment &env = server->m_env;
	std::ostringstream os(std::ios_base::binary);
	u8 buf[6];
	writeU16(buf, TOCLIENT_OBJECTDATA);
	os.write((const char *)buf, 2);
	std::list<Player *> players = env.getPlayers();
	writeU16(buf, (u16)players.size());
	os.write((const char *)buf, 2);
	for (Player *player : players)
		writePlayerRecord(os, player);

	std::ostringstream blocks_os(std::ios_base::binary);
	u16 block_count = 0;
	Player *own_player = env.getPlayer(peer_id);
	const s16 radius = g_settings.getS16("active_object_range");
	if (own_player != nullptr && radius >= 0) {
		const v3s16 center = playerBlockPos(own_player);
		const u32 ratio = server->getDayNightRatio();
		Map &map = *env.getMap();
		for (s16 d = 0; d <= radius; d++) {
			std::list<v3s16> offsets;
			getFacePositions(offsets, d);
			for (const v3s16 &offset : offsets) {
				const v3s16 p = center + offset;
				if (!isBlockSent(p))
					continue;
				MapBlock *block = map.getBlockNoCreateNoEx(p);
				if (block == nullptr) {
					server->m_emerge_queue.addBlock(0, p, BLOCK_EMERGE_FLAG_FROMDISK);
					server->m_emergethread.trigger();
					continue;
				}
				if (stepped_blocks.count(p) == 0) {
					block->stepObjects(dtime, true, ratio);
					stepped_blocks[p] = true;
					block->setChangedFlag();
				}
				if (block->m_objects.getCount() == 0)
					continue;
				writeV3S16(buf, p);
				blocks_os.write((const char *)buf, 6);
				block->m_objects.serialize(blocks_os, serialization_version);
				block_count++;
				if (os.tellp() + blocks_os.tellp() >= (std::streamoff)MAX_OBJECTDATA_SIZE - 1)
					goto collected;
			}
		}
	}
collected:
	writeU16(buf, block_count);
	os.write((const char *)buf, 2);
	os << blocks_os.str();
	std::string s = os.str();
	server->sendToPeer(peer_id, 0, SharedBuffer<u8>((const u8 *)s.data(), (u32)s.size()), false);
}
