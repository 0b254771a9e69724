// Storage side of the server map: opening or creating its world, saving
// what changed, and loading whole sectors with their blocks, through the
// map's MapDatabase.
#include <chrono>
#include <cmath>
#include <exception>
#include <sstream>
#include <thread>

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

// The version every record is written in.
constexpr u8 DISK_VERSION = SER_FMT_VER_HIGHEST;

// From this version on a block record carries the block's objects.
constexpr u8 FIRST_VERSION_WITH_OBJECTS = 9;

// How often the save at destruction tries storage that cannot be reached,
// a second apart.
constexpr int FINAL_SAVE_ATTEMPTS = 30;

} // namespace

/*
	Opening and closing
*/

ServerMap::ServerMap(const std::string &savedir, const HMParams &hmp, const MapParams &mp)
	: ServerMap(savedir, openMapDatabase(savedir, mapStorageSettingsFrom(g_settings), dout_server),
			  hmp, mp)
{
}

ServerMap::ServerMap(const std::string &savedir, std::unique_ptr<MapDatabase> database,
		const HMParams &hmp, const MapParams &mp)
	: Map(dout_server), m_database(std::move(database)), m_savedir(savedir),
	  m_map_saving_enabled(false)
{
	DSTACK(__PRETTY_FUNCTION__);
	checkGenerationSettings(mp);
	openWorld(hmp, mp);
}

