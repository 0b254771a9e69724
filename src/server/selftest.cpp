#include "selftest.h"

#include <sstream>

#include "mapblock.h"
#include "serialization.h"
#include "settings.h"
#include "utility.h"

static void testByteHelpers()
{
	u8 bytes[6];
	writeV3S16(bytes, v3s16(1, -1, -32768));
	// High byte first, two's complement: -32768 is 0x8000, so its first byte is 0x80.
	ASSERT(bytes[0] == 0x00 && bytes[1] == 0x01 && bytes[2] == 0xff && bytes[4] == 0x80);
	ASSERT(readV3S16(bytes) == v3s16(1, -1, -32768));
	writeU32(bytes, 0x12345678);
	ASSERT(readU32(bytes) == 0x12345678);
}

static void testGeometry()
{
	ASSERT(getNodeBlockPos(v3s16(-1, 0, 16)) == v3s16(-1, 0, 1));
	// Rounds down, not toward zero: -17 / 16 must give -2, where plain integer division gives -1.
	ASSERT(getNodeBlockPos(v3s16(-17, 15, -16)) == v3s16(-2, 0, -1));
	std::list<v3s16> faces;
	getFacePositions(faces, 2);
	// The surface of a cube 5 wide: 125 positions less the inner 27.
	ASSERT(faces.size() == 98);
	ASSERT(packDir(v3s16(-1, 1, 1)) == 22);
}

static void testStrings()
{
	ASSERT(trim("\t a b \r\n") == "a b");
	ASSERT(is_yes(" YeS "));
	ASSERT(!is_yes("FAlse"));
}

static void testSettings()
{
	Settings settings;
	settings.set("n", "70000");
	// Out-of-range values clamp; wrapping would give 70000 - 65536 = 4464.
	ASSERT(settings.getU16("n") == 65535);
	ASSERT(settings.getS16("n") == 32767);
	ASSERT(!settings.getFlag("missing"));
}

static void testCompression()
{
	std::vector<u8> data(1000);
	for (u32 i = 0; i < data.size(); i++)
		data[i] = (u8)(i % 7);
	std::ostringstream compressed(std::ios::binary);
	compressZlib(data, compressed);
	std::istringstream is(compressed.str(), std::ios::binary);
	std::ostringstream inflated(std::ios::binary);
	decompressZlib(is, inflated);
	std::string result = inflated.str();
	ASSERT(result.size() == data.size());
	for (u32 i = 0; i < data.size(); i++)
		ASSERT((u8)result[i] == data[i]);
}

static void testMapBlockRoundTrip()
{
	MapBlock block(nullptr, v3s16(0, 0, 0));
	// The param follows y, so layers swapped within one content still show.
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
		block.setNode(v3s16(3, y, 5), MapNode(y < 8 ? CONTENT_STONE : CONTENT_AIR, (u8)y, 1));
	for (u8 version = SER_FMT_VER_LOWEST; version <= SER_FMT_VER_HIGHEST; version++) {
		std::ostringstream os(std::ios::binary);
		block.serialize(os, version);
		std::istringstream is(os.str(), std::ios::binary);
		MapBlock copy(nullptr, v3s16(0, 0, 0));
		copy.deSerialize(is, version);
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++) {
			MapNode n = copy.getNode(v3s16(3, y, 5));
			ASSERT(n.d == (y < 8 ? CONTENT_STONE : CONTENT_AIR));
			ASSERT(n.param == (u8)y);
		}
	}
}

void run_tests()
{
	testByteHelpers();
	testGeometry();
	testStrings();
	testSettings();
	testCompression();
	testMapBlockRoundTrip();
}
