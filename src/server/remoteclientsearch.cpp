// The block search of RemoteClient: which blocks to send to a client now,
// and which missing one to queue for the emerge thread.
#include <algorithm>

#include "blockshells.h"
#include "emerge.h"
#include "environment.h"
#include "map.h"
#include "mapsector.h"
#include "remoteclient.h"

s16 RemoteClient::startSearch(v3s16 center, s16 radius, u32 &changes)
{
	MutexAutoLock lock(m_blocks_sent_mutex);
	if (center != m_last_center) {
		m_nearest_unsent_d = 0;
		m_last_center = center;
		forgetFarBlocks(center, radius + SENT_FORGET_MARGIN);
	}
	if (!m_sent_cube.covers(center, radius)) {
		// Called only within rebuild, under the sent lock.
		m_sent_cube.rebuild(center, radius, [sent = &m_blocks_sent](v3s16 p) {
			return sent->count(sentKey(p)) != 0;
		});
	}
	if (m_nearest_unsent_reset_timer > 5.0) {
		m_nearest_unsent_reset_timer = 0;
		m_nearest_unsent_d = 0;
		m_walk_known.valid = false;
	}
	changes = m_changes;
	return m_nearest_unsent_d;
}

void RemoteClient::forgetFarBlocks(v3s16 center, s32 distance)
{
	for (auto it = m_blocks_sent.begin(); it != m_blocks_sent.end();) {
		const v3s16 offset = positionOfKey(*it) - center;
		if (std::max({std::abs((s32)offset.X), std::abs((s32)offset.Y),
				    std::abs((s32)offset.Z)}) > distance)
			it = m_blocks_sent.erase(it);
		else
			++it;
	}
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
	// Whether the last walk to the end is known to hold (knowsWalk): then
	// the blocks that may be loaded and unsent are among m_walk_changes.
	bool knows_walk = false;
	s16 new_nearest = -1;
	u32 positions = 0;
	// How many more blocks this client may queue for the emerge thread:
	// asked at the first missing block (-1 until then), one less for each
	// one queued.
	s32 emerge_room = -1;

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
	// Kept from search to search on each thread: a search of its own
	// storage would allocate kilobytes for every client on every pass.
	struct Storage {
		std::vector<Column> columns;
		std::vector<MapBlock *> blocks;
	};
	static Storage &threadStorage()
	{
		static thread_local Storage storage;
		return storage;
	}
	std::vector<Column> &columns = threadStorage().columns;
	std::vector<MapBlock *> &blocks = threadStorage().blocks;

	Search(ClientWorld &a_world, v3s16 a_center, s16 a_radius)
		: world(&a_world), map(a_world.env.getMap()), center(a_center), radius(a_radius)
	{
	}
	// Readies the columns and blocks for a walk; one Search walks at a
	// time on a thread.
	void beginLooking()
	{
		columns.assign((size_t)side() * side(), Column{});
		blocks.assign((size_t)side() * side() * side(), nullptr);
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
		return new_nearest != -1 && new_nearest <= d && emerge_room == 0;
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

u32 RemoteClient::getNextBlocks(ClientWorld &world, float dtime,
		std::vector<PrioritySortedBlockTransfer> &dest)
{
	DSTACK(__PRETTY_FUNCTION__);
	{
		MutexAutoLock lock(m_blocks_sent_mutex);
		m_nearest_unsent_reset_timer += dtime;
	}
	const u16 setting_max = blocksInFlightMax();
	if (getSendingCount() >= setting_max)
		return 0;

	Player *player = world.env.getPlayer(peer_id);
	if (player == nullptr)
		return 0;
	const s16 d_max = m_settings.max_block_send_distance;
	Search search(world, playerBlockPos(player), std::max<s16>(d_max, 0));
	SearchInputs inputs;
	inputs.scope.center = search.center;
	inputs.scope.radius = search.radius;
	inputs.scope.block_changes = world.block_changes;
	s16 last_nearest = startSearch(search.center, search.radius, inputs.client_changes);
	inputs.start_d = last_nearest;

	setLimits(search, setting_max, dtime);
	inputs.scope.max_sends = search.max_sends;
	inputs.setting_max = setting_max;
	inputs.in_flight = search.selected;
	if (m_last_search.valid && inputs == m_last_search.inputs) {
		dest.insert(dest.end(), m_last_search.chosen.begin(), m_last_search.chosen.end());
		return 0;
	}
	const size_t dest_size_before = dest.size();

	search.beginLooking();
	search.knows_walk = beginWalk(inputs.scope);
	const bool walked_to_the_end = walkShells(search, last_nearest, d_max, dest);
	finishSearch(search.new_nearest, walked_to_the_end, last_nearest, d_max);
	if (!search.knows_walk && walked_to_the_end)
		learnWalk(inputs.scope, dest, dest_size_before);
	// Changes during this search count as changes after it. The next
	// search starts where this one found something, which finds the same.
	inputs.start_d = getNearestUnsent();
	m_last_search.valid = true;
	m_last_search.inputs = inputs;
	m_last_search.chosen.assign(dest.begin() + dest_size_before, dest.end());
	m_search_positions += search.positions;
	return search.positions;
}

bool RemoteClient::stillChooses(ClientWorld &world, v3s16 p)
{
	const SearchInputs &last = m_last_search.inputs;
	if (!m_last_search.valid || world.block_changes != last.scope.block_changes)
		return false;
	Player *player = world.env.getPlayer(peer_id);
	if (player == nullptr || playerBlockPos(player) != last.scope.center)
		return false;
	{
		MutexAutoLock lock(m_blocks_sent_mutex);
		if (m_changes != last.client_changes)
			return false;
	}
	{
		MutexAutoLock lock(m_blocks_sending_mutex);
		if (m_blocks_sending.size() + m_changed_in_flight.size() != last.in_flight)
			return false;
	}
	const std::vector<PrioritySortedBlockTransfer> &chosen = m_last_search.chosen;
	return std::any_of(chosen.begin(), chosen.end(),
			[p](const PrioritySortedBlockTransfer &t) { return t.pos == p; });
}

void RemoteClient::setLimits(Search &search, u16 setting_max, float dtime)
{
	search.setting_max = setting_max;
	search.max_sends = setting_max;
	const float time_from_building =
			m_time_from_building.update([dtime](float &time) { return time += dtime; });
	if (time_from_building < m_settings.full_block_send_enable_min_time_from_building)
		search.max_sends = 0;
	{
		MutexAutoLock lock(m_blocks_sending_mutex);
		for (const auto &entry : m_blocks_sending)
			search.sending.push_back(entry.first);
		search.selected = (u32)(search.sending.size() + m_changed_in_flight.size());
	}
	search.d_max_gen = m_settings.max_block_generate_distance;
}

bool RemoteClient::walkShells(Search &search, s16 &last_nearest, s16 d_max,
		std::vector<PrioritySortedBlockTransfer> &dest)
{
	ShellOutcome outcome = NEXT_SHELL;
	for (s16 d = last_nearest; d <= d_max && outcome == NEXT_SHELL; d++) {
		{
			// A block marked unsent meanwhile sends the walk back to its
			// shell.
			MutexAutoLock lock(m_blocks_sent_mutex);
			if (m_nearest_unsent_d != last_nearest) {
				d = m_nearest_unsent_d;
				last_nearest = d;
			}
		}
		outcome = searchShell(search, d, dest);
	}
	return outcome != STOPPED_AT_LIMIT;
}

static u32 limitAt(u32 setting_max, u32 max_sends, s16 d)
{
	return d <= 1 ? setting_max : max_sends;
}

RemoteClient::ShellOutcome RemoteClient::searchShell(Search &search, s16 d,
		std::vector<PrioritySortedBlockTransfer> &dest)
{
	// Once the search has settled, positions whose block is not loaded
	// cannot change it: on a new map that is most of every shell. When the
	// last walk is known to hold, only the changes since can matter.
	const bool settled = search.settled(d);
	if (settled && search.knows_walk)
		return searchChanges(search, walkStartOfShell(d) - 1, dest);
	const std::vector<v3s16> &offsets = shellOffsets(d);
	{
		MutexAutoLock lock(m_blocks_sent_mutex);
		search.sent = m_sent_cube;
	}
	const u32 limit = limitAt(search.setting_max, search.max_sends, d);
	for (size_t i = 0; i < offsets.size(); i++) {
		const v3s16 p = search.center + offsets[i];
		if (search.selected >= limit)
			return STOPPED_AT_LIMIT;
		search.positions++;
		if (settled && search.cannotMatter(p))
			continue;
		visit(search, d, p, dest);
		if (search.knows_walk && search.settled(d))
			return searchChanges(search, walkStartOfShell(d) + (s64)i, dest);
	}
	return NEXT_SHELL;
}

// The rest of the walk after position `after`, once the search has settled
// and the last walk to the end is known to hold: only blocks marked unsent
// since may be loaded and unsent, so they are looked at in the walk's order
// and nothing else is. Where the walk would have stopped at the limit
// follows from the limit shrinking outwards: at the first change beyond
// it, or, past the last change, at the end of the walk.
RemoteClient::ShellOutcome RemoteClient::searchChanges(Search &search, s64 after,
		std::vector<PrioritySortedBlockTransfer> &dest)
{
	std::vector<std::pair<s64, v3s16>> changes;
	{
		MutexAutoLock lock(m_blocks_sent_mutex);
		search.sent = m_sent_cube;
		for (const v3s16 &p : m_walk_changes) {
			if (search.sent.contains(p) && !search.sent.test(p))
				changes.push_back({walkIndex(p - search.center, search.radius), p});
		}
		std::sort(changes.begin(), changes.end(),
				[](const auto &a, const auto &b) { return a.first < b.first; });
		changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
		// Blocks held again are dropped: only a new reset can make them
		// matter, and it notes them anew.
		m_walk_changes.clear();
		for (const auto &change : changes)
			m_walk_changes.push_back(change.second);
	}
	for (const auto &[index, p] : changes) {
		if (index <= after)
			continue;
		const s16 d = shellOf(p - search.center);
		if (search.selected >= limitAt(search.setting_max, search.max_sends, d))
			return STOPPED_AT_LIMIT;
		search.positions++;
		after = index;
		visit(search, d, p, dest);
	}
	const s64 last = walkStartOfShell(search.radius + 1) - 1;
	if (after < last &&
			search.selected >= limitAt(search.setting_max, search.max_sends, search.radius))
		return STOPPED_AT_LIMIT;
	return WALKED_TO_THE_END;
}

void RemoteClient::visit(Search &search, s16 d, v3s16 p,
		std::vector<PrioritySortedBlockTransfer> &dest)
{
	if (search.sent.test(p) || overGenerationLimit(p) ||
			std::find(search.sending.begin(), search.sending.end(), p) != search.sending.end())
		return;
	const bool generate =
			d <= search.d_max_gen && std::abs(p.Y - search.center.Y) <= search.d_max_gen / 2;
	MapBlock *block = search.block(p);
	const bool surely_not_on_disk = block != nullptr && block->isDummy();
	if (!generate && surely_not_on_disk)
		return;
	if (search.new_nearest == -1 || search.new_nearest > d)
		search.new_nearest = d;
	if (block == nullptr || block->isDummy()) {
		queueEmerge(search, p, generate);
		return;
	}
	dest.push_back(PrioritySortedBlockTransfer(d, p, peer_id));
	search.selected++;
	// Not chosen twice when a reset sends the search back to a shell it
	// has walked.
	search.sending.push_back(p);
}

bool RemoteClient::beginWalk(const SearchScope &scope)
{
	MutexAutoLock lock(m_blocks_sent_mutex);
	if (m_walk_known.valid && m_walk_known.scope == scope && !m_walk_changes_overflowed)
		return true;
	m_walk_known.valid = false;
	m_walk_changes.clear();
	m_walk_changes_overflowed = false;
	return false;
}

void RemoteClient::learnWalk(const SearchScope &scope,
		const std::vector<PrioritySortedBlockTransfer> &dest, size_t chosen_from)
{
	MutexAutoLock lock(m_blocks_sent_mutex);
	if (m_walk_changes_overflowed)
		return;
	m_walk_known = WalkKnowledge{true, scope};
	// The server's own limit may keep chosen blocks back: they stay unsent.
	for (size_t i = chosen_from; i < dest.size(); i++)
		noteWalkChange(dest[i].pos);
}

void RemoteClient::queueEmerge(Search &search, v3s16 p, bool generate)
{
	// At most max_emerge_blocks_per_client blocks of a client wait for the
	// emerge thread, the nearest missing ones; one that waits already
	// takes no more room.
	BlockEmergeQueue &queue = search.world->emerge_queue;
	if (search.emerge_room < 0)
		search.emerge_room = std::max<s32>(
				0, (s32)m_settings.max_emerge_blocks_per_client - (s32)queue.peerItemCount(peer_id));
	if (search.emerge_room == 0 || queue.isQueuedFor(peer_id, p))
		return;
	queue.addBlock(peer_id, p, generate ? 0 : BLOCK_EMERGE_FLAG_FROMDISK);
	search.world->emerge_trigger.trigger();
	search.emerge_room--;
}