void ServerMap::openWorld(const HMParams &hmp, const MapParams &mp)
{
	try {
		if (m_database->holdsWorld()) {
			loadMasterHeightmap();
			if (!loadSectorFull(v2s16(0, 0)))
				throw LoadError("Failed to load sector (0,0)");
			noteLoadedBlocks(getSectorNoGenerate(v2s16(0, 0)));
			log("Server: Successfully loaded master heightmap and sector (0,0) from " +
					m_savedir + ", assuming valid save directory.");
			m_map_saving_enabled = true;
			return;
		}
		if (fs::PathExists(m_savedir))
			log("Server: Empty save directory is valid.");
		m_map_saving_enabled = true;
	} catch (MapStorageUnavailableException &) {
		// Not a broken world: one that cannot be reached is not replaced.
		throw;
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
	if (!m_map_saving_enabled) {
		log("Server: map not saved");
		return;
	}
	// The last save has no next interval to wait for: storage that cannot
	// be reached gets a while to come back before the changes are given up.
	for (int attempt = 1;; attempt++) {
		try {
			save(true);
			log("Server: saved map to " + m_savedir);
			return;
		} catch (MapStorageUnavailableException &e) {
			if (attempt == FINAL_SAVE_ATTEMPTS) {
				log("Server: Failed to save map to " + m_savedir + ", exception: " + e.what());
				return;
			}
			log(std::string("Server: Map storage unavailable, trying again in a second: ") +
					e.what());
			std::this_thread::sleep_for(std::chrono::seconds(1));
		} catch (std::exception &e) {
			log("Server: Failed to save map to " + m_savedir + ", exception: " + e.what());
			return;
		}
	}
}

void ServerMap::PrintInfo(std::ostream &out)
{
	out << "ServerMap: ";
}

void ServerMap::checkGenerationSettings(const MapParams &mp)
{
	f32 coal_units = mp.coal_amount * 30;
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

	std::vector<ServerMapSector *> saved_sectors;
	std::vector<MapBlock *> saved_blocks;
	std::vector<std::string> saved_plugin_tables;
	u32 block_count = 0;
	MutexAutoLock lock(m_sector_mutex);
	m_database->beginSave();
	try {
		std::ostringstream master(std::ios::binary);
		m_heightmap->serialize(master, DISK_VERSION);
		m_database->saveMasterHeightmap(master.str());
		for (const auto &entry : m_sectors) {
			MapSector *sector = entry.second.get();
			ASSERT(sector->getId() == 0);
			ServerMapSector *server_sector = static_cast<ServerMapSector *>(sector);
			if (server_sector->differs_from_disk || !only_changed) {
				std::ostringstream meta(std::ios::binary);
				server_sector->serialize(meta, DISK_VERSION);
				m_database->saveSectorMeta(entry.first, meta.str());
				saved_sectors.push_back(server_sector);
			}
			std::list<MapBlock *> blocks;
			sector->getBlocks(blocks);
			for (MapBlock *block : blocks) {
				if (only_changed && !block->getChangedFlag())
					continue;
				saveBlock(block);
				saved_blocks.push_back(block);
				block_count++;
			}
		}
		saved_plugin_tables = m_plugin_storage.writeChanged(*m_database, only_changed);
		m_database->endSave();
	} catch (...) {
		m_database->abortSave();
		throw;
	}
	// Only a whole save counts: until then everything stays to be saved.
	for (ServerMapSector *sector : saved_sectors)
		sector->differs_from_disk = false;
	for (MapBlock *block : saved_blocks)
		block->resetChangedFlag();
	m_plugin_storage.markSaved(saved_plugin_tables);
	counters.blocks_saved.add(saved_blocks.size());
	if (!only_changed || !saved_sectors.empty() || block_count != 0)
		log("ServerMap: Written: " + std::to_string(saved_sectors.size()) +
				" sector metadata files, " + std::to_string(block_count) +
				" block files");
}

PluginStorage::Table *ServerMap::pluginStorage(const std::string &plugin, std::string &error)
{
	try {
		return &m_plugin_storage.table(*m_database, plugin);
	} catch (MapDatabaseException &e) {
		error = e.what();
	}
	return nullptr;
}

void ServerMap::pluginStorageChanged(const std::string &plugin)
{
	m_plugin_storage.markChanged(plugin);
}

void ServerMap::saveBlock(MapBlock *block)
{
	DSTACK(__PRETTY_FUNCTION__);
	if (block->isDummy())
		return;
	std::ostringstream os(std::ios::binary);
	os.put((char)DISK_VERSION);
	block->serialize(os, DISK_VERSION);
	block->m_objects.serialize(os, DISK_VERSION);
	m_database->saveBlock(block->getPos(), os.str());
}

/*
	Loading
*/

void ServerMap::loadMasterHeightmap()
{
	DSTACK(__PRETTY_FUNCTION__);
	std::string bytes;
	if (!m_database->loadMasterHeightmap(bytes))
		throw FileNotGoodException("Cannot open master heightmap");
	std::istringstream is(bytes, std::ios::binary);
	m_heightmap.reset(UnlimitedHeightmap::deSerialize(is));
}

MapSector *ServerMap::loadSectorMeta(v2s16 p2d)
{
	DSTACK(__PRETTY_FUNCTION__);
	std::string bytes;
	if (!m_database->loadSectorMeta(p2d, bytes))
		return nullptr;
	std::istringstream is(bytes, std::ios::binary);
	ServerMapSector *sector =
			ServerMapSector::deSerialize(is, this, p2d, &m_hwrapper, m_sectors);
	sector->differs_from_disk = false;
	return sector;
}

void ServerMap::loadBlock(s16 y, const std::string &bytes, MapSector *sector)
{
	DSTACK(__PRETTY_FUNCTION__);
	try {
		std::istringstream is(bytes, std::ios::binary);
		u8 version = SER_FMT_VER_INVALID;
		char version_byte;
		if (is.get(version_byte))
			version = (u8)version_byte;

		std::unique_ptr<MapBlock> new_block;
		MapBlock *block = sector->getBlockNoCreateNoEx(y);
		if (block == nullptr) {
			new_block = sector->createBlankBlockNoInsert(y);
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
	MutexAutoLock lock(m_sector_mutex);
	MapSector *sector = nullptr;
	try {
		sector = loadSectorMeta(p2d);
	} catch (MapStorageUnavailableException &) {
		throw;
	} catch (std::exception &) {
		return false;
	}
	if (sector == nullptr)
		return false;
	try {
		loadSectorBlocks(sector);
	} catch (MapStorageUnavailableException &) {
		forgetSector(p2d);
		throw;
	}
	return true;
}

void ServerMap::loadSectorBlocks(MapSector *sector)
{
	// A block that cannot be read does not keep the others from loading;
	// the first such failure is passed on once they have. Storage that
	// cannot be reached ends the loading at once.
	std::exception_ptr first_failure;
	auto load = [&](StoredBlock &stored) {
		try {
			loadBlock(stored.y, stored.bytes, sector);
		} catch (MapStorageUnavailableException &) {
			throw;
		} catch (BaseException &) {
			if (!first_failure)
				first_failure = std::current_exception();
		}
	};
	try {
		m_database->loadSectorBlocks(sector->getPos(), load);
	} catch (MapStorageUnavailableException &) {
		throw;
	} catch (BaseException &) {
		if (!first_failure)
			first_failure = std::current_exception();
	}
	if (first_failure)
		std::rethrow_exception(first_failure);
}

bool ServerMap::loadSectorFullWhilePlaying(v2s16 p2d)
{
	try {
		return loadSectorFull(p2d);
	} catch (MapStorageUnavailableException &) {
		throw;
	} catch (BaseException &e) {
		logUnreadableBlock(p2d, e);
		return true;
	}
}

void ServerMap::loadStoredBlocksOfNewSector(ServerMapSector *sector)
{
	try {
		MutexAutoLock lock(m_sector_mutex);
		try {
			loadSectorBlocks(sector);
		} catch (MapStorageUnavailableException &) {
			forgetSector(sector->getPos());
			throw;
		}
	} catch (MapStorageUnavailableException &) {
		throw;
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

void ServerMap::forgetSector(v2s16 p2d)
{
	// Nothing can hold pointers into a sector that is still being loaded,
	// so it goes without waiting for the block caches.
	auto it = m_sectors.find(p2d);
	if (it == m_sectors.end())
		return;
	if (m_sector_cache == it->second.get())
		m_sector_cache = nullptr;
	m_sectors.erase(it);
}

void ServerMap::logUnreadableBlock(v2s16 p2d, const BaseException &e)
{
	log("WARNING: Unreadable block in sector (" + std::to_string(p2d.X) + "," +
			std::to_string(p2d.Y) + ") on disk (" + e.what() + "). Ignoring.");
}
