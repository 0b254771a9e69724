#include "remoteclient.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "protocol.h"
#include "server.h"
#include "settings.h"

// The object message stops collecting block records past this size.
static const u32 MAX_OBJECTDATA_SIZE = 450;

static v3s16 playerBlockPos(Player *player)
{
	return getNodeBlockPos(floatToInt(player->getPosition()));
}

// The key of a block position in the sent set.
static u64 sentKey(v3s16 p)
{
	return (u64)(u16)p.X | (u64)(u16)p.Y << 16 | (u64)(u16)p.Z << 32;
}

// The offsets of shell d in getFacePositions' order, built once per thread
// and shell: every search walks the same shells pass after pass.
static const std::vector<v3s16> &shellOffsets(s16 d)
{
	thread_local std::vector<std::vector<v3s16>> shells;
	if ((size_t)d >= shells.size())
		shells.resize(d + 1);
	std::vector<v3s16> &offsets = shells[d];
	if (offsets.empty()) {
		std::list<v3s16> list;
		getFacePositions(list, d);
		offsets.assign(list.begin(), list.end());
	}
	return offsets;
}

s16 RemoteClient::startSearch(v3s16 center, s16 radius, u32 &changes)
{
	MutexAutoLock lock(m_blocks_sent_mutex);
	if (center != m_last_center) {
		m_nearest_unsent_d = 0;
		m_last_center = center;
	}
	if (!m_sent_cube.covers(center, radius))
		m_sent_cube.rebuild(center, radius,
				[this](v3s16 p) { return m_blocks_sent.count(sentKey(p)) != 0; });
	if (m_nearest_unsent_reset_timer > 5.0) {
		m_nearest_unsent_reset_timer = 0;
		m_nearest_unsent_d = 0;
	}
	changes = m_changes;
	return m_nearest_unsent_d;
}

s16 RemoteClient::getNearestUnsent()
{
	MutexAutoLock lock(m_blocks_sent_mutex);
	return m_nearest_unsent_d;
}

void RemoteClient::finishSearch(s16 new_nearest, bool walked_to_the_end, s16 last_nearest,
		s16 d_max)
{
	s16 next = new_nearest;
	if (next == -1 && walked_to_the_end)
		next = d_max + 1;
	MutexAutoLock lock(m_blocks_sent_mutex);
	// A block marked unsent by another thread since the search last looked
	// must not be passed over.
	if (m_nearest_unsent_d != last_nearest)
		next = next == -1 ? m_nearest_unsent_d : std::min(next, m_nearest_unsent_d);
	if (next != -1)
		m_nearest_unsent_d = next;
}

int RemoteClient::resetNearestUnsentTo(v3s16 p)
{
	const v3s16 offset = p - m_last_center;
	const int distance = std::max({std::abs((int)offset.X), std::abs((int)offset.Y),
			std::abs((int)offset.Z)});
	if (distance < m_nearest_unsent_d)
		m_nearest_unsent_d = (s16)distance;
	return distance;
}

// One search for blocks to send, carried from shell to shell.
struct RemoteClient::Search {
	ClientWorld *world;
	Map *map;
	v3s16 center;
	// The send distance: every position the search looks at lies within
	// this of the centre.
	s16 radius;
	// Per-client limit of the two innermost shells, and of the others.
	u32 setting_max;
	u32 max_sends;
	// Blocks in flight or chosen so far.
	u32 selected;
	s16 d_max_gen;
	// The blocks in flight when the search began. Only the server thread
	// adds to them, after the search; a block another thread takes out
	// meanwhile is found by the next search (its reset brings it back).
	std::vector<v3s16> sending;
	// What the client held when the current shell began.
	SentCube sent;
	s16 new_nearest = -1;
	u32 positions = 0;
	// Whether this client may queue a block for the emerge thread: asked
	// at the first missing block, given up once one is queued.
	enum { NOT_ASKED, MAY_QUEUE, MAY_NOT_QUEUE } emerge_slot = NOT_ASKED;

