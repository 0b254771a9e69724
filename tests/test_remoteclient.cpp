// A client's block search against a plain reference search: on seeded
// random maps, sent and in-flight sets and centres, alone and through long
// runs of acknowledgements, emerged blocks, changes and moves, it must
// choose the same blocks in the same order, queue the same missing block
// and leave the same start for the next search. And what an acknowledgement
// does to a block that changed on its way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "emerge.h"
#include "environment.h"
#include "mapblock.h"
#include "mapblockobject.h"
#include "protocol.h"
#include "ratelimitedlog.h"
#include "remoteclient.h"
#include "server.h"
#include "testmap.h"

namespace
{

const u16 PEER = 7;
// Blocks a client may have waiting for the emerge thread, by default.
const u32 EMERGE_MAX = RemoteClientSettings().max_emerge_blocks_per_client;

// What one search does, seen from outside.
struct SearchResult {
	std::vector<std::pair<s16, v3s16>> chosen;
	// The start of the next search; -1 where the search leaves it as it was
	// (it stopped at the limit before finding anything).
	s16 next_start = 0;
	// The missing blocks queued for the emerge thread, and whether each may
	// be generated.
	std::vector<std::pair<v3s16, bool>> queued;
};

// The search as it was first written: every position of every shell from
// the centre out, each asked in full. The nearest missing blocks are queued
// while the client has room in the emerge queue, those that wait already
// passed over. Blocks changed on their way are still in flight
// (changed_in_flight of them): they count against the limits, but may be
// chosen again.
SearchResult referenceSearch(Map &map, const std::set<v3s16> &sent,
		const std::set<v3s16> &sending, v3s16 center, u32 setting_max, u32 max_sends,
		s16 d_max, s16 d_max_gen, u32 emerge_room, const std::set<v3s16> &queued_already,
		u32 changed_in_flight = 0)
{
	SearchResult result;
	u32 selected = (u32)(sending.size() + changed_in_flight);
	s16 new_nearest = -1;
	bool walked_to_the_end = true;
	for (s16 d = 0; d <= d_max && walked_to_the_end; d++) {
		std::list<v3s16> shell;
		getFacePositions(shell, d);
		const u32 limit = d <= 1 ? setting_max : max_sends;
		for (const v3s16 &offset : shell) {
			const v3s16 p = center + offset;
			if (selected >= limit) {
				walked_to_the_end = false;
				break;
			}
			if (sent.count(p) || overGenerationLimit(p) || sending.count(p))
				continue;
			const bool generate = d <= d_max_gen && std::abs(p.Y - center.Y) <= d_max_gen / 2;
			MapBlock *block = map.getBlockNoCreateNoEx(p);
			if (!generate && block != nullptr && block->isDummy())
				continue;
			if (new_nearest == -1 || new_nearest > d)
				new_nearest = d;
			if (block == nullptr || block->isDummy()) {
				if (result.queued.size() < emerge_room && queued_already.count(p) == 0)
					result.queued.push_back(std::make_pair(p, generate));
				continue;
			}
			result.chosen.push_back({d, p});
			selected++;
		}
	}
	result.next_start = new_nearest;
	if (new_nearest == -1)
		result.next_start = walked_to_the_end ? d_max + 1 : -1;
	return result;
}

// Counts the triggers the search gives the emerge thread.
struct CountingTrigger : EmergeTrigger {
	void trigger() override { count++; }
	u32 count = 0;
};

// The settings of a client's block search.
RemoteClientSettings searchSettings(s16 d_max, s16 d_max_gen, u32 setting_max)
{
	RemoteClientSettings settings;
	settings.max_block_send_distance = d_max;
	settings.max_block_generate_distance = d_max_gen;
	settings.max_simultaneous_block_sends_per_client = (u16)setting_max;
	return settings;
}

v3s16 randomOffset(std::mt19937 &rng, s16 d)
{
	std::uniform_int_distribution<int> coordinate(-d, d);
	return v3s16(coordinate(rng), coordinate(rng), coordinate(rng));
}

TEST(RemoteClientSearch, ChoosesAsThePlainSearchDoes)
{
	const s16 d_max = 5;
	const s16 d_max_gen = 4;
	std::mt19937 rng(18);
	for (int round = 0; round < 60; round++) {
		SCOPED_TRACE(round);
		std::uniform_real_distribution<double> chance(0, 1);
		const double loaded_share = chance(rng);
		const double sent_share = chance(rng);
		const u32 setting_max = 1 + rng() % 6;

		TestMap *map = new TestMap();
		std::ostringstream dummyout;
		Environment env(map, dummyout);
		// Near the generation limit now and then, so that positions past it
		// come up.
		const v3s16 center = round % 10 == 0
					     ? v3s16(MAP_GENERATION_LIMIT - 2, 0, 0)
					     : randomOffset(rng, 20);
		Player *player = new ServerRemotePlayer();
		player->peer_id = PEER;
		player->setPosition(intToFloat(center * MAP_BLOCKSIZE + v3s16(8, 8, 8)));
		env.addPlayer(player);

		std::set<v3s16> sent, sending;
		RemoteClient client(PEER, searchSettings(d_max, d_max_gen, setting_max));
		for (s16 x = -d_max; x <= d_max; x++)
			for (s16 y = -d_max; y <= d_max; y++)
				for (s16 z = -d_max; z <= d_max; z++) {
					const v3s16 p = center + v3s16(x, y, z);
					if (overGenerationLimit(p))
						continue;
					const double roll = chance(rng);
					if (roll < loaded_share * 0.9)
						map->addBlock(p);
					else if (roll < loaded_share)
						map->addDummyBlock(p);
					if (chance(rng) < sent_share) {
						client.sentBlock(p);
						client.gotBlock(p);
						sent.insert(p);
					}
				}
		const u32 in_flight = rng() % setting_max;
		for (int attempt = 0; attempt < 100 && sending.size() < in_flight; attempt++) {
			const v3s16 p = center + randomOffset(rng, d_max);
			if (sent.count(p) || sending.count(p))
				continue;
			client.sentBlock(p);
			sending.insert(p);
		}
		const bool building = round % 4 == 3;
		if (building)
			client.m_time_from_building.set(0);

		// The client's room in the emerge queue is taken by blocks far away.
		BlockEmergeQueue queue;
		for (u32 i = 0; i < EMERGE_MAX; i++)
			queue.addBlock(PEER, center + v3s16(100, (s16)i, 0), 0);
		CountingTrigger trigger;
		std::atomic<u32> block_changes{0};
		ClientWorld world{env, queue, trigger, block_changes};
		std::vector<PrioritySortedBlockTransfer> dest;
		client.getNextBlocks(world, 0.1f, dest);

		const SearchResult expected = referenceSearch(*map, sent, sending, center,
				setting_max, building ? 0 : setting_max, d_max, d_max_gen, 0, {});
		ASSERT_EQ(dest.size(), expected.chosen.size());
		for (size_t i = 0; i < dest.size(); i++) {
			EXPECT_EQ(dest[i].pos, expected.chosen[i].second);
			EXPECT_EQ(dest[i].priority, expected.chosen[i].first);
		}
		EXPECT_EQ(client.getSendState().nearest_unsent_d,
				expected.next_start == -1 ? 0 : expected.next_start);
		EXPECT_EQ(queue.size(), EMERGE_MAX);
		EXPECT_EQ(trigger.count, 0u);
	}
}


// One client on a map of its own, with the sets the server would have
// recorded for it kept beside the client's, so that each search can be
// held to the reference.
class ClientRun
{
public:
	ClientRun(std::mt19937 &rng, v3s16 center, s16 d_max, s16 d_max_gen, u32 setting_max)
		: m_rng(rng), m_map(new TestMap()), m_env(m_map, m_dummyout),
		  m_client(PEER, searchSettings(d_max, d_max_gen, setting_max)), m_d_max(d_max),
		  m_d_max_gen(d_max_gen), m_setting_max(setting_max)
	{
		m_player = new ServerRemotePlayer();
		m_player->peer_id = PEER;
		m_env.addPlayer(m_player);
		m_client.serialization_version = SER_FMT_VER_HIGHEST;
		moveTo(center);
	}

