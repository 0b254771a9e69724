// The master heightmap file, in any version: read as the server opens a
// world, then written in the newest version, which must read back.
#include <cstdlib>
#include <memory>
#include <sstream>

#include "fuzzsupport.h"
#include "heightmap.h"
#include "serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	prepareFuzzing();
	std::istringstream is(inputBytes(data, size), std::ios::binary);
	std::unique_ptr<UnlimitedHeightmap> heightmap;
	try {
		heightmap.reset(UnlimitedHeightmap::deSerialize(is));
	} catch (BaseException &) {
		return 0;
	}
	std::ostringstream written(std::ios::binary);
	heightmap->serialize(written, SER_FMT_VER_HIGHEST);
	std::istringstream again(written.str(), std::ios::binary);
	try {
		std::unique_ptr<UnlimitedHeightmap> read_again(UnlimitedHeightmap::deSerialize(again));
	} catch (BaseException &) {
		std::abort();
	}
	return 0;
}
