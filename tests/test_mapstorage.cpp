#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "childprocess.h"
#include "filesys.h"
#include "map.h"
#include "mapblockobject.h"
#include "maptesthelpers.h"
#include "scratchdir.h"
#include "serialization.h"
#include "settings.h"

namespace
{

void writeWholeFile(const std::string &path, const std::string &contents)
{
	std::ofstream file(path, std::ios::binary);
	file << contents;
}

std::unique_ptr<ServerMap> openMap(const std::string &path)
{
	return std::unique_ptr<ServerMap>(new ServerMap(path, hmParamsFromSettings(g_settings), MapParams()));
}

// Generates the blocks of sectors (0,0) and (1,0) from y = -1 to 1.
std::vector<v3s16> generateArea(ServerMap &map)
{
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

class Storage : public ::testing::Test
{
protected:
	void SetUp() override
	{
		resetMapSettings();
		srand(5);
		path = dir.path() + "/map";
	}

	std::string sectorDir(v2s16 p2d) { return path + "/sectors/" + ServerMap::getSectorSubDir(p2d); }

	ScratchDir dir;
	std::string path;
};

} // namespace

TEST(StorageNames, SectorAndBlockNames)
{
	EXPECT_EQ(ServerMap::getSectorSubDir(v2s16(-1, 2)), "ffff0002");
	EXPECT_EQ(ServerMap::getSectorSubDir(v2s16(1937, -1937)), "0791f86f");
	EXPECT_EQ(ServerMap::getBlockFileName(-3), "fffd");
	EXPECT_EQ(ServerMap::getBlockPos("ffff0002", "fffd"), v3s16(-1, -3, 2));
	EXPECT_EQ(ServerMap::getSectorPos("0791F86F"), v2s16(1937, -1937));

	struct Case {
		const char *sector;
		const char *block;
		const char *message;
	};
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
		try {
			ServerMap::getBlockPos(c.sector, c.block);
			ADD_FAILURE() << "no exception";
		} catch (InvalidFilenameException &e) {
			EXPECT_STREQ(e.what(), c.message);
		}
	}
}

TEST_F(Storage, NewMapIsSavedAtOnce)
{
	auto map = openMap(path);
	EXPECT_TRUE(map->isSavingEnabled());
	EXPECT_TRUE(fs::PathExists(path + "/master_heightmap"));
	EXPECT_TRUE(fs::PathExists(sectorDir(v2s16(0, 0)) + "/heightmap"));
	EXPECT_EQ(readWholeFile(path + "/master_heightmap")[0], (char)SER_FMT_VER_HIGHEST);
}

TEST_F(Storage, DirectoryOfDotNamesCountsAsEmpty)
{
	ASSERT_TRUE(fs::CreateDir(path));
	writeWholeFile(path + "/.hidden", "x");
	auto map = openMap(path);
	EXPECT_TRUE(map->isSavingEnabled());
	EXPECT_TRUE(fs::PathExists(path + "/master_heightmap"));
}

TEST_F(Storage, MasterWithoutSectorZeroDisablesSaving)
{
	{
		auto map = openMap(path);
	}
	std::string master = readWholeFile(path + "/master_heightmap");
	ScratchDir other;
	std::string broken = other.path() + "/map";
	ASSERT_TRUE(fs::CreateDir(broken));
	writeWholeFile(broken + "/master_heightmap", master);

	auto map = openMap(broken);
	EXPECT_FALSE(map->isSavingEnabled());
	generateArea(*map);
	map->save(false);
	map.reset();
	EXPECT_FALSE(fs::PathExists(broken + "/sectors"));
	EXPECT_EQ(readWholeFile(broken + "/master_heightmap"), master);
}

