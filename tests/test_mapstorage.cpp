#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "blockrecord.h"
#include "childprocess.h"
#include "failingdisk.h"
#include "filesys.h"
#include "map.h"
#include "mapblockobject.h"
#include "mapdatabase_files.h"
#include "maptesthelpers.h"
#include "scratchdir.h"
#include "serialization.h"
#include "settings.h"
#include "testworld.h"

namespace
{

// Replaces what the file held. The stream closes on return, so a map opened next sees the full
// contents.
void writeWholeFile(const std::string &path, const std::string &contents)
{
	std::ofstream file(path, std::ios::binary);
	file << contents;
}

// Generates the blocks of sectors (0,0) and (1,0) from y = -1 to 1.
std::vector<v3s16> generateArea(ServerMap &map)
{
	// Passing false lets emergeBlock generate what storage lacks; with true it would load and
	// nothing more. The two block maps are required outputs that nobody reads here.
	std::vector<v3s16> positions;
	BlockMap changed, lighting;
	for (s16 x = 0; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++) {
			v3s16 p(x, y, 0);
			map.emergeBlock(p, false, changed, lighting);
			positions.push_back(p);
		}
	return positions;
}

std::string masterBytes(MapDatabase &store)
{
	std::string bytes;
	store.loadMasterHeightmap(bytes);
	return bytes;
}

// The sectors x 0..3, z 0..2 that generateSectors generates, y -1 to 0.
std::vector<v2s16> generatedSectors()
{
	std::vector<v2s16> sectors;
	for (s16 x = 0; x <= 3; x++)
		for (s16 z = 0; z <= 2; z++)
			sectors.push_back(v2s16(x, z));
	return sectors;
}

void generateSectors(ServerMap &map)
{
	BlockMap changed, lighting;
	for (v2s16 sector : generatedSectors())
		for (s16 y = -1; y <= 0; y++)
			map.emergeBlock(v3s16(sector.X, y, sector.Y), false, changed, lighting);
}

// A node of sector p2d's block y = 0.
v3s16 nodeInSector(v2s16 p2d)
{
	return v3s16(p2d.X * MAP_BLOCKSIZE + 3, 5, p2d.Y * MAP_BLOCKSIZE + 3);
}

// Every record storage holds, by kind and position, for comparing worlds.
std::map<std::string, std::string> storedRecords(MapDatabase &store)
{
	std::map<std::string, std::string> records;
	records["master heightmap"] = masterBytes(store);
	for (v2s16 p2d : store.listSectors()) {
		std::string &meta = records["sector " + positionText(p2d)];
		store.loadSectorMeta(p2d, meta);
		store.loadSectorBlocks(p2d, [&](StoredBlock &block) {
			records["block " + positionText(p2d) + " y " + std::to_string(block.y)] =
					block.error.empty() ? block.bytes : "unreadable: " + block.error;
		});
	}
	return records;
}

// Each slice of a round writes at least this many blocks.
ServerMap::SaveSliceBound blocksPerSlice(size_t blocks)
{
	return ServerMap::SaveSliceBound{blocks, UINT64_MAX};
}

// Saves the rest of round; returns how many slices that took.
int finishRound(ServerMap &map, ServerMap::SaveRound &round, size_t blocks_per_slice)
{
	int slices = 0;
	while (!round.done) {
		map.saveSlice(round, blocksPerSlice(blocks_per_slice));
		slices++;
	}
	return slices;
}

// True when storage holds the block at p as it is in memory now.
bool storedAsItIs(const TestWorld &world, ServerMap &map, v3s16 p)
{
	MapBlock *block = map.getBlockNoCreateNoEx(p);
	return block != nullptr && world.storedBlock(p) == encodeBlockRecord(*block);
}

bool changedFlagOf(ServerMap &map, v3s16 p)
{
	MapBlock *block = map.getBlockNoCreateNoEx(p);
	return block != nullptr && block->getChangedFlag();
}

// The storage tests, run against each backend: `world` is a new, empty
// world of the backend the test is instantiated with.
class Storage : public ::testing::TestWithParam<const char *>
{
protected:
	// The fixed seed gives each test the same start of the rand() sequence. Skipping here keeps
	// the test body from running on a backend that is not available.
	void SetUp() override
	{
		resetMapSettings();
		srand(5);
		world = newWorld();
		if (!world.usable)
			GTEST_SKIP() << world.why;
	}


	// The counter gives each call its own directory, map0, map1 and so on, so a test can copy data
	// from one world into another.
	TestWorld newWorld()
	{
		return makeTestWorld(GetParam(), dir.path() + "/map" + std::to_string(worlds++));
	}

	// The files backend writes block by block, so a kill can fall between two blocks of one save.
	bool savesAreAtomic() const { return world.backend != "files"; }

	// Members are destroyed in reverse order: declared before the world, the directory outlives
	// it.
	ScratchDir dir;
	int worlds = 0;
	TestWorld world;
};

// Tests of the file layout itself: a files world.
class FilesStorage : public ::testing::Test
{
protected:
	void SetUp() override
	{
		resetMapSettings();
		srand(5);
		world = makeTestWorld("files", dir.path() + "/map");
		path = world.dir;
	}

	std::string sectorDir(v2s16 p2d)
	{
		return path + "/sectors/" + MapDatabaseFiles::getSectorSubDir(p2d);
	}
	void saveFailingInTheBackground(bool next_is_whole_save);

	ScratchDir dir;
	TestWorld world;
	std::string path;
};

// Storage that trips when it is asked for its write number `tripped_at`
// (counted from 1), before doing it: it kills its own process (SIGKILL, as
// kill -9 would), or it fails that write and every later one, as a broken
// disk would, until mend(). Every other call goes to the storage it wraps.
class TrippingDatabase : public MapDatabase
{
public:
	enum class Trip { KILL, FAIL };
	TrippingDatabase(std::unique_ptr<MapDatabase> inner, int tripped_at, Trip trip)
		: m_inner(std::move(inner)), m_tripped_at(tripped_at), m_trip(trip)
	{
	}
	void mend() { m_mended = true; }
	// Trips at the writes from the count-th after this call on.
	void failFromWrite(int count) { m_tripped_at = m_writes + count; }
	const char *backendName() const override { return m_inner->backendName(); }
	bool holdsWorld() override { return m_inner->holdsWorld(); }
	void beginSave() override { m_inner->beginSave(); }
	void endSave() override { m_inner->endSave(); }
	void abortSave() override { m_inner->abortSave(); }
	void saveMasterHeightmap(const std::string &bytes) override
	{
		write();
		m_inner->saveMasterHeightmap(bytes);
	}
	bool loadMasterHeightmap(std::string &bytes) override
	{
		return m_inner->loadMasterHeightmap(bytes);
	}
	void saveSectorMeta(v2s16 pos, const std::string &bytes) override
	{
		write();
		m_inner->saveSectorMeta(pos, bytes);
	}
	bool loadSectorMeta(v2s16 pos, std::string &bytes) override
	{
		return m_inner->loadSectorMeta(pos, bytes);
	}
	void saveBlock(v3s16 pos, const std::string &bytes) override
	{
		write();
		m_inner->saveBlock(pos, bytes);
	}
	bool loadBlock(v3s16 pos, std::string &bytes) override
	{
		return m_inner->loadBlock(pos, bytes);
	}
	void loadSectorBlocks(v2s16 pos,
			const std::function<void(StoredBlock &block)> &found) override
	{
		m_inner->loadSectorBlocks(pos, found);
	}
	std::vector<v2s16> listSectors() override { return m_inner->listSectors(); }
	void savePlayer(const std::string &name, const std::string &bytes) override
	{
		write();
		m_inner->savePlayer(name, bytes);
	}
	bool loadPlayer(const std::string &name, std::string &bytes) override
	{
		return m_inner->loadPlayer(name, bytes);
	}
	std::vector<std::string> listPlayers() override { return m_inner->listPlayers(); }
	void savePluginStorage(const std::string &plugin, const std::string &bytes) override
	{
		write();
		m_inner->savePluginStorage(plugin, bytes);
	}
	bool loadPluginStorage(const std::string &plugin, std::string &bytes) override
	{
		return m_inner->loadPluginStorage(plugin, bytes);
	}
	std::vector<std::string> listPluginStorage() override
	{
		return m_inner->listPluginStorage();
	}

private:
	void write()
	{
		if (++m_writes < m_tripped_at || m_mended)
			return;
		if (m_trip == Trip::KILL)
			raise(SIGKILL);
		throw MapDatabaseException("The storage refuses to write");
	}

