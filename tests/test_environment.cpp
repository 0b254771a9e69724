#include "environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <vector>

#include "map.h"
#include "objecttestmap.h"
#include "player.h"
#include "testmap.h"

namespace
{

// A server player that records what the environment does with it.
class RecordingPlayer : public ServerRemotePlayer
{
public:
	explicit RecordingPlayer(u16 id, v3f position = v3f(0, 0, 0), v3f speed = v3f(0, 0, 0))
	{
		peer_id = id;
		setPosition(position);
		m_speed = speed;
	}
	void move(f32 dtime, Map & /*map*/) override { slices.push_back(dtime); }
	void updateLight(u8 light) override { lights.push_back(light); }

	std::vector<f32> slices;
	std::vector<u8> lights;
};

class EnvironmentTest : public ::testing::Test
{
protected:
	// map must stay declared above env: members are initialised in declaration order, and env is
	// built from this pointer.
	ObjectTestMap *map = new ObjectTestMap();
	Environment env{map, dummyout};
};

} // namespace

TEST_F(EnvironmentTest, KeepsPlayersByPeerId)
{
	env.addPlayer(new RecordingPlayer(3));
	env.addPlayer(new RecordingPlayer(1));
	env.addPlayer(new RecordingPlayer(2));
	EXPECT_EQ(env.getPlayer(1)->peer_id, 1);
	EXPECT_EQ(env.getPlayer(7), nullptr);

	// Removing the unknown id 7 must change nothing; the list then keeps the order of adding, 3
	// before 2.
	env.removePlayer(7);
	env.removePlayer(1);
	std::list<Player *> players = env.getPlayers();
	ASSERT_EQ(players.size(), 2u);
	EXPECT_EQ(players.front()->peer_id, 3);
	EXPECT_EQ(players.back()->peer_id, 2);
	EXPECT_EQ(env.getPlayer(1), nullptr);
	EXPECT_EQ(env.getMap(), map);

	std::ostringstream os;
	env.printPlayers(os);
	EXPECT_EQ(os.str(), "Players in environment:\nPlayer peer_id=3\nPlayer peer_id=2\n");
}

TEST_F(EnvironmentTest, DayNightRatioStartsAtNight)
{
	EXPECT_EQ(env.getDayNightRatio(), 0u);
	env.setDayNightRatio(600);
	EXPECT_EQ(env.getDayNightRatio(), 600u);
}