	// The sectors of the cube's columns as far as the search has looked,
	// and the blocks of each touched one; valid for the search only, since
	// no other thread changes the map while the environment lock is held.
	// A sector is touched (its usage timer reset) by block(), as by any
	// lookup; cannotMatter() only peeks.
	enum ColumnState : u8 { UNSEEN, PEEKED, TOUCHED };
	struct Column {
		MapSector *sector = nullptr;
		ColumnState state = UNSEEN;
	};
	std::vector<Column> columns;
	std::vector<MapBlock *> blocks;

	Search(ClientWorld &a_world, v3s16 a_center, s16 a_radius)
		: world(&a_world), map(a_world.env.getMap()), center(a_center), radius(a_radius),
		  columns((size_t)side() * side()), blocks((size_t)side() * side() * side())
	{
	}

	s32 side() const { return 2 * (s32)radius + 1; }
	size_t columnIndex(v3s16 p) const
	{
		return (size_t)(p.X - center.X + radius) + (size_t)side() * (p.Z - center.Z + radius);
	}
	MapBlock *&blockAt(size_t column, v3s16 p)
	{
		return blocks[column * side() + (p.Y - center.Y + radius)];
	}

	// The column's sector, looked up (and touched) once.
	Column &touch(size_t index, v3s16 p)
	{
		Column &column = columns[index];
		if (column.state == TOUCHED)
			return column;
		MapSector *sector = map->getSectorNoGenerateNoEx(v2s16(p.X, p.Z));
		if (column.state == UNSEEN)
			column.sector = sector;
		column.state = TOUCHED;
		if (column.sector != nullptr)
			column.sector->getBlocksInRange(center.Y - radius, center.Y + radius,
					&blockAt(index, v3s16(p.X, center.Y - radius, p.Z)));
		return column;
	}

	MapBlock *block(v3s16 p)
	{
		const size_t index = columnIndex(p);
		return touch(index, p).sector == nullptr ? nullptr : blockAt(index, p);
	}

	// Whether the search may pass over p without asking if the client holds
	// it. True only once nothing missing can change the search any more
	// (settled), for a block that is not loaded: in a sector not loaded, or
	// in one this search has touched already, so that passing over it
	// leaves the sector's usage timer as looking at it would.
	bool settled(s16 d) const
	{
		return new_nearest != -1 && new_nearest <= d && emerge_slot == MAY_NOT_QUEUE;
	}
	bool cannotMatter(v3s16 p)
	{
		const size_t index = columnIndex(p);
		Column &column = columns[index];
		if (column.state == UNSEEN) {
			column.sector = map->peekSector(v2s16(p.X, p.Z));
			column.state = PEEKED;
		}
		if (column.sector == nullptr)
			return true;
		if (column.state != TOUCHED)
			return false;
		MapBlock *block = blockAt(index, p);
		return block == nullptr || block->isDummy();
	}
};

u32 RemoteClient::GetNextBlocks(ClientWorld &world, float dtime,
		std::vector<PrioritySortedBlockTransfer> &dest)
{
	DSTACK(__PRETTY_FUNCTION__);
	{
		MutexAutoLock lock(m_blocks_sent_mutex);
		m_nearest_unsent_reset_timer += dtime;
	}
	const u16 setting_max = g_settings.getU16("max_simultaneous_block_sends_per_client");
	if (getSendingCount() >= setting_max)
		return 0;

	Player *player = world.env.getPlayer(peer_id);
	if (player == nullptr)
		return 0;
	const s16 d_max = g_settings.getS16("max_block_send_distance");
	Search search(world, playerBlockPos(player), std::max<s16>(d_max, 0));
	SearchInputs inputs;
	inputs.center = search.center;
	inputs.block_changes = world.block_changes;
	s16 last_nearest = startSearch(search.center, search.radius, inputs.client_changes);
	inputs.start_d = last_nearest;

	search.setting_max = setting_max;
	search.max_sends = setting_max;
	{
		SharedPtr<MutexAutoLock> lock = m_time_from_building.getLock();
		m_time_from_building.getRef() += dtime;
		if (m_time_from_building.getRef() <
				g_settings.getFloat("full_block_send_enable_min_time_from_building"))
			search.max_sends = 0;
	}
	{
		MutexAutoLock lock(m_blocks_sending_mutex);
		for (const auto &entry : m_blocks_sending)
			search.sending.push_back(entry.first);
	}
	search.selected = (u32)search.sending.size();
	search.d_max_gen = g_settings.getS16("max_block_generate_distance");
	inputs.max_sends = search.max_sends;
	if (m_fruitless_search_valid && inputs == m_fruitless_search)
		return 0;
	const size_t dest_size_before = dest.size();

	bool walked_to_the_end = true;
	for (s16 d = last_nearest; d <= d_max; d++) {
		{
			MutexAutoLock lock(m_blocks_sent_mutex);
			if (m_nearest_unsent_d != last_nearest) {
				d = m_nearest_unsent_d;
				last_nearest = d;
			}
		}
		if (!searchShell(search, d, dest)) {
			walked_to_the_end = false;
			break;
		}
	}
	finishSearch(search.new_nearest, walked_to_the_end, last_nearest, d_max);
	// The same search would find nothing again until one of its inputs
	// changes; changes during this search count as changes after it.
	m_fruitless_search_valid = walked_to_the_end && dest.size() == dest_size_before;
	if (m_fruitless_search_valid) {
		inputs.start_d = getNearestUnsent();
		m_fruitless_search = inputs;
	}
	m_search_positions += search.positions;
	return search.positions;
}