	std::unique_ptr<MapDatabase> m_inner;
	int m_tripped_at;
	Trip m_trip;
	bool m_mended = false;
	int m_writes = 0;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Backends, Storage, ::testing::ValuesIn(ALL_MAP_BACKENDS),
		[](const ::testing::TestParamInfo<const char *> &info) {
			// The backend becomes the last part of the test name, as in
			// Backends/Storage.NewMapIsSavedAtOnce/files.
			return std::string(info.param);
		});

TEST(StorageNames, SectorAndBlockNames)
{
	// X comes first, then Z, each as four hex digits of its 16-bit two's complement: -1 is ffff,
	// and -1937 is 65536 - 1937 = 63599, or f86f.
	EXPECT_EQ(MapDatabaseFiles::getSectorSubDir(v2s16(-1, 2)), "ffff0002");
	EXPECT_EQ(MapDatabaseFiles::getSectorSubDir(v2s16(1937, -1937)), "0791f86f");
	EXPECT_EQ(MapDatabaseFiles::getBlockFileName(-3), "fffd");
	EXPECT_EQ(MapDatabaseFiles::getBlockPos("ffff0002", "fffd"), v3s16(-1, -3, 2));
	// Names are written in lower case, but upper case digits are read as well.
	EXPECT_EQ(MapDatabaseFiles::getSectorPos("0791F86F"), v2s16(1937, -1937));

	struct Case {
		const char *sector;
		const char *block;
		const char *message;
	};
	// Besides wrong lengths, the table holds names of the right length that a lenient number
	// parser would take, with a 0x prefix, a sign or a leading space. Each character has to be a
	// hex digit.
	const Case cases[] = {
		{"ffff00021", "0000", "Invalid sector directory name"},
		{"ffff000", "0000", "Invalid sector directory name"},
		{"ffff00g2", "0000", "Invalid sector directory name"},
		{"0x120002", "0000", "Invalid sector directory name"},
		{"-0010002", "0000", "Invalid sector directory name"},
		{"00000000", "00000", "Invalid block filename"},
		{"00000000", "heightmap", "Invalid block filename"},
		{"00000000", " 001", "Invalid block filename"},
		{"00000000", "", "Invalid block filename"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.sector) + "/" + c.block);
		// Caught by hand because the message matters: it tells whether the sector or the block
		// name was refused.
		try {
			MapDatabaseFiles::getBlockPos(c.sector, c.block);
			ADD_FAILURE() << "no exception";
		} catch (InvalidFilenameException &e) {
			EXPECT_STREQ(e.what(), c.message);
		}
	}
}

TEST(StorageKeys, BlockKeysKeepEachSectorInOneRange)
{
	const v3s16 blocks[] = {
		{0, 0, 0}, {-1, 2, -3}, {32767, -32768, 1}, {-32768, 32767, -32768}, {1937, -5, 1937},
	};
	for (v3s16 p : blocks) {
		SCOPED_TRACE(std::to_string(p.X) + "," + std::to_string(p.Y) + "," + std::to_string(p.Z));
		s64 key = mapBlockKey(p);
		EXPECT_EQ(mapBlockPosOfKey(key), p);
		s64 sector = mapSectorKey(v2s16(p.X, p.Z));
		EXPECT_EQ(mapSectorPosOfKey(sector), v2s16(p.X, p.Z));
		// The low 16 bits of a block key hold the height. A sector thus owns 65536 consecutive
		// keys, and a store can fetch its blocks as one range, without meeting blocks of other
		// sectors.
		EXPECT_GE(key, sector * 65536);
		EXPECT_LE(key, sector * 65536 + 65535);
		EXPECT_EQ(key >> 16, sector);
	}
	// The digits are ffff for X -1, 0002 for Z 2 and fffd for Y -3. The key uses 48 bits, so it
	// stays positive even when a coordinate is negative.
	EXPECT_EQ(mapBlockKey(v3s16(-1, -3, 2)), 0xffff0002fffdLL) << "the file names' digits";
}

TEST_P(Storage, NewMapIsSavedAtOnce)
{
	auto map = world.openMap();
	auto store = world.openStore();
	std::string bytes;
	ASSERT_TRUE(store->loadMasterHeightmap(bytes));
	EXPECT_EQ(bytes[0], (char)SER_FMT_VER_HIGHEST);
	ASSERT_TRUE(store->loadSectorMeta(v2s16(0, 0), bytes));
	EXPECT_EQ(bytes[0], (char)SER_FMT_VER_HIGHEST);
	EXPECT_EQ(worldBackendOfDirectory(world.dir), world.backend);
}

// A new world killed in its first save, after the master heightmap and
// before sector (0,0), opens with sector (0,0) generated, and saves.
TEST_P(Storage, MasterWithoutSectorZeroOpensAndSaves)
{
	std::string master;
	{
		auto map = world.openMap();
		master = masterBytes(*world.openStore());
	}
	TestWorld cut = newWorld();
	cut.openStore()->saveMasterHeightmap(master);

	auto map = cut.openMap();
	ASSERT_NE(map->getSectorNoGenerateNoEx(v2s16(0, 0)), nullptr);
	generateArea(*map);
	EXPECT_TRUE(map->save(true).any());
	map.reset();
	auto store = cut.openStore();
	std::string meta;
	EXPECT_TRUE(store->loadSectorMeta(v2s16(0, 0), meta));
	EXPECT_FALSE(cut.storedBlock(v3s16(0, 0, 0)).empty());
}

