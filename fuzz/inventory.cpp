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
	if (!readsBack(inventory))
		std::abort();
	return 0;
}