bool RemoteClient::searchShell(Search &search, s16 d,
		std::vector<PrioritySortedBlockTransfer> &dest)
{
	const std::vector<v3s16> &offsets = shellOffsets(d);
	{
		MutexAutoLock lock(m_blocks_sent_mutex);
		search.sent = m_sent_cube;
	}
	// Once the search has settled, positions whose block is not loaded
	// cannot change it: on a new map that is most of every shell.
	const bool settled = search.settled(d);
	const u32 limit = (d <= 1) ? search.setting_max : search.max_sends;
	for (const v3s16 &offset : offsets) {
		const v3s16 p = search.center + offset;
		if (search.selected >= limit)
			return false;
		search.positions++;
		if (settled && search.cannotMatter(p))
			continue;
		if (search.sent.test(p) || overGenerationLimit(p) ||
				std::find(search.sending.begin(), search.sending.end(), p) !=
						search.sending.end())
			continue;
		const bool generate = d <= search.d_max_gen &&
				      std::abs(p.Y - search.center.Y) <= search.d_max_gen / 2;

		MapBlock *block = search.block(p);
		const bool surely_not_on_disk = block != nullptr && block->isDummy();
		if (!generate && surely_not_on_disk)
			continue;
		if (search.new_nearest == -1 || search.new_nearest > d)
			search.new_nearest = d;

		if (block == nullptr || block->isDummy()) {
			queueEmerge(search, p, generate);
			continue;
		}
		dest.push_back(PrioritySortedBlockTransfer(d, p, peer_id));
		search.selected++;
	}
	return true;
}

void RemoteClient::queueEmerge(Search &search, v3s16 p, bool generate)
{
	// At most one block per client waits for the emerge thread.
	if (search.emerge_slot == Search::NOT_ASKED)
		search.emerge_slot = search.world->emerge_queue.peerItemCount(peer_id) == 0
					     ? Search::MAY_QUEUE
					     : Search::MAY_NOT_QUEUE;
	if (search.emerge_slot != Search::MAY_QUEUE)
		return;
	search.world->emerge_queue.addBlock(peer_id, p, generate ? 0 : BLOCK_EMERGE_FLAG_FROMDISK);
	search.world->emerge_trigger.trigger();
	search.emerge_slot = Search::MAY_NOT_QUEUE;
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
		m_blocks_sending[p] = getTimeMs();
	m_changed_in_flight.erase(p);
}

void RemoteClient::GotBlock(v3s16 p)
{
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	if (m_blocks_sending.erase(p) == 0) {
		dstream << "RemoteClient::GotBlock(): Didn't find in m_blocks_sending" << std::endl;
		// The client holds the block as it was before it changed: it
		// stays unsent, so the new one goes out.
		if (m_changed_in_flight.erase(p) != 0)
			return;
	}
	m_blocks_sent.insert(sentKey(p));
	m_sent_cube.set(p, true);
	m_changes++;
}

void RemoteClient::SetBlockNotSent(v3s16 p)
{
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	resetNearestUnsentTo(p);
	forgetInFlight(p);
	m_blocks_sent.erase(sentKey(p));
	m_sent_cube.set(p, false);
	m_changes++;
}