TEST_P(Storage, UnreadableMasterHeightmapRefusesTheStart)
{
	struct Case {
		const char *name;
		std::string contents;
	};
	const Case cases[] = {
		{"garbage master", "\x0b" "garbage"},
		{"empty master", ""},
		{"version 12 master", std::string(1, '\x0c') + "xxxx"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestWorld broken = newWorld();
		broken.openStore()->saveMasterHeightmap(c.contents);
		EXPECT_THROW(broken.openMap(), MapDatabaseException);
		EXPECT_EQ(masterBytes(*broken.openStore()), c.contents);
	}
}

TEST_P(Storage, RoundTripOfAGeneratedAreaWithObjects)
{
	std::map<v3s16, std::string> saved;
	std::map<v3s16, u32> object_counts;
	SectorObjects pending;
	{
		auto map = world.openMap();
		std::vector<v3s16> area = generateArea(*map);
		MapBlock *signed_block = map->getBlockNoCreate(v3s16(1, 1, 0));
		auto sign = std::make_unique<SignObject>(nullptr, -1, v3f(20, 30, 40));
		sign->setText("kept across restarts");
		signed_block->addObject(std::move(sign));
		auto *sector = static_cast<ServerMapSector *>(map->getSectorNoGenerate(v2s16(1, 0)));
		(*sector->getObjects())[v3s16(4, 100, 4)] = 1;
		pending = *sector->getObjects();
		for (const v3s16 &p : area) {
			MapBlock *block = map->getBlockNoCreate(p);
			saved[p] = blockBytes(block);
			object_counts[p] = block->m_objects.getCount();
		}
		map->save(true);
		for (const v3s16 &p : area)
			EXPECT_FALSE(map->getBlockNoCreate(p)->getChangedFlag());
	}
	EXPECT_EQ(object_counts[v3s16(1, 1, 0)], 1u);
	for (const auto &entry : saved)
		EXPECT_TRUE(world.storedBlock(entry.first) ==
				std::string(1, (char)SER_FMT_VER_HIGHEST) + entry.second)
				<< "stored as the version byte, the block and its objects";

	auto map = world.openMap();
	BlockMap changed, lighting;
	for (const auto &entry : saved) {
		SCOPED_TRACE(entry.first.Y);
		MapBlock *block = map->emergeBlock(entry.first, true, changed, lighting);
		ASSERT_FALSE(block->isDummy());
		EXPECT_FALSE(block->getChangedFlag());
		EXPECT_EQ(block->m_objects.getCount(), object_counts[entry.first]);
		EXPECT_TRUE(blockBytes(block) == entry.second);
	}
	auto *sector = static_cast<ServerMapSector *>(map->getSectorNoGenerate(v2s16(1, 0)));
	EXPECT_TRUE(*sector->getObjects() == pending);
	EXPECT_FALSE(sector->differs_from_disk);
	EXPECT_TRUE(changed.empty());
	// Loaded blocks are lit anew in the world they join.
	for (const auto &entry : saved)
		EXPECT_EQ(lighting.count(entry.first), 1u);
}

TEST_P(Storage, SaveWritesOnlyWhatChanged)
{
	auto map = world.openMap();
	generateArea(*map);
	map->save(true);
	auto store = world.openStore();
	const v3s16 p(1, 0, 0);
	std::string before = world.storedBlock(p);
	ASSERT_FALSE(before.empty());

	// Text that no save would produce is planted in the store. If it is still there after a save,
	// the block was not written; if it is gone, it was.
	store->saveBlock(p, "stale on purpose");
	map->save(true);
	EXPECT_EQ(world.storedBlock(p), "stale on purpose") << "unchanged blocks stay";

	// Node X 20 is 16 + 4, so this changes block (1,0,0), the one with the planted text.
	map->setNode(v3s16(20, 3, 4), MapNode(CONTENT_WOOD));
	map->save(true);
	std::string after = world.storedBlock(p);
	EXPECT_EQ(after[0], (char)SER_FMT_VER_HIGHEST);
	EXPECT_NE(after, before);

	store->saveBlock(p, "stale on purpose");
	// The block's changed flag is already clear. Passing false writes it regardless, with the same
	// bytes as the save before.
	map->save(false);
	EXPECT_EQ(world.storedBlock(p), after) << "a whole save writes every block";
}

// The same seeded changes over many sectors (new blocks and sectors among
// them) in two worlds: one saved whole, one in a round of small slices.
// Both store the same records, and the round counts what the save counts.
TEST_P(Storage, SaveRoundStoresWhatAWholeSaveStores)
{
	const TestWorld sliced_world = newWorld();
	auto changedMap = [](const TestWorld &w) {
		srand(5);
		auto map = w.openMap();
		generateSectors(*map);
		map->save(true);
		std::mt19937 random(32);
		for (int i = 0; i < 20; i++) {
			const v3s16 p(random() % (4 * MAP_BLOCKSIZE), (s16)(random() % 32) - 16,
					random() % (3 * MAP_BLOCKSIZE));
			map->setNode(p, MapNode(i % 2 ? CONTENT_WOOD : CONTENT_MESE));
		}
		BlockMap changed, lighting;
		map->emergeBlock(v3s16(1, 1, 1), false, changed, lighting);
		map->emergeBlock(v3s16(-3, 0, 2), false, changed, lighting);
		return map;
	};
	auto whole = changedMap(world);
	auto sliced = changedMap(sliced_world);

	const ServerMap::SaveCounts saved = whole->save(true);
	ServerMap::SaveRound round;
	EXPECT_GT(finishRound(*sliced, round, 2), 4);
	EXPECT_EQ(round.written.blocks, saved.blocks);
	EXPECT_EQ(round.written.sectors, saved.sectors);
	EXPECT_EQ(round.written.master_heightmap, saved.master_heightmap);
	EXPECT_FALSE(sliced->countUnsaved().any());
	const auto whole_records = storedRecords(*world.openStore());
	EXPECT_GT(whole_records.size(), 2 * generatedSectors().size());
	EXPECT_TRUE(storedRecords(*sliced_world.openStore()) == whole_records);
}

// Blocks change while a round goes on: the one whose slice is still to
// come is stored as it is last; the one whose slice is stored, and a
// sector added before the round's cursor, stay changed (and loaded) for
// the next round, which stores them.
TEST_P(Storage, BlockChangedDuringARoundIsStoredByItsLastRound)
{
	auto map = world.openMap();
	generateSectors(*map);
	map->save(true);
	for (v2s16 p2d : generatedSectors())
		map->setNode(nodeInSector(p2d), MapNode(CONTENT_WOOD));

	ServerMap::SaveRound round;
	map->saveSlice(round, blocksPerSlice(1));
	ASSERT_FALSE(round.at_start);
	std::vector<v2s16> saved_sectors;
	for (v2s16 p2d : generatedSectors())
		if (std::less<v2s16>()(p2d, round.next_sector))
			saved_sectors.push_back(p2d);
	ASSERT_EQ(saved_sectors.size(), 1u) << "one changed block per sector";
	const v2s16 saved_sector = saved_sectors[0];
	const std::vector<v2s16> sectors = generatedSectors();
	const v2s16 unsaved_sector = *std::max_element(sectors.begin(), sectors.end(),
			std::less<v2s16>());
	const v3s16 after_its_slice(saved_sector.X, 0, saved_sector.Y);
	const v3s16 before_its_slice(unsaved_sector.X, 0, unsaved_sector.Y);
	const v3s16 added(-5, 0, -5);
	ASSERT_TRUE(std::less<v2s16>()(v2s16(added.X, added.Z), round.next_sector));

	map->setNode(nodeInSector(saved_sector), MapNode(CONTENT_MESE));
	map->setNode(nodeInSector(unsaved_sector), MapNode(CONTENT_MESE));
	BlockMap changed, lighting;
	map->emergeBlock(added, false, changed, lighting);
	finishRound(*map, round, 1);

	EXPECT_TRUE(storedAsItIs(world, *map, before_its_slice));
	EXPECT_FALSE(changedFlagOf(*map, before_its_slice));
	EXPECT_FALSE(storedAsItIs(world, *map, after_its_slice));
	EXPECT_TRUE(changedFlagOf(*map, after_its_slice));
	EXPECT_TRUE(changedFlagOf(*map, added));
	map->deleteUnusedSectors(-1, false, nullptr, Map::Unsaved::KEPT);
	EXPECT_EQ(map->getSectorNoGenerateNoEx(unsaved_sector), nullptr) << "saved, so unloaded";
	EXPECT_NE(map->getSectorNoGenerateNoEx(saved_sector), nullptr) << "changed since its slice";
	EXPECT_NE(map->getSectorNoGenerateNoEx(v2s16(added.X, added.Z)), nullptr);

	ServerMap::SaveRound next;
	finishRound(*map, next, 1);
	EXPECT_TRUE(storedAsItIs(world, *map, after_its_slice));
	EXPECT_TRUE(storedAsItIs(world, *map, added));
	EXPECT_FALSE(map->countUnsaved().any());
}

// A slice whose storage fails keeps every block it wrote unsaved, and
// loaded, while the slices before it stay stored; a new round, once the
// storage is back, stores the rest.
TEST_P(Storage, FailingSliceKeepsItsBlocksUnsavedAndLoaded)
{
	auto store = std::make_unique<TrippingDatabase>(world.openStore(), INT_MAX,
			TrippingDatabase::Trip::FAIL);
	TrippingDatabase *tripping = store.get();
	ServerMap map(world.dir, std::move(store), hmParamsFromSettings(g_settings),
			mapParamsFromSettings(g_settings));
	generateSectors(map);
	map.save(true);
	for (v2s16 p2d : generatedSectors())
		map.setNode(nodeInSector(p2d), MapNode(CONTENT_WOOD));

	ServerMap::SaveRound round;
	map.saveSlice(round, blocksPerSlice(1));
	const v2s16 cursor = round.next_sector;
	const u32 unsaved = map.countUnsaved().blocks;
	tripping->failFromWrite(2);
	EXPECT_THROW(map.saveSlice(round, blocksPerSlice(2)), MapDatabaseException);
	EXPECT_EQ(round.next_sector, cursor);
	EXPECT_EQ(map.countUnsaved().blocks, unsaved) << "nothing of the failed slice is saved";
	map.deleteUnusedSectors(-1, false, nullptr, Map::Unsaved::KEPT);
	for (v2s16 p2d : generatedSectors()) {
		SCOPED_TRACE(positionText(p2d));
		EXPECT_EQ(map.getSectorNoGenerateNoEx(p2d) != nullptr,
				!std::less<v2s16>()(p2d, cursor)) << "only saved sectors are unloaded";
	}

	tripping->mend();
	ServerMap::SaveRound next;
	finishRound(map, next, 2);
	EXPECT_EQ(next.written.blocks, unsaved);
	EXPECT_FALSE(map.countUnsaved().any());
	for (v2s16 p2d : generatedSectors())
		EXPECT_TRUE(std::less<v2s16>()(p2d, cursor) ||
				storedAsItIs(world, map, v3s16(p2d.X, 0, p2d.Y)));
}

TEST_P(Storage, OldBlockIsLoadedWithObjectsAndRewritten)
{
	std::string old_bytes;
	{
		auto map = world.openMap();
		BlockMap changed, lighting;
		MapBlock *block = map->emergeBlock(v3s16(0, 2, 0), false, changed, lighting);
		block->setNode(v3s16(1, 2, 3), MapNode(CONTENT_WOOD));
		auto sign = std::make_unique<SignObject>(nullptr, -1, v3f(10, 10, 10));
		sign->setText("old");
		block->addObject(std::move(sign));
		// A stored block is the version byte, then the nodes, then the objects. The byte is put by
		// the test itself, because neither serialize call writes it, and the same version must go
		// to both.
		std::ostringstream os(std::ios::binary);
		os.put(9);
		block->serialize(os, 9);
		block->m_objects.serialize(os, 9);
		old_bytes = os.str();
		map->save(true);
	}
	// Stored after the first map has closed, so that map cannot write its own newer bytes over
	// them.
	world.openStore()->saveBlock(v3s16(0, 2, 0), old_bytes);

	auto map = world.openMap();
	// No emerge call is needed: opening a map loads sector (0,0) along with its blocks.
	MapBlock *block = map->getBlockNoCreate(v3s16(0, 2, 0));
	EXPECT_EQ(block->getNode(v3s16(1, 2, 3)).d, CONTENT_WOOD);
	EXPECT_EQ(block->m_objects.getCount(), 1u);
	EXPECT_FALSE(block->getChangedFlag());
	// No save has been asked for, so the new bytes were written during loading. That is also why
	// the changed flag is already clear.
	std::string rewritten = world.storedBlock(v3s16(0, 2, 0));
	ASSERT_FALSE(rewritten.empty());
	EXPECT_EQ(rewritten[0], (char)SER_FMT_VER_HIGHEST);
	EXPECT_EQ(rewritten.substr(1), blockBytes(block));
}

TEST_P(Storage, BadBlocksAreKeptAndUnavailable)
{
	{
		auto map = world.openMap();
		generateArea(*map);
		map->save(true);
	}
	std::string good_bytes = world.storedBlock(v3s16(1, 1, 0));
	auto store = world.openStore();
	store->saveBlock(v3s16(1, 0, 0), world.storedBlock(v3s16(1, 0, 0)).substr(0, 40));
	store->saveBlock(v3s16(1, -1, 0), std::string(1, '\x0b') + "not a zlib stream at all");

	auto map = world.openMap();
	ASSERT_NE(map->emergeSector(v2s16(1, 0)), nullptr);
	MapSector *loaded = map->getSectorNoGenerate(v2s16(1, 0));
	for (s16 y : {0, -1}) {
		SCOPED_TRACE(y);
		ASSERT_NE(loaded->getBlockNoCreateNoEx(y), nullptr);
		EXPECT_TRUE(loaded->getBlockNoCreateNoEx(y)->isDummy());
		EXPECT_TRUE(map->isUnreadable(v3s16(1, y, 0)));
	}
	ASSERT_NE(loaded->getBlockNoCreateNoEx(1), nullptr);
	EXPECT_EQ(blockBytes(loaded->getBlockNoCreateNoEx(1)), good_bytes.substr(1));
}

// Every cut of a good block, garbage after every version byte, an empty
// record and an unknown version: each leaves the position unavailable and
// the record as it was after a whole save; nothing reads past the data or
// trips an assertion, and the other blocks load.
TEST_P(Storage, DamagedBlocksAreNeverWrittenOver)
{
	{
		auto map = world.openMap();
		generateArea(*map);
	}
	const v3s16 p(1, 0, 0);
	const std::string good = world.storedBlock(p);
	std::vector<std::string> damaged;
	for (size_t length = 1; length < good.size(); length += 1 + length / 3)
		damaged.push_back(good.substr(0, length));
	srand(99);
	for (int version = SER_FMT_VER_LOWEST; version <= SER_FMT_VER_HIGHEST; version++) {
		std::string garbage(1, (char)version);
		for (int i = 0; i < 300; i++)
			garbage += (char)(rand() % 256);
		damaged.push_back(garbage);
	}
	damaged.push_back("");
	damaged.push_back(std::string(1, '\x0c') + good.substr(1));

	auto map = world.openMap();
	auto store = world.openStore();
	BlockMap changed, lighting;
	for (const std::string &contents : damaged) {
		SCOPED_TRACE(contents.size());
		store->saveBlock(p, contents);
		ASSERT_TRUE(map->loadSectorFull(v2s16(1, 0)));
		MapSector *sector = map->getSectorNoGenerate(v2s16(1, 0));
		ASSERT_NE(sector->getBlockNoCreateNoEx(0), nullptr);
		EXPECT_TRUE(sector->getBlockNoCreateNoEx(0)->isDummy());
		EXPECT_NE(sector->getBlockNoCreateNoEx(1), nullptr) << "the other blocks load";
		EXPECT_THROW(map->emergeBlock(p, false, changed, lighting), InvalidPositionException);
		map->save(false);
		EXPECT_TRUE(world.storedBlock(p) == contents) << "the record is kept";
		map->deleteUnusedSectors(-1, false);
	}
}

TEST_P(Storage, UnreadableBlockIsNeverGeneratedOrSavedOver)
{
	{
		auto map = world.openMap();
		generateArea(*map);
	}
	world.openStore()->saveBlock(v3s16(1, 0, 0), "");
	auto map = world.openMap();
	BlockMap changed, lighting;
	MapBlock *block = map->emergeBlock(v3s16(1, 1, 0), false, changed, lighting);
	EXPECT_FALSE(block->getChangedFlag()) << "loaded, not generated";
	EXPECT_TRUE(map->emergeBlock(v3s16(1, 0, 0), true, changed, lighting)->isDummy());
	EXPECT_THROW(map->emergeBlock(v3s16(1, 0, 0), false, changed, lighting),
			InvalidPositionException);
	EXPECT_THROW(map->setNode(v3s16(20, 3, 4), MapNode(CONTENT_WOOD)), InvalidPositionException)
			<< "nothing is built into it";
	map->setNode(v3s16(20, 19, 4), MapNode(CONTENT_WOOD));
	EXPECT_TRUE(map->save(true).any());
	EXPECT_EQ(world.storedBlock(v3s16(1, 0, 0)), "");

	// Once the record reads again (mended by hand), the block is back.
	map->deleteUnusedSectors(-1, false);
	world.openStore()->saveBlock(v3s16(1, 0, 0), world.storedBlock(v3s16(1, 1, 0)));
	ASSERT_TRUE(map->loadSectorFull(v2s16(1, 0)));
	EXPECT_FALSE(map->isUnreadable(v3s16(1, 0, 0)));
	EXPECT_FALSE(map->emergeBlock(v3s16(1, 0, 0), true, changed, lighting)->isDummy());
}

TEST_P(Storage, UnreadableSectorMetadataKeepsTheStoredBlocks)
{
	std::map<s16, std::string> saved;
	{
		auto map = world.openMap();
		generateArea(*map);
		for (s16 y = -1; y <= 1; y++)
			saved[y] = blockBytes(map->getBlockNoCreate(v3s16(1, y, 0)));
	}
	world.openStore()->saveSectorMeta(v2s16(1, 0), "\x0b\x02 cut short");

	auto map = world.openMap();
	BlockMap changed, lighting;
	for (const auto &entry : saved) {
		SCOPED_TRACE(entry.first);
		MapBlock *block = map->emergeBlock(v3s16(1, entry.first, 0), true, changed, lighting);
		ASSERT_FALSE(block->isDummy());
		EXPECT_TRUE(blockBytes(block) == entry.second) << "not generated anew";
	}
	auto *sector = static_cast<ServerMapSector *>(map->getSectorNoGenerate(v2s16(1, 0)));
	EXPECT_TRUE(sector->getObjects()->empty()) << "nothing new grows into stored blocks";
	EXPECT_FALSE(map->emergeBlock(v3s16(1, 2, 0), false, changed, lighting)->isDummy());
	map->save(false);
	std::string meta;
	ASSERT_TRUE(world.openStore()->loadSectorMeta(v2s16(1, 0), meta));
	EXPECT_EQ(meta, "\x0b\x02 cut short") << "never written over";
	EXPECT_FALSE(world.storedBlock(v3s16(1, 2, 0)).empty()) << "the new block is saved";
}

TEST_P(Storage, EmptyBlockInSectorZeroIsKeptAndTheRestSaves)
{
	{
		auto map = world.openMap();
		generateArea(*map);
	}
	world.openStore()->saveBlock(v3s16(0, 1, 0), "");
	auto map = world.openMap();
	EXPECT_TRUE(map->isUnreadable(v3s16(0, 1, 0)));
	map->setNode(v3s16(3, 3, 3), MapNode(CONTENT_WOOD));
	EXPECT_EQ(map->save(true).blocks, 1u);
	map.reset();
	std::string bytes = "not read";
	ASSERT_TRUE(world.openStore()->loadBlock(v3s16(0, 1, 0), bytes));
	EXPECT_EQ(bytes, "");
	auto reopened = world.openMap();
	EXPECT_EQ(reopened->getNode(v3s16(3, 3, 3)).d, CONTENT_WOOD);
}

TEST_P(Storage, SectorBeyondTheLimitIsStillLoaded)
{
	{
		auto map = world.openMap();
		generateArea(*map);
	}
	// Sector (1938, 0) cannot be generated, but storage may hold it.
	{
		auto store = world.openStore();
		std::string meta;
		ASSERT_TRUE(store->loadSectorMeta(v2s16(1, 0), meta));
		store->saveSectorMeta(v2s16(1938, 0), meta);
		// The callback writes to the store that is still walking through sector (1,0), so a
		// backend must allow a save in the middle of a read.
		store->loadSectorBlocks(v2s16(1, 0), [&](StoredBlock &block) {
			store->saveBlock(v3s16(1938, block.y, 0), block.bytes);
		});
	}
	auto map = world.openMap();
	MapSector *far = map->emergeSector(v2s16(1938, 0));
	ASSERT_NE(far, nullptr);
	EXPECT_NE(far->getBlockNoCreateNoEx(1), nullptr);
	BlockMap changed, lighting;
	EXPECT_FALSE(map->emergeBlock(v3s16(1938, 0, 0), false, changed, lighting)->isDummy());
}

// The server is stopped by killing it. Kill a process at random moments of
// repeated saves and check that the world it leaves always loads whole. Each
// save writes one counter into blocks of two sectors, so a database, whose
// saves are single transactions, must also show both blocks from the same
// save.
TEST_P(Storage, KilledWhileSavingLeavesALoadableMap)
{
	{
		auto map = world.openMap();
		generateArea(*map);
	}
	const v3s16 first(3, 5, 3), second(16 + 3, 5, 3);
	for (int round = 0; round < 8; round++) {
		SCOPED_TRACE(round);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			try {
				auto map = world.openMap();
				map->emergeSector(v2s16(1, 0));
				for (int i = 0; i < 100000; i++) {
					MapNode n(i % 2 ? CONTENT_WOOD : CONTENT_MUD);
					map->setNode(first, n);
					map->setNode(second, n);
					map->save(i % 4 != 0);
				}
			} catch (std::exception &) {
				_exit(1);
			}
			_exit(0);
		}
		usleep(20000 + 15000 * round);
		ASSERT_EQ(kill(pid, SIGKILL), 0);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended by itself";

		auto map = world.openMap();
			for (s16 x = 0; x <= 1; x++) {
			map->emergeSector(v2s16(x, 0));
			for (s16 y = -1; y <= 1; y++) {
				MapBlock *block = map->getBlockNoCreateNoEx(v3s16(x, y, 0));
				ASSERT_NE(block, nullptr) << x << " " << y;
				EXPECT_NE(block->getNode(v3s16(3, 5, 3)).d, CONTENT_IGNORE);
			}
		}
		if (savesAreAtomic()) {
			EXPECT_EQ(map->getNode(first).d, map->getNode(second).d)
					<< "both blocks from one save";
		}
	}
}

