// Inventory text, as a player's record and TOCLIENT_INVENTORY carry it:
// read, written, and read again to the same text.
#include <cstdlib>
#include <sstream>

#include "fuzzsupport.h"
#include "inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	prepareFuzzing();
	Inventory inventory;
	std::istringstream is(inputBytes(data, size), std::ios::binary);
	try {
		inventory.deSerialize(is);
	} catch (BaseException &) {
		return 0;
	}
	std::ostringstream written(std::ios::binary);
	inventory.serialize(written);
	Inventory again;
	std::istringstream is_again(written.str(), std::ios::binary);
	again.deSerialize(is_again);
	std::ostringstream rewritten(std::ios::binary);
	again.serialize(rewritten);
	if (rewritten.str() != written.str())
		std::abort();
	return 0;
}