void RemoteClient::SetBlocksNotSent(const std::map<v3s16, MapBlock *> &blocks)
{
	const s16 d_max = g_settings.getS16("max_block_send_distance");
	MutexAutoLock sending_lock(m_blocks_sending_mutex);
	MutexAutoLock sent_lock(m_blocks_sent_mutex);
	// Blocks beyond the send distance that the client does not hold change
	// nothing its search sees (until it moves, which starts a search anyway).
	bool seen = false;
	for (const auto &entry : blocks) {
		const int distance = resetNearestUnsentTo(entry.first);
		const size_t held = forgetInFlight(entry.first) + m_blocks_sent.erase(sentKey(entry.first));
		m_sent_cube.set(entry.first, false);
		seen = seen || held != 0 || distance <= d_max;
	}
	if (seen)
		m_changes++;
}

size_t RemoteClient::forgetInFlight(v3s16 p)
{
	if (m_blocks_sending.erase(p) == 0)
		return 0;
	m_changed_in_flight.insert(p);
	return 1;
}

void RemoteClient::EmergeDone()
{
	MutexAutoLock lock(m_blocks_sent_mutex);
	m_changes++;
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

u32 RemoteClient::getRecentSendingCount()
{
	const u32 now = getTimeMs();
	MutexAutoLock lock(m_blocks_sending_mutex);
	u32 count = 0;
	for (const auto &entry : m_blocks_sending) {
		if (now - entry.second < BLOCK_SERVER_LIMIT_TIMEOUT_MS)
			count++;
	}
	return count;
}

BlockSendState RemoteClient::getSendState()
{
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


// Player record of the object message: each value times 100, truncated.
static toclient::ObjectData::Player playerRecord(Player *player)
{
	toclient::ObjectData::Player record;
	record.peer_id = player->peer_id;
	v3f pos = player->getPosition() * 100;
	v3f speed = player->m_speed * 100;
	record.position_x100 = v3s32((s32)pos.X, (s32)pos.Y, (s32)pos.Z);
	record.speed_x100 = v3s32((s32)speed.X, (s32)speed.Y, (s32)speed.Z);
	record.pitch_x100 = (s32)(player->m_pitch * 100);
	record.yaw_x100 = (s32)(player->getYaw() * 100);
	return record;
}

std::string RemoteClient::ObjectDataMessage(ClientWorld &world, u32 daynight_ratio, float dtime,
		std::map<v3s16, bool> &stepped_blocks)
{
	DSTACK(__PRETTY_FUNCTION__);
	if (serialization_version == SER_FMT_VER_INVALID) {
		dstream << "RemoteClient::SendObjectData(): Not sending, no version." << std::endl;
		return "";
	}
	Environment &env = world.env;
	toclient::ObjectData message;
	for (Player *player : env.getPlayers())
		message.players.push_back(playerRecord(player));

	Player *own_player = env.getPlayer(peer_id);
	const s16 radius = g_settings.getS16("active_object_range");
	if (own_player != nullptr && radius >= 0) {
		const v3s16 center = playerBlockPos(own_player);
		Map &map = *env.getMap();
		for (s16 d = 0; d <= radius; d++) {
			for (const v3s16 &offset : shellOffsets(d)) {
				const v3s16 p = center + offset;
				if (!isBlockSent(p))
					continue;
				MapBlock *block = map.getBlockNoCreateNoEx(p);
				if (block == nullptr) {
					world.emerge_queue.addBlock(0, p, BLOCK_EMERGE_FLAG_FROMDISK);
					world.emerge_trigger.trigger();
					continue;
				}
				if (stepped_blocks.count(p) == 0) {
					block->stepObjects(dtime, true, daynight_ratio);
					stepped_blocks[p] = true;
					block->setChangedFlag();
				}
				if (block->m_objects.getCount() == 0)
					continue;
				std::ostringstream objects(std::ios_base::binary);
				block->m_objects.serialize(objects, serialization_version);
				message.blocks.push_back({p, objects.str()});
				if (encodedSize(message) > MAX_OBJECTDATA_SIZE)
					goto collected;
			}
		}
	}
collected:
	return encode(message);
}