// A new world's very first save is killed before each of its writes in
// turn (the master heightmap, then sector (0,0)): what it leaves opens as a
// world, and the next save stores sector (0,0) beside the master heightmap.
TEST_P(Storage, KilledInTheFirstSaveOfANewWorldOpensAndSaves)
{
	for (int killed_at = 1; killed_at <= 2; killed_at++) {
		SCOPED_TRACE(killed_at);
		TestWorld fresh = newWorld();
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			try {
				auto store = std::make_unique<TrippingDatabase>(fresh.openStore(), killed_at,
						TrippingDatabase::Trip::KILL);
				ServerMap map(fresh.dir, std::move(store), hmParamsFromSettings(g_settings),
						mapParamsFromSettings(g_settings));
			} catch (std::exception &) {
				_exit(1);
			}
			_exit(0);
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(status)) << "killed inside the first save";

		auto map = fresh.openMap();
		generateArea(*map);
		map->save(true);
		map.reset();
		auto store = fresh.openStore();
		std::string bytes;
		EXPECT_TRUE(store->loadMasterHeightmap(bytes));
		EXPECT_TRUE(store->loadSectorMeta(v2s16(0, 0), bytes)) << "saving works";
		EXPECT_FALSE(fresh.storedBlock(v3s16(1, 1, 0)).empty());
	}
}