	void moveTo(v3s16 center)
	{
		m_center = center;
		m_player->setPosition(intToFloat(center * MAP_BLOCKSIZE + v3s16(8, 8, 8)));
	}

	// The client forgets what lies far beyond its view when a search of a
	// new centre gets past its limit of blocks in flight, and so does the
	// record kept beside it.
	void forgetFarBlocks()
	{
		const s32 remembered = m_d_max + RemoteClient::SENT_FORGET_MARGIN;
		for (auto it = m_sent.begin(); it != m_sent.end();) {
			const v3s16 offset = *it - m_center;
			if (std::max({std::abs(offset.X), std::abs(offset.Y), std::abs(offset.Z)}) >
					remembered)
				it = m_sent.erase(it);
			else
				++it;
		}
	}

	// Blocks the client holds by its own record, by the record kept beside
	// it, and all it acknowledged so far.
	u32 heldCount() { return m_client.getSendState().blocks_sent; }
	v3s16 center() const { return m_center; }
	u32 recordedCount() const { return (u32)m_sent.size(); }
	u32 acknowledgedCount() const { return m_acknowledged; }

	// A search, held to the reference; what it chose goes out, unless the
	// server's own limit holds it back.
	void search(bool held_back = false)
	{
		const u32 waiting = m_queue.peerItemCount(PEER);
		const u32 room = waiting < EMERGE_MAX ? EMERGE_MAX - waiting : 0;
		std::set<v3s16> queued_already;
		for (const auto &queued : m_queued)
			queued_already.insert(queued.first);
		const u32 triggers_before = m_trigger.count;
		// The client counts the time from building only in searches that
		// get past its limit of blocks in flight.
		if (m_sending.size() + m_changed.size() < m_setting_max) {
			m_time_from_building += 0.1f;
			forgetFarBlocks();
		}
		std::vector<PrioritySortedBlockTransfer> dest;
		ClientWorld world{m_env, m_queue, m_trigger, m_block_changes};
		m_client.getNextBlocks(world, 0.1f, dest);

		const u32 max_sends = m_time_from_building < 2.0f ? 0 : m_setting_max;
		const SearchResult expected = referenceSearch(*m_map, m_sent, m_sending, m_center,
				m_setting_max, max_sends, m_d_max, m_d_max_gen, room, queued_already,
				(u32)m_changed.size());
		ASSERT_EQ(dest.size(), expected.chosen.size());
		for (size_t i = 0; i < dest.size(); i++) {
			EXPECT_EQ(dest[i].pos, expected.chosen[i].second) << i;
			EXPECT_EQ(dest[i].priority, expected.chosen[i].first) << i;
		}
		if (expected.next_start != -1) {
			EXPECT_EQ(m_client.getSendState().nearest_unsent_d, expected.next_start);
		}
		EXPECT_EQ(m_trigger.count - triggers_before, expected.queued.size());
		m_queued.insert(m_queued.end(), expected.queued.begin(), expected.queued.end());
		ASSERT_EQ(m_queue.peerItemCount(PEER), m_queued.size());
		ASSERT_LE(m_queued.size(), EMERGE_MAX);
		m_last_chosen.clear();
		for (const PrioritySortedBlockTransfer &transfer : dest)
			m_last_chosen.push_back(transfer.pos);
		for (const PrioritySortedBlockTransfer &transfer : dest) {
			if (held_back)
				break;
			m_client.sentBlock(transfer.pos);
			m_sending.insert(transfer.pos);
			m_changed.erase(transfer.pos);
		}
	}

