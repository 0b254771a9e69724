#include "blockrecord.h"

#include <sstream>

#include "exceptions.h"
#include "serialization.h"

std::string encodeBlockRecord(MapBlock &block)
{
	std::ostringstream os(std::ios::binary);
	os.put((char)SER_FMT_VER_HIGHEST);
	block.serialize(os, SER_FMT_VER_HIGHEST);
	block.m_objects.serialize(os, SER_FMT_VER_HIGHEST);
	return os.str();
}

bool decodeBlockRecord(const std::string &record, MapBlock &block, u8 &version,
		std::string &why)
{
	version = record.empty() ? SER_FMT_VER_INVALID : (u8)record[0];
	if (!ser_ver_supported(version)) {
		why = record.empty() ? "an empty record"
				     : "version " + std::to_string(version) +
						       ", which this server does not read";
		return false;
	}
	std::istringstream is(record, std::ios::binary);
	is.get();
	try {
		block.deSerialize(is, version);
		if (version >= FIRST_BLOCK_VERSION_WITH_OBJECTS)
			block.m_objects.update(is, version);
	} catch (BaseException &e) {
		why = std::string("damaged data of version ") + std::to_string(version) +
				(*e.what() ? std::string(": ") + e.what() : std::string());
		return false;
	}
	if (version < SER_FMT_VER_HIGHEST)
		block.updateDayNightDiff();
	return true;
}