/*
	The file layout
*/

TEST_F(FilesStorage, DirectoryOfDotNamesCountsAsEmpty)
{
	ASSERT_TRUE(fs::CreateDir(path));
	writeWholeFile(path + "/.hidden", "x");
	auto map = world.openMap();
	EXPECT_TRUE(fs::PathExists(path + "/master_heightmap"));
	EXPECT_FALSE(fs::PathExists(path + "/world_backend")) << "a files world is not marked";
}

TEST_F(FilesStorage, StrayFileRefusesTheStart)
{
	ASSERT_TRUE(fs::CreateDir(path));
	writeWholeFile(path + "/notes.txt", "hello");
	EXPECT_THROW(world.openMap(), MapDatabaseException);
	EXPECT_EQ(readWholeFile(path + "/notes.txt"), "hello");
	EXPECT_FALSE(fs::PathExists(path + "/master_heightmap"));
}

TEST_F(FilesStorage, LayoutOfTheMapDirectory)
{
	{
		auto map = world.openMap();
		generateArea(*map);
	}
	EXPECT_EQ(readWholeFile(path + "/master_heightmap")[0], (char)SER_FMT_VER_HIGHEST);
	EXPECT_EQ(readWholeFile(sectorDir(v2s16(1, 0)) + "/heightmap")[0], (char)SER_FMT_VER_HIGHEST);
	std::vector<std::string> names;
	for (const fs::DirListNode &entry : fs::GetDirListing(sectorDir(v2s16(1, 0))))
		names.push_back(entry.name);
	// A listing comes in no fixed order. Comparing the complete set also shows that no temporary
	// file is left after a save; ffff is the block at height -1.
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"0000", "0001", "ffff", "heightmap"}));
	std::vector<std::string> top;
	for (const fs::DirListNode &entry : fs::GetDirListing(path))
		top.push_back(entry.name);
	std::sort(top.begin(), top.end());
	EXPECT_EQ(top, (std::vector<std::string>{"master_heightmap", "sectors"}));
}

