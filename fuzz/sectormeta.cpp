// The metadata of a stored sector (its heightmaps and sector objects), in
// any version: read as the server loads it, then written in the newest
// version, which must read back.
#include <cstdlib>
#include <sstream>

#include "fuzzsupport.h"
#include "mapsector.h"
#include "serialization.h"
#include "testmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	prepareFuzzing();
	TestMap map;
	WrapperHeightmap owner(&map);
	MapSectorMap sectors;
	std::istringstream is(inputBytes(data, size), std::ios::binary);
	ServerMapSector *sector;
	try {
		sector = ServerMapSector::deSerialize(is, &map, v2s16(0, 0), &owner, sectors);
	} catch (BaseException &) {
		return 0;
	}
	std::ostringstream written(std::ios::binary);
	try {
		sector->serialize(written, SER_FMT_VER_HIGHEST);
	} catch (BaseException &) {
		// Sector objects must exist to be written; a record may lack them.
		return 0;
	}
	MapSectorMap again_sectors;
	std::istringstream again(written.str(), std::ios::binary);
	try {
		ServerMapSector::deSerialize(again, &map, v2s16(0, 0), &owner, again_sectors);
	} catch (BaseException &) {
		std::abort();
	}
	return 0;
}
