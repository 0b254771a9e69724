// A block record as storage holds it (a version byte, the block, from
// version 9 its objects), in any version: decoded as the server loads it.
// A record that decodes is written in the newest version, and that must
// decode again. (Not always to the same bytes: an object's position is
// stored in hundredths and read as a float, and writing it again may come
// out one hundredth lower.)
#include <cstdlib>

#include "blockrecord.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	prepareFuzzing();
	const v3s16 pos(0, 0, 0);
	MapBlock block(nullptr, pos);
	u8 version = 0;
	std::string why;
	if (!decodeBlockRecord(inputBytes(data, size), block, version, why))
		return 0;
	const std::string written = encodeBlockRecord(block);
	MapBlock again(nullptr, pos);
	if (!decodeBlockRecord(written, again, version, why))
		std::abort();
	return 0;
}
