// Storage side of the server map: opening or creating the map directory,
// saving what changed, and loading whole sectors with their blocks.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include "debug.h"
#include "exceptions.h"
#include "filesys.h"
#include "heightmap.h"
#include "map.h"
#include "mapblock.h"
#include "mapsector.h"
#include "serialization.h"
#include "settings.h"

namespace
{

// The version every file of the map directory is written in.
constexpr u8 DISK_VERSION = SER_FMT_VER_HIGHEST;

// From this version on a block file carries the block's objects.
constexpr u8 FIRST_VERSION_WITH_OBJECTS = 9;

// True when name is exactly `digits` hexadecimal digits; their value goes
// to value.
bool parseHex(const std::string &name, size_t digits, unsigned int &value)
{
	if (name.size() != digits)
		return false;
	for (char c : name)
		if (!std::isxdigit((unsigned char)c))
			return false;
	value = (unsigned int)std::stoul(name, nullptr, 16);
	return true;
}

std::string hex4(s16 v)
{
	char text[5];
	snprintf(text, sizeof(text), "%.4x", (unsigned int)(u16)v);
	return text;
}

} // namespace

/*
	Opening and closing
*/

ServerMap::ServerMap(const std::string &savedir, const HMParams &hmp, const MapParams &mp)
	: Map(dout_server), m_savedir(savedir), m_map_saving_enabled(false)
{
	DSTACK(__PRETTY_FUNCTION__);
	checkGenerationSettings(mp);
	try {
		if (fs::PathExists(m_savedir) && !fs::GetDirListing(m_savedir).empty()) {
			loadMasterHeightmap();
			if (!loadSectorFull(v2s16(0, 0)))
				throw LoadError("Failed to load sector (0,0)");
			log("Server: Successfully loaded master heightmap and sector (0,0) from " +
					m_savedir + ", assuming valid save directory.");
			m_map_saving_enabled = true;
			return;
		}
		if (fs::PathExists(m_savedir))
			log("Server: Empty save directory is valid.");
		m_map_saving_enabled = true;
	} catch (std::exception &e) {
		log("Server: Failed to load map from " + m_savedir + ", exception: " + e.what());
		log("Please remove the map or fix it.");
		log("WARNING: Map saving will be disabled.");
	}
	startNewMap(hmp, mp);
}

void ServerMap::startNewMap(const HMParams &hmp, const MapParams &mp)
{
	log("Initializing new map.");
	std::unique_ptr<ValueGenerator> randmax(ValueGenerator::deSerialize(hmp.randmax));
	std::unique_ptr<ValueGenerator> randfactor(ValueGenerator::deSerialize(hmp.randfactor));
	std::unique_ptr<ValueGenerator> base(ValueGenerator::deSerialize(hmp.base));
	m_heightmap.reset(new UnlimitedHeightmap(hmp.blocksize, randmax.release(),
			randfactor.release(), base.release()));
	m_params = mp;
	emergeSector(v2s16(0, 0));
	save(false);
}

ServerMap::~ServerMap()
{
	DSTACK(__PRETTY_FUNCTION__);
	try {
		if (m_map_saving_enabled) {
			save(true);
			log("Server: saved map to " + m_savedir);
		} else {
			log("Server: map not saved");
		}
	} catch (std::exception &e) {
		log("Server: Failed to save map to " + m_savedir + ", exception: " + e.what());
	}
}

void ServerMap::PrintInfo(std::ostream &out)
{
	out << "ServerMap: ";
}

void ServerMap::checkGenerationSettings(const MapParams &mp)
{
	f32 coal_units = g_settings.getFloat("coal_amount") * 30;
	if (!(coal_units >= 1 && coal_units < 65536))
		throw BaseException("Invalid setting coal_amount: it must be from 1/30 to 2184");
	f32 ravines = std::fabs(mp.ravines_amount);
	if (mp.ravines_amount != 0 && !(ravines >= 1e-8f && ravines <= 20))
		throw BaseException("Invalid setting ravines_amount: it must be 0 or of magnitude "
				    "from 0.00000001 to 20");
}

void ServerMap::log(const std::string &line)
{
	dstream << getTimestamp() << ": " << line << std::endl;
}

/*
	Saving
*/