	// The blocks the client was sent around its player, and its object
	// data, as the plain reading of the record kept beside it gives them:
	// each position of each shell out to the object range that the record
	// holds, and the objects of those blocks as the map has them, until the
	// message passes its 450 bytes.
	void checkObjectData()
	{
		std::vector<v3s16> around;
		for (s16 d = 0; d <= RemoteClientSettings().active_object_range; d++) {
			std::list<v3s16> shell;
			getFacePositions(shell, d);
			for (const v3s16 &offset : shell) {
				if (m_sent.count(m_center + offset) != 0)
					around.push_back(m_center + offset);
			}
		}
		ASSERT_EQ(m_client.sentBlocksAround(m_env), around);
		std::vector<toclient::ObjectData::Block> blocks;
		u32 size = 2 + 2 + 2;
		for (const v3s16 &p : around) {
			MapBlock *block = m_map->getBlockNoCreateNoEx(p);
			if (block == nullptr || block->m_objects.getCount() == 0)
				continue;
			std::ostringstream objects(std::ios_base::binary);
			block->m_objects.serialize(objects, SER_FMT_VER_HIGHEST);
			blocks.push_back({p, objects.str()});
			size += 6 + (u32)blocks.back().objects.size();
			if (size > 450)
				break;
		}
		EXPECT_EQ(m_client.objectDataMessage(m_env, {}), toclient::encodeObjectData({}, blocks));
	}