TEST_F(FilesStorage, StrayNamesInASectorDirectoryArePassedOver)
{
	{
		auto map = world.openMap();
		generateArea(*map);
	}
	std::string sector = sectorDir(v2s16(1, 0));
	std::string good_bytes = readWholeFile(sector + "/0001");
	// The stray files hold good block data, so it must be their names that rule them out: one has
	// a letter beyond f, the other is too long. The name 0005 is valid but belongs to a directory.
	writeWholeFile(sector + "/00g1", good_bytes);
	writeWholeFile(sector + "/0001.bak", good_bytes);
	ASSERT_TRUE(fs::CreateDir(sector + "/0005"));

	auto map = world.openMap();
	MapSector *loaded = map->emergeSector(v2s16(1, 0));
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(loaded->getBlockNoCreateNoEx(5), nullptr) << "a directory";
	std::list<MapBlock *> blocks;
	loaded->getBlocks(blocks);
	// These are the blocks -1, 0 and 1, with nothing added from the stray entries.
	EXPECT_EQ(blocks.size(), 3u);
	EXPECT_EQ(blockBytes(loaded->getBlockNoCreateNoEx(1)), good_bytes.substr(1));
}

TEST_F(FilesStorage, FailedSaveKeepsTheOldFile)
{
	auto map = world.openMap();
	generateArea(*map);
	map->save(true);
	std::string block_path = sectorDir(v2s16(1, 0)) + "/0000";
	std::string before = readWholeFile(block_path);
	// The temporary file cannot be made where a directory has its name.
	ASSERT_TRUE(fs::CreateDir(sectorDir(v2s16(1, 0)) + "/.0000.tmp"));

	// X 20 lies in sector 1 and Y 3 in block 0, so saving this change goes through the blocked
	// temporary name of file 0000.
	map->setNode(v3s16(20, 3, 4), MapNode(CONTENT_WOOD));
	try {
		map->save(true);
		ADD_FAILURE() << "no exception";
	} catch (FileNotGoodException &e) {
		EXPECT_STREQ(e.what(), "Cannot open block data");
	}
	EXPECT_EQ(readWholeFile(block_path), before);
	// The flag may be cleared once the write has succeeded. Cleared earlier, it would make later
	// saves of changes pass over the block and lose the edit.
	EXPECT_TRUE(map->getBlockNoCreate(v3s16(1, 0, 0))->getChangedFlag()) << "still to be saved";
}

// The backend looks at each directory once: one removed behind its back
// (an operator clearing part of the map while the server runs) is made
// again, with every level above it, when a file is next written there, in
// a save group and outside one, whatever else the directory held.
TEST_F(FilesStorage, DirectoryRemovedWhileRunningIsMadeAgain)
{
	std::ostringstream log;
	MapDatabaseFiles store(path, log, MapDatabaseFiles::Sync::GROUP);
	const struct {
		const char *removed;
		bool in_group;
	} cases[] = {
			{"/sectors/00000000", true},
			{"/sectors/00000000", false},
			{"/sectors", true},
			{"", true},
			{"", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.removed) + (c.in_group ? " in a group" : " alone"));
		store.beginSave();
		store.saveBlock(v3s16(0, 0, 0), "before");
		store.savePlayer("Alice", "before");
		store.endSave();
		ASSERT_TRUE(fs::RemoveTree(path + c.removed));

		if (c.in_group)
			store.beginSave();
		store.saveBlock(v3s16(0, 1, 0), "after");
		store.savePlayer("Alice", "after");
		if (c.in_group)
			store.endSave();
		MapDatabaseFiles reopened(path, log, MapDatabaseFiles::Sync::GROUP);
		std::string bytes;
		ASSERT_TRUE(reopened.loadBlock(v3s16(0, 1, 0), bytes));
		EXPECT_EQ(bytes, "after");
		ASSERT_TRUE(reopened.loadPlayer("Alice", bytes));
		EXPECT_EQ(bytes, "after");
	}
}

/*
	Save groups of the files backend
*/