void ServerMap::save(bool only_changed)
{
	DSTACK(__PRETTY_FUNCTION__);
	if (!m_map_saving_enabled) {
		log("WARNING: Not saving map, saving disabled.");
		return;
	}
	if (!only_changed)
		log("ServerMap: Saving whole map, this can take time.");
	saveMasterHeightmap();

	u32 sector_meta_count = 0;
	u32 block_count = 0;
	{
		MutexAutoLock lock(m_sector_mutex);
		for (const auto &entry : m_sectors) {
			MapSector *sector = entry.second.get();
			ASSERT(sector->getId() == 0);
			ServerMapSector *server_sector = static_cast<ServerMapSector *>(sector);
			if (server_sector->differs_from_disk || !only_changed) {
				saveSectorMeta(server_sector);
				sector_meta_count++;
			}
			std::list<MapBlock *> blocks;
			sector->getBlocks(blocks);
			for (MapBlock *block : blocks) {
				if (only_changed && !block->getChangedFlag())
					continue;
				saveBlock(block);
				block_count++;
			}
		}
	}
	if (!only_changed || sector_meta_count != 0 || block_count != 0)
		log("ServerMap: Written: " + std::to_string(sector_meta_count) +
				" sector metadata files, " + std::to_string(block_count) +
				" block files");
}

void ServerMap::saveMasterHeightmap()
{
	DSTACK(__PRETTY_FUNCTION__);
	createDir(m_savedir);
	fs::AtomicFile file(m_savedir + "/master_heightmap");
	if (!file.good())
		throw FileNotGoodException("Cannot open master heightmap");
	m_heightmap->serialize(file.stream(), DISK_VERSION);
	if (!file.commit())
		throw FileNotGoodException("Cannot write master heightmap");
}

void ServerMap::saveSectorMeta(ServerMapSector *sector)
{
	DSTACK(__PRETTY_FUNCTION__);
	std::string dir = getSectorDir(sector->getPos());
	createDir(m_savedir);
	createDir(m_savedir + "/sectors");
	createDir(dir);
	fs::AtomicFile file(dir + "/heightmap");
	if (!file.good())
		throw FileNotGoodException("Cannot open sector heightmap");
	sector->serialize(file.stream(), DISK_VERSION);
	if (!file.commit())
		throw FileNotGoodException("Cannot write sector heightmap");
	sector->differs_from_disk = false;
}

void ServerMap::saveBlock(MapBlock *block)
{
	DSTACK(__PRETTY_FUNCTION__);
	if (block->isDummy())
		return;
	v3s16 p = block->getPos();
	std::string dir = getSectorDir(v2s16(p.X, p.Z));
	createDir(m_savedir);
	createDir(m_savedir + "/sectors");
	createDir(dir);
	fs::AtomicFile file(dir + "/" + getBlockFileName(p.Y));
	if (!file.good())
		throw FileNotGoodException("Cannot open block data");
	std::ostream &os = file.stream();
	os.put((char)DISK_VERSION);
	block->serialize(os, DISK_VERSION);
	block->m_objects.serialize(os, DISK_VERSION);
	if (!file.commit())
		throw FileNotGoodException("Cannot write block data");
	counters.blocks_saved.add();
	block->resetChangedFlag();
}

/*
	Loading
*/

void ServerMap::loadMasterHeightmap()
{
	DSTACK(__PRETTY_FUNCTION__);
	std::ifstream is(m_savedir + "/master_heightmap", std::ios::binary);
	if (!is.good())
		throw FileNotGoodException("Cannot open master heightmap");
	m_heightmap.reset(UnlimitedHeightmap::deSerialize(is));
}

MapSector *ServerMap::loadSectorMeta(const std::string &dirname)
{
	DSTACK(__PRETTY_FUNCTION__);
	v2s16 p2d = getSectorPos(dirname);
	std::ifstream is(m_savedir + "/sectors/" + dirname + "/heightmap", std::ios::binary);
	if (!is.good())
		throw FileNotGoodException("Cannot open sector heightmap");
	ServerMapSector *sector =
			ServerMapSector::deSerialize(is, this, p2d, &m_hwrapper, m_sectors);
	sector->differs_from_disk = false;
	return sector;
}