	// Between searches, the client may say that its search would still
	// choose a block of the last one: then the reference chooses it now.
	// Returns how many it said so of.
	u32 checkStillChooses()
	{
		ClientWorld world{m_env, m_queue, m_trigger, m_block_changes};
		const u32 waiting = m_queue.peerItemCount(PEER);
		const u32 room = waiting < EMERGE_MAX ? EMERGE_MAX - waiting : 0;
		const u32 max_sends = m_time_from_building < 2.0f ? 0 : m_setting_max;
		const SearchResult expected = referenceSearch(*m_map, m_sent, m_sending, m_center,
				m_setting_max, max_sends, m_d_max, m_d_max_gen, room, {},
				(u32)m_changed.size());
		u32 still = 0;
		for (const v3s16 &p : m_last_chosen) {
			if (!m_client.stillChooses(world, p))
				continue;
			still++;
			EXPECT_TRUE(std::any_of(expected.chosen.begin(), expected.chosen.end(),
					[p](const auto &chosen) { return chosen.second == p; }))
					<< "(" << p.X << "," << p.Y << "," << p.Z << ")";
		}
		return still;
	}

	void startBuilding()
	{
		m_client.m_time_from_building.set(0);
		m_time_from_building = 0;
	}

	// The client acknowledges one of its blocks in flight. One that changed
	// on its way is no longer in flight, and stays unsent.
	void acknowledgeOne()
	{
		const size_t in_flight = m_sending.size() + m_changed.size();
		if (in_flight == 0)
			return;
		const size_t pick = m_rng() % in_flight;
		if (pick >= m_sending.size()) {
			auto it = std::next(m_changed.begin(), pick - m_sending.size());
			m_client.gotBlock(*it);
			m_changed.erase(it);
			return;
		}
		auto it = std::next(m_sending.begin(), pick);
		m_client.gotBlock(*it);
		m_sent.insert(*it);
		m_acknowledged++;
		m_sending.erase(it);
	}

	// The emerge thread deals with the queued block: loads or generates it,
	// or finds nothing (a dummy), as the server would report it.
	void emergeQueued()
	{
		std::unique_ptr<QueuedBlockEmerge> entry = m_queue.pop();
		if (!entry)
			return;
		ASSERT_FALSE(m_queued.empty());
		EXPECT_EQ(entry->pos, m_queued.front().first);
		EXPECT_EQ(!entry->onlyFromDisk(), m_queued.front().second);
		m_queued.pop_front();
		const v3s16 p = entry->pos;
		if (m_map->getBlockNoCreateNoEx(p) == nullptr) {
			if (m_rng() % 5 == 0) {
				m_map->addDummyBlock(p);
			} else {
				addBlock(p);
				markChanged({p});
			}
		}
		m_client.emergeDone();
	}

	// A block comes into the map unasked: a quarter of them read from
	// disk, the others generated.
	void blockAppears()
	{
		if (m_rng() % 4 == 0)
			loadFromDisk();
		else
			generateBeside();
	}

	// A block appears beside the ones asked for, as generation makes them.
	void generateBeside()
	{
		const v3s16 p = m_center + randomOffset(m_rng, m_d_max);
		if (overGenerationLimit(p) || m_map->getBlockNoCreateNoEx(p) != nullptr)
			return;
		addBlock(p);
		markChanged({p});
	}

	// A block is read from disk with its sector: no client hears of it as
	// changed, the clients are told it was read.
	void loadFromDisk()
	{
		const v3s16 p = m_center + randomOffset(m_rng, m_d_max);
		if (overGenerationLimit(p) || m_map->getBlockNoCreateNoEx(p) != nullptr)
			return;
		addBlock(p);
		m_client.blocksRead({p});
	}

