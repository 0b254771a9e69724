// TOSERVER_SIGNTEXT as it arrives: decoded and played by the rules of play
// on a block with a sign. The block's objects, the new text with them, must
// then be written and read back to the same bytes.
#include <cstdlib>
#include <sstream>

#include "fuzzsupport.h"
#include "playrules.h"
#include "serialization.h"
#include "testmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	prepareFuzzing();
	TestMap *map = new TestMap();
	Environment env(map, dummyout);
	MapBlock *block = map->addBlock(v3s16(0, 0, 0), MapNode(CONTENT_AIR));
	auto sign = std::make_unique<SignObject>(nullptr, 0, v3f(15, 45, 15));
	sign->setText("Old text");
	block->addObject(std::move(sign));

	toserver::SignText m;
	if (!decode(data, (u32)size, m))
		return 0;
	std::map<v3s16, u8> flow_active_nodes;
	PlayRules(env, flow_active_nodes, PlaySettings()).signText(m);

	std::ostringstream written(std::ios::binary);
	block->m_objects.serialize(written, SER_FMT_VER_HIGHEST);
	MapBlock copy(nullptr, v3s16(0, 0, 0));
	std::istringstream is(written.str(), std::ios::binary);
	copy.m_objects.update(is, SER_FMT_VER_HIGHEST);
	std::ostringstream rewritten(std::ios::binary);
	copy.m_objects.serialize(rewritten, SER_FMT_VER_HIGHEST);
	if (rewritten.str() != written.str())
		std::abort();
	return 0;
}
