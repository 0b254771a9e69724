#include "recordcheck.h"

#include <memory>
#include <sstream>

#include "blockrecord.h"
#include "exceptions.h"
#include "mapsector.h"
#include "playerdata.h"
#include "heightmap.h"

namespace
{

std::string whyOf(const BaseException &e, const char *kind)
{
	return *e.what() ? std::string(e.what()) : std::string(kind);
}

std::string masterHeightmapDamage(const std::string &bytes)
{
	try {
		std::istringstream is(bytes, std::ios::binary);
		std::unique_ptr<UnlimitedHeightmap> decoded(UnlimitedHeightmap::deSerialize(is));
	} catch (BaseException &e) {
		return whyOf(e, "damaged data");
	}
	return "";
}

std::string sectorMetaDamage(v2s16 pos, const std::string &bytes)
{
	try {
		std::istringstream is(bytes, std::ios::binary);
		MapSectorMap sectors;
		ServerMapSector::deSerialize(is, nullptr, pos, nullptr, sectors);
	} catch (BaseException &e) {
		return whyOf(e, "damaged data");
	}
	return "";
}

std::string blockDamage(v3s16 pos, const std::string &bytes)
{
	MapBlock block(nullptr, pos);
	u8 version;
	std::string why;
	return decodeBlockRecord(bytes, block, version, why) ? std::string() : why;
}

std::string playerDamage(const std::string &bytes)
{
	PlayerData data;
	return decodePlayerData(bytes, data) ? std::string() : std::string("damaged data");
}

} // namespace

MigrationRecordCheck serverMapRecordCheck()
{
	MigrationRecordCheck check;
	check.master_heightmap = masterHeightmapDamage;
	check.sector_meta = sectorMetaDamage;
	check.block = blockDamage;
	check.player = playerDamage;
	return check;
}
