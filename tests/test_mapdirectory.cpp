// The read-only map directory reader: which names it takes for sectors and
// blocks, every block version the server reads, the failures it reports,
// and that reading leaves the files as they were.
#include <gtest/gtest.h>

#include <fstream>

#include "childprocess.h"
#include "exceptions.h"
#include "filesys.h"
#include "map.h"
#include "mapdirectory.h"
#include "mapdirfixture.h"
#include "scratchdir.h"
#include "serialization.h"

namespace
{

void writeFile(const std::string &path, const std::string &bytes)
{
	// Binary mode keeps bytes such as newlines and carriage returns as given, and truncation drops
	// the old content, so the file holds exactly these bytes. The directory has to exist already:
	// a stream creates none, and a failed open would pass unnoticed here.
	std::ofstream file(path, std::ios::binary | std::ios::trunc);
	file << bytes;
}

// Every node differs from its neighbours in content, light and pressure,
// so that a reader that mixes up the node order or the arrays shows.
void fillPattern(MapBlock &block)
{
	// The param byte x * 16 + z runs from 0 to 255, so each pair of x and z has its own value, and
	// the pressure tells the y layers apart. Node (1, 2, 3), for example, gets content 1 + 4 + 9 =
	// 14, param 19 and pressure 2.
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				block.setNode(v3s16(x, y, z),
						MapNode((u8)((x + 2 * y + 3 * z) % MATERIAL_CONTENT_COUNT),
								(u8)(x * 16 + z), (u8)y));
}

} // namespace

TEST(MapDirectory, ListsOnlyNamesOfSectorsAndBlocks)
{
	ScratchDir dir;
	std::string map_dir = dir.path() + "/map";
	MapBlock a(nullptr, v3s16(-1, -3, 2)), b(nullptr, v3s16(-1, 0, 2)), c(nullptr, v3s16(0, 5, 0));
	writeBlockFile(map_dir, a);
	writeBlockFile(map_dir, b);
	writeBlockFile(map_dir, c);
	// A sector's name is x then z, each as four hex digits of the 16-bit value: -1 gives ffff and
	// 2 gives 0002.
	std::string sector_dir = map_dir + "/sectors/ffff0002";
	writeFile(sector_dir + "/heightmap", "metadata");
	writeFile(sector_dir + "/.0001.tmp", "half a file");
	writeFile(sector_dir + "/00012", "five digits");
	// This name would fit a block, but it belongs to a directory, so it must not be listed.
	ASSERT_TRUE(fs::CreateDir(sector_dir + "/0007"));
	ASSERT_TRUE(fs::CreateDir(map_dir + "/sectors/notasector"));
	writeFile(map_dir + "/sectors/00010001", "a file, not a sector directory");

	MapDirectory map(map_dir);
	// The order is by signed number, not by name: as text, 00000000 would come before ffff0002.
	// The same holds for blocks -3 and 0 below.
	EXPECT_EQ(map.listSectors(), (std::vector<v2s16>{v2s16(-1, 2), v2s16(0, 0)}));
	EXPECT_EQ(map.listBlocks(v2s16(-1, 2)), (std::vector<s16>{-3, 0}));
	EXPECT_EQ(map.listBlocks(v2s16(0, 0)), (std::vector<s16>{5}));
	// A sector without a directory gives an empty list, not an exception.
	EXPECT_TRUE(map.listBlocks(v2s16(4, 4)).empty());
}

TEST(MapDirectory, ExistsOnlyForADirectory)
{
	ScratchDir dir;
	writeFile(dir.path() + "/plain", "x");
	EXPECT_TRUE(MapDirectory(dir.path()).exists());
	EXPECT_FALSE(MapDirectory(dir.path() + "/plain").exists());
	EXPECT_FALSE(MapDirectory(dir.path() + "/missing").exists());
	EXPECT_TRUE(MapDirectory(dir.path() + "/missing").listSectors().empty());
}

TEST(MapDirectory, ReadsEveryBlockVersionAndLeavesTheFileAlone)
{
	for (u8 version = SER_FMT_VER_LOWEST; version <= SER_FMT_VER_HIGHEST; version++) {
		SCOPED_TRACE("version " + std::to_string(version));
		ScratchDir dir;
		v3s16 p(3, -2, -7);
		MapBlock written(nullptr, p);
		fillPattern(written);
		std::string path = writeBlockFile(dir.path(), written, version);
		std::string bytes_before = readWholeFile(path);

		std::unique_ptr<MapBlock> read = MapDirectory(dir.path()).readBlock(p);
		ASSERT_EQ(read->getPos(), p);
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
				for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
					MapNode want = written.getNode(v3s16(x, y, z));
					MapNode got = read->getNode(v3s16(x, y, z));
					ASSERT_EQ(got.d, want.d) << x << "," << y << "," << z;
					ASSERT_EQ(got.param, want.param) << x << "," << y << "," << z;
					// Pressure is compared from version 10 on only; for older versions the test
					// leaves it open.
					if (version >= 10) {
						ASSERT_EQ(got.pressure, want.pressure);
					}
				}
		// The server rewrites old versions when it loads them; a reader
		// must not.
		EXPECT_EQ(readWholeFile(path), bytes_before);
		// Sector (3, -7) still holds just the block file, so reading left no temporary or second
		// file beside it.
		EXPECT_EQ(fs::GetDirListing(dir.path() + "/sectors/0003fff9").size(), 1u);
	}
}

TEST(MapDirectory, ReportsDamagedAndMissingBlockFiles)
{
	MapBlock good(nullptr, v3s16(0, 0, 0));
	fillPattern(good);
	ScratchDir source;
	std::string good_v11 = readWholeFile(writeBlockFile(source.path(), good, 11));
	std::string good_v2 = readWholeFile(writeBlockFile(source.path() + "/v2", good, 2));

	struct Case {
		const char *name;
		std::string bytes;
		const char *want;
	};
	// Swapping only the first byte, the version, leaves the rest intact, so nothing else can cause
	// the refusal. The version 2 case stops at 4000 bytes, short of one byte for each of the
	// block's 4096 nodes.
	const Case cases[] = {
		{"empty file", "", "version"},
		{"version 12", std::string(1, '\x0c') + good_v11.substr(1), "version"},
		{"version 1", std::string(1, '\x01') + good_v11.substr(1), "version"},
		{"zlib stream cut short", good_v11.substr(0, good_v11.size() / 2), "serialization"},
		{"zlib stream of garbage", good_v11.substr(0, 2) + std::string(300, 'x'), "serialization"},
		{"version 2 cut short", good_v2.substr(0, 4000), "serialization"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ScratchDir dir;
		// Writing a good block first creates the directories and yields the path; the damaged
		// bytes then replace it.
		std::string path = writeBlockFile(dir.path(), good, 11);
		writeFile(path, c.bytes);
		MapDirectory map(dir.path());
		if (std::string(c.want) == "version")
			EXPECT_THROW(map.readBlock(v3s16(0, 0, 0)), VersionMismatchException);
		else
			EXPECT_THROW(map.readBlock(v3s16(0, 0, 0)), SerializationError);
		EXPECT_EQ(readWholeFile(path), c.bytes);
	}

	ScratchDir empty;
	EXPECT_THROW(MapDirectory(empty.path()).readBlock(v3s16(0, 0, 0)), FileNotGoodException);
}