// A save group killed before its end (kill -9 while a busy save writes)
// leaves every record as the last whole save left it: the replaced files
// old, the new ones in no listing (their hidden temporary files count for
// nothing), and the next save puts its files in place over what was left.
TEST_F(FilesStorage, GroupKilledBeforeItsEndLeavesOnlyTheOldFiles)
{
	std::ostringstream log;
	{
		MapDatabaseFiles store(path, log, MapDatabaseFiles::Sync::GROUP);
		store.beginSave();
		store.saveMasterHeightmap("old master");
		store.saveBlock(v3s16(0, 0, 0), "old block 0");
		store.savePlayer("Alice", "old Alice");
		store.endSave();
	}
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		MapDatabaseFiles store(path, log, MapDatabaseFiles::Sync::GROUP);
		store.beginSave();
		store.saveMasterHeightmap("new master");
		store.saveBlock(v3s16(0, 0, 0), "new block 0");
		store.saveBlock(v3s16(0, 1, 0), "new block 1");
		store.saveBlock(v3s16(5, 0, 5), "new sector's block");
		store.savePlayer("Alice", "new Alice");
		store.savePlayer("Bob", "new Bob");
		raise(SIGKILL);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_TRUE(fs::PathExists(sectorDir(v2s16(0, 0)) + "/.0001.tmp"))
			<< "killed with the group's files written";

	MapDatabaseFiles store(path, log, MapDatabaseFiles::Sync::GROUP);
	std::string bytes;
	ASSERT_TRUE(store.loadMasterHeightmap(bytes));
	EXPECT_EQ(bytes, "old master");
	ASSERT_TRUE(store.loadBlock(v3s16(0, 0, 0), bytes));
	EXPECT_EQ(bytes, "old block 0");
	EXPECT_FALSE(store.loadBlock(v3s16(0, 1, 0), bytes));
	for (v2s16 sector : {v2s16(0, 0), v2s16(5, 5)}) {
		std::vector<s16> stored;
		store.loadSectorBlocks(sector, [&](StoredBlock &block) { stored.push_back(block.y); });
		EXPECT_EQ(stored, sector == v2s16(0, 0) ? std::vector<s16>{0} : std::vector<s16>{});
	}
	EXPECT_EQ(store.listPlayers(), std::vector<std::string>{"Alice"});
	ASSERT_TRUE(store.loadPlayer("Alice", bytes));
	EXPECT_EQ(bytes, "old Alice");

	store.beginSave();
	store.saveBlock(v3s16(0, 1, 0), "next block 1");
	store.savePlayer("Bob", "next Bob");
	store.endSave();
	MapDatabaseFiles reopened(path, log, MapDatabaseFiles::Sync::GROUP);
	ASSERT_TRUE(reopened.loadBlock(v3s16(0, 1, 0), bytes));
	EXPECT_EQ(bytes, "next block 1");
	ASSERT_TRUE(reopened.loadPlayer("Bob", bytes));
	EXPECT_EQ(bytes, "next Bob");
	EXPECT_FALSE(fs::PathExists(sectorDir(v2s16(0, 0)) + "/.0001.tmp"));
}

// A file that cannot be put in place at the end of a save group (its path
// became a directory meanwhile): endSave throws the record's message, the
// files before it in the group's order hold their new bytes and those
// after it their old ones, no temporary file is left, and the next group
// saves once the path is free again.
TEST_F(FilesStorage, FailingRenameAtTheEndOfAGroupThrowsAndLeavesOldOrNew)
{
	std::ostringstream log;
	MapDatabaseFiles store(path, log, MapDatabaseFiles::Sync::GROUP);
	auto saveBlocks = [&](const std::string &contents) {
		store.beginSave();
		for (s16 y = 0; y < 3; y++)
			store.saveBlock(v3s16(0, y, 0), contents + " " + std::to_string(y));
	};
	saveBlocks("old");
	store.endSave();

	saveBlocks("new");
	const std::string sector = sectorDir(v2s16(0, 0));
	ASSERT_EQ(std::remove((sector + "/0001").c_str()), 0);
	ASSERT_TRUE(fs::CreateDir(sector + "/0001"));
	writeWholeFile(sector + "/0001/inside", "kept");
	try {
		store.endSave();
		ADD_FAILURE() << "no exception";
	} catch (FileNotGoodException &e) {
		EXPECT_STREQ(e.what(), "Cannot write block data");
	}
	store.abortSave();
	std::string bytes;
	ASSERT_TRUE(store.loadBlock(v3s16(0, 0, 0), bytes));
	EXPECT_EQ(bytes, "new 0");
	EXPECT_EQ(readWholeFile(sector + "/0001/inside"), "kept");
	ASSERT_TRUE(store.loadBlock(v3s16(0, 2, 0), bytes));
	EXPECT_EQ(bytes, "old 2");
	for (const char *name : {".0000.tmp", ".0001.tmp", ".0002.tmp"})
		EXPECT_FALSE(fs::PathExists(sector + "/" + name)) << name;

	ASSERT_TRUE(fs::RemoveTree(sector + "/0001"));
	saveBlocks("again");
	store.endSave();
	for (s16 y = 0; y < 3; y++) {
		ASSERT_TRUE(store.loadBlock(v3s16(0, y, 0), bytes));
		EXPECT_EQ(bytes, "again " + std::to_string(y));
	}
}

// A group ended in the background is never read stale, never overtaken by
// a later write of the same records, and is stored when the backend is
// closed meanwhile: each step below starts while the group before it may
// still be syncing (a sync takes milliseconds, these steps microseconds).
TEST_F(FilesStorage, GroupEndingInTheBackgroundIsReadAndOvertakenByNothing)
{
	std::ostringstream log;
	auto store = std::make_unique<MapDatabaseFiles>(path, log, MapDatabaseFiles::Sync::GROUP);
	auto saveInBackground = [&](const std::string &contents, s16 blocks = 3) {
		store->beginSave();
		for (s16 y = 0; y < blocks; y++)
			store->saveBlock(v3s16(0, y, 0), contents + " " + std::to_string(y));
		store->savePlayer("Alice", contents);
		return store->endSaveInBackground();
	};
	saveInBackground("first").get();

	std::shared_future<void> second = saveInBackground("second");
	std::string bytes;
	ASSERT_TRUE(store->loadBlock(v3s16(0, 1, 0), bytes));
	EXPECT_EQ(bytes, "second 1") << "a load waits for the group";
	second.get();

	std::shared_future<void> third = saveInBackground("third", 4);
	std::map<s16, std::string> listed;
	store->loadSectorBlocks(v2s16(0, 0), [&](StoredBlock &block) { listed[block.y] = block.bytes; });
	EXPECT_EQ(listed, (std::map<s16, std::string>{{0, "third 0"}, {1, "third 1"}, {2, "third 2"},
					  {3, "third 3"}})) << "a new block is listed";
	ASSERT_TRUE(store->loadPlayer("Alice", bytes));
	EXPECT_EQ(bytes, "third");

	std::shared_future<void> fourth = saveInBackground("fourth");
	store->saveBlock(v3s16(0, 2, 0), "alone");
	EXPECT_NO_THROW(fourth.get());
	std::shared_future<void> fifth = saveInBackground("fifth");
	store->beginSave();
	store->saveBlock(v3s16(0, 1, 0), "sixth 1");
	store->endSave();
	EXPECT_NO_THROW(fifth.get());
	ASSERT_TRUE(store->loadBlock(v3s16(0, 1, 0), bytes));
	EXPECT_EQ(bytes, "sixth 1") << "a later group";
	MapDatabaseFiles other(path, log, MapDatabaseFiles::Sync::GROUP);
	ASSERT_TRUE(other.loadBlock(v3s16(0, 2, 0), bytes));
	EXPECT_EQ(bytes, "fifth 2");

	saveInBackground("last");
	store.reset();
	MapDatabaseFiles reopened(path, log, MapDatabaseFiles::Sync::GROUP);
	for (s16 y = 0; y < 3; y++) {
		ASSERT_TRUE(reopened.loadBlock(v3s16(0, y, 0), bytes));
		EXPECT_EQ(bytes, "last " + std::to_string(y));
		EXPECT_FALSE(fs::PathExists(sectorDir(v2s16(0, 0)) + "/." +
				MapDatabaseFiles::getBlockFileName(y) + ".tmp"));
	}
}