	// A loaded block changes (a node was set, water flowed).
	void changeOne()
	{
		const v3s16 p = m_center + randomOffset(m_rng, m_d_max);
		MapBlock *block = m_map->getBlockNoCreateNoEx(p);
		if (block == nullptr || block->isDummy())
			return;
		if (m_rng() % 2 == 0) {
			m_client.setBlockNotSent(p);
			m_sent.erase(p);
			forgetInFlight(p);
		} else {
			markChanged({p});
		}
	}

private:
	// A new block at p; a third of them hold one to three signs (from an
	// generator of their own, so the runs' choices stay as they were).
	void addBlock(v3s16 p)
	{
		MapBlock *block = m_map->addBlock(p);
		if (m_object_rng() % 3 != 0)
			return;
		for (u32 i = 0, signs = 1 + m_object_rng() % 3; i < signs; i++) {
			auto sign = std::make_unique<SignObject>(block, -1, v3f(5, 5, 5));
			sign->setText(std::string(m_object_rng() % 50, 's'));
			block->m_objects.add(std::move(sign));
		}
	}

	void markChanged(std::vector<v3s16> positions)
	{
		std::map<v3s16, MapBlock *> blocks;
		for (const v3s16 &p : positions) {
			blocks[p] = m_map->getBlockNoCreateNoEx(p);
			m_sent.erase(p);
			forgetInFlight(p);
		}
		m_client.setBlocksNotSent(blocks);
	}

	// A block marked unsent on its way stays in flight until acknowledged.
	void forgetInFlight(v3s16 p)
	{
		if (m_sending.erase(p) != 0)
			m_changed.insert(p);
	}