void ServerMap::loadBlock(const std::string &sectordir, const std::string &blockfile,
		MapSector *sector)
{
	DSTACK(__PRETTY_FUNCTION__);
	try {
		std::ifstream is(m_savedir + "/sectors/" + sectordir + "/" + blockfile,
				std::ios::binary);
		if (!is.good())
			throw FileNotGoodException("Cannot open block file");
		v3s16 p3d = getBlockPos(sectordir, blockfile);
		v2s16 p2d(p3d.X, p3d.Z);
		ASSERT(sector->getPos() == p2d);

		u8 version = SER_FMT_VER_INVALID;
		char version_byte;
		if (is.get(version_byte))
			version = (u8)version_byte;

		std::unique_ptr<MapBlock> new_block;
		MapBlock *block = sector->getBlockNoCreateNoEx(p3d.Y);
		if (block == nullptr) {
			new_block = sector->createBlankBlockNoInsert(p3d.Y);
			block = new_block.get();
		}

		block->deSerialize(is, version);
		if (version < SER_FMT_VER_HIGHEST)
			block->updateDayNightDiff();
		if (version >= FIRST_VERSION_WITH_OBJECTS) {
			block->m_objects.update(is, version);
			block->setChangedFlag();
		}
		if (new_block)
			sector->insertBlock(std::move(new_block));
		counters.blocks_loaded_from_disk.add();
		if (version < SER_FMT_VER_HIGHEST)
			saveBlock(block);
		block->resetChangedFlag();
	} catch (SerializationError &) {
		log("WARNING: Invalid block data on disk (SerializationError). Ignoring.");
	}
}

bool ServerMap::loadSectorFull(v2s16 p2d)
{
	DSTACK(__PRETTY_FUNCTION__);
	std::string sectorsubdir = getSectorSubDir(p2d);
	MutexAutoLock lock(m_sector_mutex);
	MapSector *sector = nullptr;
	try {
		sector = loadSectorMeta(sectorsubdir);
	} catch (std::exception &) {
		return false;
	}
	loadSectorBlocks(sectorsubdir, sector);
	return true;
}

void ServerMap::loadSectorBlocks(const std::string &sectorsubdir, MapSector *sector)
{
	// A block that cannot be read does not keep the others from loading;
	// the first such failure is passed on once they have.
	std::exception_ptr first_failure;
	for (const fs::DirListNode &entry :
			fs::GetDirListing(m_savedir + "/sectors/" + sectorsubdir)) {
		if (entry.dir)
			continue;
		try {
			loadBlock(sectorsubdir, entry.name, sector);
		} catch (InvalidFilenameException &) {
		} catch (BaseException &) {
			if (!first_failure)
				first_failure = std::current_exception();
		}
	}
	if (first_failure)
		std::rethrow_exception(first_failure);
}

bool ServerMap::loadSectorFullWhilePlaying(v2s16 p2d)
{
	try {
		return loadSectorFull(p2d);
	} catch (BaseException &e) {
		logUnreadableBlock(p2d, e);
		return true;
	}
}

void ServerMap::loadStoredBlocksOfNewSector(ServerMapSector *sector)
{
	try {
		MutexAutoLock lock(m_sector_mutex);
		loadSectorBlocks(getSectorSubDir(sector->getPos()), sector);
	} catch (BaseException &e) {
		logUnreadableBlock(sector->getPos(), e);
	}
	// Stored blocks already hold what grew there; new plants would land in
	// the middle of them.
	std::list<MapBlock *> stored;
	sector->getBlocks(stored);
	if (!stored.empty())
		sector->getObjects()->clear();
}

void ServerMap::logUnreadableBlock(v2s16 p2d, const BaseException &e)
{
	log("WARNING: Unreadable block in sector (" + std::to_string(p2d.X) + "," +
			std::to_string(p2d.Y) + ") on disk (" + e.what() + "). Ignoring.");
}

/*
	Names in the map directory
*/

void ServerMap::createDir(const std::string &path)
{
	if (fs::CreateDir(path))
		return;
	m_dout << getTimestamp() << ": ServerMap: Failed to create directory \"" << path << "\""
	       << std::endl;
	throw BaseException("ServerMap failed to create directory");
}

std::string ServerMap::getSectorSubDir(v2s16 p2d)
{
	return hex4(p2d.X) + hex4(p2d.Y);
}

std::string ServerMap::getSectorDir(v2s16 p2d) const
{
	return m_savedir + "/sectors/" + getSectorSubDir(p2d);
}

std::string ServerMap::getBlockFileName(s16 y)
{
	return hex4(y);
}

v2s16 ServerMap::getSectorPos(const std::string &dirname)
{
	unsigned int x, y;
	if (dirname.size() != 8 || !parseHex(dirname.substr(0, 4), 4, x) ||
			!parseHex(dirname.substr(4), 4, y))
		throw InvalidFilenameException("Invalid sector directory name");
	return v2s16((s16)(u16)x, (s16)(u16)y);
}

v3s16 ServerMap::getBlockPos(const std::string &sectordir, const std::string &blockfile)
{
	v2s16 p2d = getSectorPos(sectordir);
	unsigned int y;
	if (!parseHex(blockfile, 4, y))
		throw InvalidFilenameException("Invalid block filename");
	return v3s16(p2d.X, (s16)(u16)y, p2d.Y);
}