TEST_F(EnvironmentTest, StepIsCutIntoSlices)
{
	struct Case {
		const char *name;
		f32 dtime;
		f32 player_speed;
		size_t slices;
		f32 slice;
	};
	// Slices expected: 0.03 / 0.01 gives 3, the capped 0.5 / 0.01 gives 50, and at speed 200 the
	// slice halves to 0.005, so 0.03 gives 6.
	const Case cases[] = {
		{"at rest", 0.03f, 0, 3, 0.01f},
		{"long step is cut to 0.5 s", 2.0f, 0, 50, 0.01f},
		{"fast player", 0.03f, 200, 6, 0.005f},
		{"zero step still runs once", 0, 0, 1, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Environment local(new ObjectTestMap(), dummyout);
		auto *player = new RecordingPlayer(1, v3f(0, 0, 0), v3f(c.player_speed, 0, 0));
		local.addPlayer(player);
		local.step(c.dtime);
		ASSERT_EQ(player->slices.size(), c.slices);
		EXPECT_NEAR(player->slices.front(), c.slice, 0.0001f);
		EXPECT_EQ(player->lights.size(), c.slices);
	}
}

TEST_F(EnvironmentTest, StepAgesTheSectors)
{
	map->addBlock(v3s16(0, 0, 0));
	MapSector *sector = map->getSectorNoGenerate(v2s16(0, 0));
	env.step(0.25f);
	env.step(0.25f);
	EXPECT_FLOAT_EQ(sector->usage_timer, 0.5f);
}

TEST_F(EnvironmentTest, PlayerOnGrassLeavesFootsteps)
{
	MapBlock *block = map->addBlock(v3s16(0, 0, 0));
	MapNode grass(CONTENT_GRASS, 0x37, 0);
	MapNode mud(CONTENT_MUD);
	MapNode trodden(CONTENT_GRASS_FOOTSTEPS);
	block->setNode(v3s16(0, 1, 0), grass);
	block->setNode(v3s16(2, 1, 0), mud);
	block->setNode(v3s16(4, 1, 0), trodden);
	// Ten units of position span one node, so x 0, 20 and 40 stand over columns 0, 2 and 4. Player
	// 4 is where no block was added, which step has to cope with.
	env.addPlayer(new RecordingPlayer(1, v3f(0, 12, 0)));
	env.addPlayer(new RecordingPlayer(2, v3f(20, 12, 0)));
	env.addPlayer(new RecordingPlayer(3, v3f(40, 12, 0)));
	env.addPlayer(new RecordingPlayer(4, v3f(0, -100, 0)));
	env.step(0.01f);

	EXPECT_EQ(block->getNode(v3s16(0, 1, 0)), MapNode(CONTENT_GRASS_FOOTSTEPS, 0x37, 0));
	EXPECT_EQ(block->getNode(v3s16(2, 1, 0)).d, CONTENT_MUD);
	EXPECT_EQ(block->getNode(v3s16(4, 1, 0)).d, CONTENT_GRASS_FOOTSTEPS);
}

TEST_F(EnvironmentTest, PlayerLightComesFromTheNodeAtItsHead)
{
	MapBlock *block = map->addBlock(v3s16(0, 0, 0));
	MapNode lit(CONTENT_AIR);
	lit.setLight(LIGHTBANK_DAY, 12);
	lit.setLight(LIGHTBANK_NIGHT, 2);
	block->setNode(v3s16(0, 3, 0), lit);
	auto *inside = new RecordingPlayer(1, v3f(0, 30, 0));
	auto *outside = new RecordingPlayer(2, v3f(0, 500, 0));
	env.addPlayer(inside);
	env.addPlayer(outside);

	// One step of 0.01 makes one slice and so one light value: ratio 1000 reads the day bank, 12,
	// and ratio 0 the night bank, 2.
	env.setDayNightRatio(1000);
	env.step(0.01f);
	env.setDayNightRatio(0);
	env.step(0.01f);
	EXPECT_EQ(inside->lights, (std::vector<u8>{12, 2}));
	EXPECT_EQ(outside->lights, (std::vector<u8>{14, 14})) << "no node in memory";
}

namespace
{
// A player that walks on at its speed through each slice, recording its
// light: it crosses blocks within a step.
class WalkingPlayer : public RecordingPlayer
{
public:
	using RecordingPlayer::RecordingPlayer;
	void move(f32 dtime, Map & /*map*/) override { setPosition(getPosition() + m_speed * dtime); }
};

// The step as it was, looking every node up in the map on every slice:
// the oracle of the step that remembers each player's blocks.
void plainStep(Map &map, const std::vector<WalkingPlayer *> &players, u32 daynight_ratio,
		f32 dtime)
{
	map.timerUpdate(dtime);
	f32 maximum_speed = 0.001f;
	for (Player *player : players)
		maximum_speed = std::max(maximum_speed, player->m_speed.getLength());
	const f32 slice = std::min(1.0f / maximum_speed, 0.01f);
	f32 remaining = std::min(dtime, 0.5f);
	do {
		const f32 dt = std::min(remaining, slice);
		for (WalkingPlayer *player : players) {
			player->move(dt, map);
			MapNode n;
			const v3s16 head = floatToInt(player->getPosition() + v3f(0, 2, 0));
			player->updateLight(map.tryGetNode(head, n) ? n.getLightBlend(daynight_ratio)
								    : LIGHT_MAX);
			const v3s16 below = floatToInt(player->getPosition() + v3f(0, -2, 0));
			if (map.tryGetNode(below, n) && n.d == CONTENT_GRASS) {
				n.d = CONTENT_GRASS_FOOTSTEPS;
				map.setNode(below, n);
			}
		}
		remaining -= dt;
	} while (remaining > 0.001f);
}

// Blocks of 3 x 3 x 3 places, each real (grass, air and stone with random
// light), a dummy or missing, and walking players in and around them, all
// the same for the same seed.
struct SeededWorld {
	explicit SeededWorld(unsigned seed)
	{
		std::mt19937 random(seed);
		const MapNode kinds[] = {MapNode(CONTENT_GRASS), MapNode(CONTENT_AIR),
					 MapNode(CONTENT_STONE), MapNode(CONTENT_GRASS_FOOTSTEPS)};
		for (s16 z = -1; z <= 1; z++)
			for (s16 y = -1; y <= 1; y++)
				for (s16 x = -1; x <= 1; x++) {
					const u32 kind = random() % 8;
					if (kind == 0)
						continue;
					if (kind == 1) {
						map->addDummyBlock(v3s16(x, y, z));
						continue;
					}
					MapBlock *block = map->addBlock(v3s16(x, y, z));
					for (s16 i = 0; i < 4096; i++) {
						MapNode n = kinds[random() % 4];
						n.param = (u8)random();
						block->setNode(v3s16(i % 16, i / 16 % 16, i / 256), n);
					}
				}
		std::uniform_real_distribution<f32> place(-20 * BS, 36 * BS);
		std::uniform_real_distribution<f32> speed(-300, 300);
		for (u16 id = 1; id <= 40; id++) {
			// A few stand still; several share a place.
			const v3f at = id % 5 == 0 ? v3f(5 * BS, 5 * BS, 5 * BS)
						   : v3f(place(random), place(random), place(random));
			const v3f velocity = id % 3 == 0 ? v3f(0, 0, 0)
						      : v3f(speed(random), speed(random), speed(random));
			players.push_back(new WalkingPlayer(id, at, velocity));
		}
	}

	TestMap *map = new TestMap();
	std::vector<WalkingPlayer *> players;
};
} // namespace

TEST(EnvironmentStep, SeededCrowdsStepAsThePlainLookupsDo)
{
	for (unsigned seed : {1u, 2u, 3u, 4u}) {
		SCOPED_TRACE(seed);
		SeededWorld stepped(seed);
		SeededWorld plain(seed);
		Environment env(stepped.map, dummyout);
		// Owns the oracle's world; never stepped.
		Environment plain_owner(plain.map, dummyout);
		for (size_t i = 0; i < plain.players.size(); i++) {
			env.addPlayer(stepped.players[i]);
			plain_owner.addPlayer(plain.players[i]);
		}
		std::mt19937 random(seed);
		for (int step = 0; step < 12; step++) {
			const f32 dtime = (f32)(random() % 60) / 100.0f;
			const u32 ratio = random() % 1001;
			env.setDayNightRatio(ratio);
			env.step(dtime);
			plainStep(*plain.map, plain.players, ratio, dtime);
		}
		for (size_t i = 0; i < plain.players.size(); i++) {
			SCOPED_TRACE(i);
			EXPECT_EQ(stepped.players[i]->lights, plain.players[i]->lights);
			EXPECT_EQ(stepped.players[i]->getPosition(), plain.players[i]->getPosition());
		}
		std::map<v3s16, MapBlock *> blocks = stepped.map->getLoadedBlocks();
		std::map<v3s16, MapBlock *> plain_blocks = plain.map->getLoadedBlocks();
		ASSERT_EQ(blocks.size(), plain_blocks.size());
		for (auto &entry : blocks) {
			MapBlock *other = plain_blocks.at(entry.first);
			ASSERT_EQ(entry.second->isDummy(), other->isDummy());
			if (!entry.second->isDummy()) {
				EXPECT_TRUE(std::equal(entry.second->nodes(), entry.second->nodes() + 4096,
						other->nodes()));
			}
			EXPECT_EQ(entry.second->getChangedFlag(), other->getChangedFlag());
			const v2s16 column(entry.first.X, entry.first.Z);
			EXPECT_EQ(stepped.map->peekSector(column)->usage_timer,
					plain.map->peekSector(column)->usage_timer);
		}
	}
}

TEST(EnvironmentDeathTest, SecondPlayerWithTheSamePeerIdIsAProgramError)
{
	Environment env(new ObjectTestMap(), dummyout);
	env.addPlayer(new ServerRemotePlayer());
	// Both players carry the same default peer_id. The text is a regular expression, hence the
	// escaped brackets, and __null is how GCC spells NULL.
	EXPECT_DEATH(env.addPlayer(new ServerRemotePlayer()),
			"Assertion 'getPlayer\\(player->peer_id\\) == __null' failed");
}