// The periodic save's slices end in the background: a block changed while
// its slice syncs is saved by the next round, the sectors of a slice still
// syncing are not unloaded, and a map closed meanwhile stores everything.
TEST_F(FilesStorage, SliceEndingInTheBackgroundKeepsItsSectorsAndIsStored)
{
	std::vector<v3s16> changed;
	{
		auto map = world.openMap();
		generateSectors(*map);
		map->save(true);
		for (v2s16 p2d : generatedSectors()) {
			map->setNode(nodeInSector(p2d), MapNode(CONTENT_WOOD));
			changed.push_back(v3s16(p2d.X, 0, p2d.Y));
		}
		ServerMap::SaveRound round;
		map->saveSlice(round, blocksPerSlice(1000));
		EXPECT_TRUE(round.sectors_done) << "every sector in one slice";
		map->setNode(nodeInSector(v2s16(0, 0)) + v3s16(1, 0, 0), MapNode(CONTENT_STONE));
		map->deleteUnusedSectors(-1, false, nullptr, Map::Unsaved::KEPT);
		for (v2s16 p2d : generatedSectors())
			EXPECT_NE(map->peekSector(p2d), nullptr) << positionText(p2d);
		map->saveSlice(round, blocksPerSlice(1000));
		ASSERT_TRUE(round.done);
		EXPECT_TRUE(changedFlagOf(*map, changed[0])) << "changed after its slice";
		for (v3s16 p : changed)
			EXPECT_TRUE(storedAsItIs(world, *map, p) == (p != changed[0])) << positionText(p);

		ServerMap::SaveRound next;
		map->saveSlice(next, blocksPerSlice(1000));
		for (v3s16 p : changed)
			map->setNode(nodeInSector(v2s16(p.X, p.Z)) + v3s16(2, 0, 0), MapNode(CONTENT_WOOD));
		ServerMap::SaveRound last;
		map->saveSlice(last, blocksPerSlice(1000));
	}
	auto reopened = world.openMap();
	for (v3s16 p : changed) {
		reopened->emergeSector(v2s16(p.X, p.Z));
		EXPECT_EQ(reopened->getNode(nodeInSector(v2s16(p.X, p.Z)) + v3s16(2, 0, 0)).d,
				CONTENT_WOOD) << positionText(p);
	}
}

// A slice that fails as it ends in the background (a block's path became
// a directory, so its file cannot be put in place): the next save, the
// round's next slice or a whole save, throws the record's message, every
// block the slice wrote is unsaved again and its sectors stay loaded, and
// the next round stores them once the path is free.
TEST_F(FilesStorage, SliceFailingInTheBackgroundIsUnsavedAgain)
{
	for (bool next_is_whole_save : {false, true}) {
		SCOPED_TRACE(next_is_whole_save ? "then a whole save" : "then the next slice");
		ASSERT_TRUE(fs::RemoveTree(path));
		saveFailingInTheBackground(next_is_whole_save);
	}
}

void FilesStorage::saveFailingInTheBackground(bool next_is_whole_save)
{
	std::ostringstream log;
	ServerMap map(path, std::make_unique<MapDatabaseFiles>(path, log, MapDatabaseFiles::Sync::GROUP),
			hmParamsFromSettings(g_settings), mapParamsFromSettings(g_settings));
	generateSectors(map);
	map.save(true);
	for (v2s16 p2d : generatedSectors())
		map.setNode(nodeInSector(p2d), MapNode(CONTENT_WOOD));
	const u32 unsaved = map.countUnsaved().blocks;
	const std::string obstructed = sectorDir(v2s16(1, 0)) + "/0000";
	ASSERT_EQ(std::remove(obstructed.c_str()), 0);
	ASSERT_TRUE(fs::CreateDir(obstructed));
	writeWholeFile(obstructed + "/inside", "kept");

	ServerMap::SaveRound round;
	try {
		map.saveSlice(round, blocksPerSlice(1000));
		if (next_is_whole_save)
			map.save(true);
		else
			map.saveSlice(round, blocksPerSlice(1000));
		ADD_FAILURE() << "no exception";
	} catch (FileNotGoodException &e) {
		EXPECT_STREQ(e.what(), "Cannot write block data");
	}
	EXPECT_EQ(map.countUnsaved().blocks, unsaved) << "nothing of the failed slice is saved";
	map.deleteUnusedSectors(-1, false, nullptr, Map::Unsaved::KEPT);
	for (v2s16 p2d : generatedSectors())
		EXPECT_NE(map.peekSector(p2d), nullptr) << positionText(p2d);

	ASSERT_TRUE(fs::RemoveTree(obstructed));
	ServerMap::SaveRound next;
	finishRound(map, next, 1000);
	EXPECT_EQ(next.written.blocks, unsaved);
	EXPECT_FALSE(map.countUnsaved().any());
	for (v2s16 p2d : generatedSectors())
		EXPECT_TRUE(storedAsItIs(world, map, v3s16(p2d.X, 0, p2d.Y))) << positionText(p2d);
}

// The disk fails to write the group's new files back as the save ends:
// the save throws the message of the first record that could not be
// written, before anything is put in place, so every path keeps its old
// file and the group's new block is in no listing. With each file synced
// as it is written, as on kernels whose syncfs hides failures, a file put
// in place before the disk failed holds its new bytes: every file is whole,
// old or new.
TEST_F(FilesStorage, FailingSyncOfAGroupThrowsAndKeepsTheOldFiles)
{
	const MapDatabaseFiles::Sync syncs[] = {
			MapDatabaseFiles::Sync::GROUP, MapDatabaseFiles::Sync::EACH_FILE};
	for (MapDatabaseFiles::Sync sync : syncs) {
		const std::string disk_dir =
				dir.path() + (sync == MapDatabaseFiles::Sync::GROUP ? "/group" : "/each");
		SCOPED_TRACE(disk_dir);
		FailingDisk disk(disk_dir, disk_dir + "-image");
		if (!disk.usable())
			GTEST_SKIP() << disk.why();
		std::ostringstream log;
		MapDatabaseFiles store(disk_dir + "/map", log, sync);
		store.beginSave();
		for (s16 y = 0; y < 3; y++)
			store.saveBlock(v3s16(0, y, 0), "old " + std::to_string(y));
		store.endSave();

		ASSERT_TRUE(disk.fail());
		try {
			store.beginSave();
			for (s16 y = 0; y < 4; y++)
				store.saveBlock(v3s16(0, y, 0), "new " + std::to_string(y));
			store.endSave();
			ADD_FAILURE() << "no exception";
		} catch (FileNotGoodException &e) {
			EXPECT_STREQ(e.what(), "Cannot write block data");
		}
		store.abortSave();
		std::map<s16, std::string> stored;
		store.loadSectorBlocks(v2s16(0, 0), [&](StoredBlock &block) {
			EXPECT_TRUE(block.error.empty()) << block.error;
			stored[block.y] = block.bytes;
		});
		if (sync == MapDatabaseFiles::Sync::GROUP) {
			// Nothing of a group is put in place before its sync succeeds.
			EXPECT_TRUE(stored == (std::map<s16, std::string>{
							      {0, "old 0"}, {1, "old 1"}, {2, "old 2"}}));
			continue;
		}
		// Synced file by file, the files put in place before the disk
		// failed hold their new bytes: every file is whole, old or new.
		for (s16 y = 0; y < 3; y++) {
			const std::string old_bytes = "old " + std::to_string(y);
			const std::string new_bytes = "new " + std::to_string(y);
			EXPECT_TRUE(stored[y] == old_bytes || stored[y] == new_bytes) << y << ": " << stored[y];
		}
		EXPECT_TRUE(stored.count(3) == 0 || stored[3] == "new 3");
	}
}