TEST_F(Storage, UnreadableDirectoriesDisableSaving)
{
	struct Case {
		const char *name;
		const char *file;
		std::string contents;
	};
	const Case cases[] = {
		{"garbage master", "master_heightmap", "\x0b" "garbage"},
		{"empty master", "master_heightmap", ""},
		{"version 12 master", "master_heightmap", std::string(1, '\x0c') + "xxxx"},
		{"stray file only", "notes.txt", "hello"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ScratchDir other;
		std::string broken = other.path() + "/map";
		ASSERT_TRUE(fs::CreateDir(broken));
		writeWholeFile(broken + "/" + c.file, c.contents);
		auto map = openMap(broken);
		EXPECT_FALSE(map->isSavingEnabled());
		EXPECT_NE(map->getSectorNoGenerateNoEx(v2s16(0, 0)), nullptr) << "a new map runs";
		map.reset();
		EXPECT_EQ(readWholeFile(broken + "/" + c.file), c.contents);
	}
}

TEST_F(Storage, RoundTripOfAGeneratedAreaWithObjects)
{
	std::map<v3s16, std::string> saved;
	std::map<v3s16, u32> object_counts;
	SectorObjects pending;
	{
		auto map = openMap(path);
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

	auto map = openMap(path);
	ASSERT_TRUE(map->isSavingEnabled());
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

TEST_F(Storage, SaveWritesOnlyWhatChanged)
{
	auto map = openMap(path);
	generateArea(*map);
	map->save(true);
	std::string block_path = sectorDir(v2s16(1, 0)) + "/0000";
	std::string before = readWholeFile(block_path);
	ASSERT_FALSE(before.empty());

	writeWholeFile(block_path, "stale on purpose");
	map->save(true);
	EXPECT_EQ(readWholeFile(block_path), "stale on purpose") << "unchanged blocks stay";

	map->setNode(v3s16(20, 3, 4), MapNode(CONTENT_WOOD));
	map->save(true);
	std::string after = readWholeFile(block_path);
	EXPECT_EQ(after[0], (char)SER_FMT_VER_HIGHEST);
	EXPECT_NE(after, before);

	writeWholeFile(block_path, "stale on purpose");
	map->save(false);
	EXPECT_EQ(readWholeFile(block_path), after) << "a whole save writes every block";
}

TEST_F(Storage, OldBlockFileIsLoadedWithObjectsAndRewritten)
{
	std::string old_bytes;
	{
		auto map = openMap(path);
		BlockMap changed, lighting;
		MapBlock *block = map->emergeBlock(v3s16(0, 2, 0), false, changed, lighting);
		block->setNode(v3s16(1, 2, 3), MapNode(CONTENT_WOOD));
		auto sign = std::make_unique<SignObject>(nullptr, -1, v3f(10, 10, 10));
		sign->setText("old");
		block->addObject(std::move(sign));
		std::ostringstream os(std::ios::binary);
		os.put(9);
		block->serialize(os, 9);
		block->m_objects.serialize(os, 9);
		old_bytes = os.str();
		map->save(true);
	}
	std::string block_path = sectorDir(v2s16(0, 0)) + "/0002";
	writeWholeFile(block_path, old_bytes);

	auto map = openMap(path);
	MapBlock *block = map->getBlockNoCreate(v3s16(0, 2, 0));
	EXPECT_EQ(block->getNode(v3s16(1, 2, 3)).d, CONTENT_WOOD);
	EXPECT_EQ(block->m_objects.getCount(), 1u);
	EXPECT_FALSE(block->getChangedFlag());
	std::string rewritten = readWholeFile(block_path);
	ASSERT_FALSE(rewritten.empty());
	EXPECT_EQ(rewritten[0], (char)SER_FMT_VER_HIGHEST);
	EXPECT_EQ(rewritten.substr(1), blockBytes(block));
}

TEST_F(Storage, BadBlockFilesAreSkipped)
{
	std::string good_bytes;
	{
		auto map = openMap(path);
		generateArea(*map);
		map->save(true);
	}
	std::string sector = sectorDir(v2s16(1, 0));
	good_bytes = readWholeFile(sector + "/0001");
	writeWholeFile(sector + "/0000", readWholeFile(sector + "/0000").substr(0, 40));
	writeWholeFile(sector + "/ffff", std::string(1, '\x0b') + "not a zlib stream at all");
	writeWholeFile(sector + "/00g1", good_bytes);
	writeWholeFile(sector + "/0001.bak", good_bytes);
	ASSERT_TRUE(fs::CreateDir(sector + "/0005"));

	auto map = openMap(path);
	ASSERT_TRUE(map->isSavingEnabled());
	ASSERT_NE(map->emergeSector(v2s16(1, 0)), nullptr);
	MapSector *loaded = map->getSectorNoGenerate(v2s16(1, 0));
	EXPECT_EQ(loaded->getBlockNoCreateNoEx(0), nullptr) << "truncated";
	EXPECT_EQ(loaded->getBlockNoCreateNoEx(-1), nullptr) << "garbage";
	EXPECT_EQ(loaded->getBlockNoCreateNoEx(5), nullptr) << "a directory";
	ASSERT_NE(loaded->getBlockNoCreateNoEx(1), nullptr);
	EXPECT_EQ(blockBytes(loaded->getBlockNoCreateNoEx(1)), good_bytes.substr(1));
}

// Every cut of a good block file and garbage after every version byte is
// either skipped with a warning or, for a version this server cannot read,
// refused; nothing reads past the data or trips an assertion.
TEST_F(Storage, DamagedBlockFilesAreSkippedOrRefused)
{
	{
		auto map = openMap(path);
		generateArea(*map);
	}
	std::string block_path = sectorDir(v2s16(1, 0)) + "/0000";
	const std::string good = readWholeFile(block_path);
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

	auto map = openMap(path);
	for (const std::string &contents : damaged) {
		SCOPED_TRACE(contents.size());
		writeWholeFile(block_path, contents);
		ASSERT_TRUE(map->loadSectorFull(v2s16(1, 0)));
		MapSector *sector = map->getSectorNoGenerate(v2s16(1, 0));
		EXPECT_EQ(sector->getBlockNoCreateNoEx(0), nullptr);
		EXPECT_NE(sector->getBlockNoCreateNoEx(1), nullptr) << "the other blocks load";
		map->deleteUnusedSectors(-1, false);
	}

	for (const std::string &contents : {std::string(), std::string(1, '\x0c') + good.substr(1)}) {
		writeWholeFile(block_path, contents);
		EXPECT_THROW(map->loadSectorFull(v2s16(1, 0)), VersionMismatchException);
		MapSector *sector = map->getSectorNoGenerate(v2s16(1, 0));
		EXPECT_NE(sector->getBlockNoCreateNoEx(1), nullptr) << "the other blocks load";
		EXPECT_NE(sector->getBlockNoCreateNoEx(-1), nullptr);
		map->deleteUnusedSectors(-1, false);
	}
}

TEST_F(Storage, UnreadableBlockVersionWhilePlayingIsGeneratedAnew)
{
	{
		auto map = openMap(path);
		generateArea(*map);
	}
	writeWholeFile(sectorDir(v2s16(1, 0)) + "/0000", "");
	auto map = openMap(path);
	ASSERT_TRUE(map->isSavingEnabled());
	BlockMap changed, lighting;
	MapBlock *block = map->emergeBlock(v3s16(1, 1, 0), false, changed, lighting);
	EXPECT_FALSE(block->getChangedFlag()) << "loaded, not generated";
	MapBlock *regenerated = map->emergeBlock(v3s16(1, 0, 0), true, changed, lighting);
	EXPECT_TRUE(regenerated->isDummy()) << "not on disk in a readable form";
	regenerated = map->emergeBlock(v3s16(1, 0, 0), false, changed, lighting);
	EXPECT_FALSE(regenerated->isDummy());
	map->save(true);
	EXPECT_EQ(readWholeFile(sectorDir(v2s16(1, 0)) + "/0000")[0], (char)SER_FMT_VER_HIGHEST);
}

TEST_F(Storage, UnreadableSectorMetadataKeepsTheStoredBlocks)
{
	std::map<s16, std::string> saved;
	{
		auto map = openMap(path);
		generateArea(*map);
		for (s16 y = -1; y <= 1; y++)
			saved[y] = blockBytes(map->getBlockNoCreate(v3s16(1, y, 0)));
	}
	std::string meta_path = sectorDir(v2s16(1, 0)) + "/heightmap";
	writeWholeFile(meta_path, "\x0b\x02 cut short");

	auto map = openMap(path);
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
	map->save(true);
	EXPECT_EQ(readWholeFile(meta_path)[0], (char)SER_FMT_VER_HIGHEST) << "metadata repaired";
	EXPECT_GT(readWholeFile(meta_path).size(), 1000u);
}

TEST_F(Storage, FailedSaveKeepsTheOldFile)
{
	auto map = openMap(path);
	generateArea(*map);
	map->save(true);
	std::string block_path = sectorDir(v2s16(1, 0)) + "/0000";
	std::string before = readWholeFile(block_path);
	// The temporary file cannot be made where a directory has its name.
	ASSERT_TRUE(fs::CreateDir(sectorDir(v2s16(1, 0)) + "/.0000.tmp"));

	map->setNode(v3s16(20, 3, 4), MapNode(CONTENT_WOOD));
	try {
		map->save(true);
		ADD_FAILURE() << "no exception";
	} catch (FileNotGoodException &e) {
		EXPECT_STREQ(e.what(), "Cannot open block data");
	}
	EXPECT_EQ(readWholeFile(block_path), before);
	EXPECT_TRUE(map->getBlockNoCreate(v3s16(1, 0, 0))->getChangedFlag()) << "still to be saved";
}

TEST_F(Storage, EmptyBlockFileInSectorZeroDisablesSaving)
{
	{
		auto map = openMap(path);
		generateArea(*map);
	}
	writeWholeFile(sectorDir(v2s16(0, 0)) + "/0001", "");
	auto map = openMap(path);
	EXPECT_FALSE(map->isSavingEnabled());
	map.reset();
	EXPECT_EQ(readWholeFile(sectorDir(v2s16(0, 0)) + "/0001"), "");
}

TEST_F(Storage, SectorBeyondTheLimitIsStillLoaded)
{
	{
		auto map = openMap(path);
		generateArea(*map);
	}
	// Sector (1938, 0) cannot be generated, but a map directory may hold it.
	ASSERT_EQ(rename(sectorDir(v2s16(1, 0)).c_str(), sectorDir(v2s16(1938, 0)).c_str()), 0);
	auto map = openMap(path);
	MapSector *far = map->emergeSector(v2s16(1938, 0));
	ASSERT_NE(far, nullptr);
	EXPECT_NE(far->getBlockNoCreateNoEx(1), nullptr);
	BlockMap changed, lighting;
	EXPECT_FALSE(map->emergeBlock(v3s16(1938, 0, 0), false, changed, lighting)->isDummy());
}

// The server is stopped by killing it. Kill a process at random moments of
// repeated saves and check that the map it leaves always loads whole.
TEST_F(Storage, KilledWhileSavingLeavesALoadableMap)
{
	{
		auto map = openMap(path);
		generateArea(*map);
	}
	for (int round = 0; round < 8; round++) {
		SCOPED_TRACE(round);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			try {
				auto map = openMap(path);
				map->emergeSector(v2s16(1, 0));
				for (int i = 0; i < 100000; i++) {
					MapNode n(i % 2 ? CONTENT_WOOD : CONTENT_MUD);
					map->setNode(v3s16(i % 32, 5, 3), n);
					map->save(false);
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

		auto map = openMap(path);
		ASSERT_TRUE(map->isSavingEnabled());
		for (s16 x = 0; x <= 1; x++) {
			map->emergeSector(v2s16(x, 0));
			for (s16 y = -1; y <= 1; y++) {
				MapBlock *block = map->getBlockNoCreateNoEx(v3s16(x, y, 0));
				ASSERT_NE(block, nullptr) << x << " " << y;
				u8 d = block->getNode(v3s16(3, 5, 3)).d;
				EXPECT_NE(d, CONTENT_IGNORE);
			}
		}
	}
}