	std::mt19937 &m_rng;
	std::mt19937 m_object_rng{5};
	TestMap *m_map;
	std::ostringstream m_dummyout;
	Environment m_env;
	Player *m_player;
	RemoteClient m_client;
	BlockEmergeQueue m_queue;
	CountingTrigger m_trigger;
	std::atomic<u32> m_block_changes{0};
	v3s16 m_center;
	const s16 m_d_max;
	const s16 m_d_max_gen;
	const u32 m_setting_max;
	float m_time_from_building = 9999;
	std::set<v3s16> m_sent, m_sending, m_changed;
	// What the search queued, oldest first.
	std::deque<std::pair<v3s16, bool>> m_queued;
	u32 m_acknowledged = 0;
	// What the last search chose.
	std::vector<v3s16> m_last_chosen;
};

TEST(RemoteClientSearch, RunsOfSearchesChooseAsThePlainSearchDoes)
{
	std::mt19937 rng(1818);
	for (int round = 0; round < 24; round++) {
		SCOPED_TRACE(round);
		const s16 d_max = 2 + rng() % 5;
		const s16 d_max_gen = 1 + rng() % d_max;
		const u32 setting_max = 1 + rng() % 3;
		const v3s16 start = round % 8 == 0 ? v3s16(MAP_GENERATION_LIMIT - 1, 0, 0)
						   : randomOffset(rng, 20);
		ClientRun run(rng, start, d_max, d_max_gen, setting_max);
		if (round % 6 == 5)
			run.startBuilding();
		v3s16 center = start;
		for (int step = 0; step < 400 && !::testing::Test::HasFatalFailure(); step++) {
			SCOPED_TRACE(step);
			switch (rng() % 10) {
			case 0: case 1: run.search(); break;
			case 2: run.search(rng() % 3 == 0); break;
			case 3: case 4: run.acknowledgeOne(); break;
			case 5: case 6: run.emergeQueued(); break;
			case 7: run.blockAppears(); break;
			case 8: run.changeOne(); break;
			case 9:
				if (rng() % 4 == 0) {
					center = center + randomOffset(rng, 1);
					run.moveTo(center);
				}
				break;
			}
			run.checkObjectData();
		}
	}
}

// While the server-wide limit holds chosen blocks back, a client's next
// search would choose what it chose before; blocks that change on their way
// and are acknowledged then, sent blocks and resets change what it chooses.
TEST(RemoteClientSearch, SearchesHeldBackChooseAsThePlainSearchDoes)
{
	std::mt19937 rng(2727);
	u32 still_chosen = 0;
	for (int round = 0; round < 24; round++) {
		SCOPED_TRACE(round);
		const s16 d_max = 2 + rng() % 3;
		const u32 setting_max = 2 + rng() % 3;
		ClientRun run(rng, randomOffset(rng, 20), d_max, d_max, setting_max);
		v3s16 center = run.center();
		for (int step = 0; step < 400 && !::testing::Test::HasFatalFailure(); step++) {
			SCOPED_TRACE(step);
			switch (rng() % 11) {
			case 0: case 1: case 2: run.search(true); break;
			case 3: run.search(); break;
			case 4: case 5: run.acknowledgeOne(); break;
			case 6: case 7: run.changeOne(); break;
			case 8: run.emergeQueued(); break;
			case 9: run.blockAppears(); break;
			case 10:
				center = center + randomOffset(rng, 1);
				run.moveTo(center);
				break;
			}
			still_chosen += run.checkStillChooses();
		}
	}
	// The answers were not all no.
	EXPECT_GT(still_chosen, 0u);
}

// A client that walks far and comes back holds the record of its view and
// its margin on the way, not of the whole walk, and is sent again what it
// was sent before it left.
TEST(RemoteClientSearch, AWalkingClientForgetsWhatLiesFarBehind)
{
	std::mt19937 rng(7);
	const s16 d_max = 2;
	ClientRun run(rng, v3s16(0, 0, 0), d_max, d_max, 3);
	std::vector<s16> walk;
	for (s16 x = 0; x <= 12; x++)
		walk.push_back(x);
	for (s16 x = 11; x >= 0; x--)
		walk.push_back(x);
	for (s16 x : walk) {
		SCOPED_TRACE(x);
		run.moveTo(v3s16(x, 0, 0));
		for (int i = 0; i < 150 && !::testing::Test::HasFatalFailure(); i++) {
			run.search();
			run.acknowledgeOne();
			run.emergeQueued();
		}
		EXPECT_EQ(run.heldCount(), run.recordedCount());
	}
	EXPECT_GT(run.acknowledgedCount(), 2 * run.heldCount());
}

// What the client's acknowledgement of a block does, by what happened to
// the block since it was sent.
TEST(RemoteClientAcknowledgement, HoldsTheBlockOnlyIfItDidNotChangeOnTheWay)
{
	const v3s16 p(1, 0, 0);
	struct Case {
		const char *name;
		bool sent, changed_after_sending, sent_again;
		u32 held_after_ack;
	} cases[] = {
		{"acknowledged as sent", true, false, false, 1},
		{"never sent: taken as held", false, false, false, 1},
		{"changed on its way: stays unsent", true, true, false, 0},
		{"changed and sent again: the new one is on its way", true, true, true, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RemoteClient client(PEER);
		if (c.sent)
			client.sentBlock(p);
		if (c.changed_after_sending)
			client.setBlocksNotSent({{p, nullptr}});
		if (c.sent_again)
			client.sentBlock(p);
		client.gotBlock(p);
		const BlockSendState state = client.getSendState();
		EXPECT_EQ(state.blocks_sent, c.held_after_ack);
		EXPECT_EQ(state.blocks_sending, 0u);
		// A second acknowledgement of the same block holds it either way.
		client.gotBlock(p);
		EXPECT_EQ(client.getSendState().blocks_sent, 1u);
	}
}

// A client may acknowledge blocks it was never sent, any number in one
// message: the line about them is rate-limited, keeping its wording.
TEST(RemoteClientAcknowledgement, UnknownBlocksCostAFewLinesNotOneEach)
{
	std::ostringstream captured;
	std::streambuf *saved = dstream.rdbuf(captured.rdbuf());
	for (u16 peer = 20; peer < 22; peer++) {
		RemoteClient client(peer);
		for (s16 i = 0; i < 2000; i++)
			client.gotBlock(v3s16(i, 0, 0));
	}
	dstream.rdbuf(saved);
	const std::string text = captured.str();
	const std::string line = "RemoteClient::GotBlock(): Didn't find in m_blocks_sending";
	size_t lines = 0;
	for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
		lines++;
	EXPECT_GE(lines, 1u);
	EXPECT_LE(lines, 2 * RateLimitedLog::PER_SENDER_DEFAULT);
}

// A block marked unsent on its way is still on the wire: it counts against
// the client's limits until the client acknowledges it (or it is sent
// again), so that a client that acknowledges nothing gets nothing more,
// however often its blocks change.
TEST(RemoteClientAcknowledgement, ABlockChangedOnItsWayStaysInFlightUntilAcknowledged)
{
	const v3s16 p(1, 0, 0);
	struct Case {
		const char *name;
		bool changed, sent_again, acknowledged;
		u32 in_flight, recent;
	} cases[] = {
		{"sent", false, false, false, 1, 1},
		{"changed on its way", true, false, false, 1, 1},
		{"changed, then acknowledged", true, false, true, 0, 0},
		{"changed and sent again", true, true, false, 1, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RemoteClient client(PEER);
		client.sentBlock(p);
		if (c.changed)
			client.setBlocksNotSent({{p, nullptr}});
		if (c.sent_again)
			client.sentBlock(p);
		if (c.acknowledged)
			client.gotBlock(p);
		EXPECT_EQ(client.getSendingCount(), c.in_flight);
		EXPECT_EQ(client.getRecentSendingCount(), c.recent);
	}
}

// A client whose link loses may have a few blocks in flight at once, however
// low its own limit.
TEST(RemoteClientSearch, ALossyLinkHasAFewBlocksInFlight)
{
	RemoteClientSettings settings;
	settings.max_simultaneous_block_sends_per_client = 1;
	for (bool lossy : {false, true}) {
		SCOPED_TRACE(lossy ? "lossy" : "loss-free");
		TestMap *map = new TestMap();
		std::ostringstream dummyout;
		Environment env(map, dummyout);
		for (s16 x = -1; x <= 1; x++)
			for (s16 y = -1; y <= 1; y++)
				for (s16 z = -1; z <= 1; z++)
					map->addBlock(v3s16(x, y, z));
		Player *player = new ServerRemotePlayer();
		player->peer_id = PEER;
		player->setPosition(intToFloat(v3s16(8, 8, 8)));
		env.addPlayer(player);
		BlockEmergeQueue queue;
		CountingTrigger trigger;
		std::atomic<u32> block_changes{0};
		ClientWorld world{env, queue, trigger, block_changes};
		RemoteClient client(PEER, settings);
		client.setLossyLink(lossy);
		u32 chosen = 0;
		for (int search = 0; search < 3; search++) {
			std::vector<PrioritySortedBlockTransfer> dest;
			client.getNextBlocks(world, 0.1f, dest);
			for (const PrioritySortedBlockTransfer &transfer : dest)
				client.sentBlock(transfer.pos);
			chosen += (u32)dest.size();
		}
		EXPECT_EQ(chosen, lossy ? (u32)LOSSY_LINK_BLOCKS_IN_FLIGHT : 1u);
	}
}

} // namespace

// Marking blocks unsent forgets every one the client holds, sent and
// acknowledged, in flight or acknowledged without having been sent, however
// far apart they lie, and leaves the others held: on seeded random blocks
// spread over thousands of blocks, each held one way or not at all.
TEST(RemoteClientAcknowledgement, MarkingUnsentForgetsHeldBlocksWhereverTheyLie)
{
	enum Held { NOT_HELD, ACKNOWLEDGED, IN_FLIGHT, ACKNOWLEDGED_UNSENT };
	std::mt19937 rng(32);
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		RemoteClient client(PEER);
		std::uniform_int_distribution<int> coordinate(-1900, 1900);
		std::map<v3s16, Held> blocks;
		while (blocks.size() < 60) {
			v3s16 p(coordinate(rng), coordinate(rng) / 20, coordinate(rng));
			blocks[p] = (Held)(rng() % 4);
		}
		for (const auto &entry : blocks) {
			if (entry.second == ACKNOWLEDGED || entry.second == IN_FLIGHT)
				client.sentBlock(entry.first);
			if (entry.second == ACKNOWLEDGED || entry.second == ACKNOWLEDGED_UNSENT)
				client.gotBlock(entry.first);
		}
		std::map<v3s16, MapBlock *> marked;
		for (const auto &entry : blocks)
			if (rng() % 2 == 0)
				marked[entry.first] = nullptr;
		client.setBlocksNotSent(marked);
		// A block in flight when it was marked is not held by its
		// acknowledgement.
		for (const auto &entry : blocks)
			if (entry.second == IN_FLIGHT)
				client.gotBlock(entry.first);
		u32 held = 0;
		for (const auto &entry : blocks)
			held += entry.second != NOT_HELD && marked.count(entry.first) == 0;
		EXPECT_EQ(client.getSendState().blocks_sent, held);
		EXPECT_EQ(client.getSendingCount(), 0u);
	}
}
