// Storage side of the server map: opening or creating its world, saving
// what changed, and loading whole sectors with their blocks, through the
// map's MapDatabase.
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "blockrecord.h"
#include "debug.h"
#include "exceptions.h"
#include "filesys.h"
#include "heightmap.h"
#include "map.h"
#include "mapblock.h"
#include "mapsector.h"
#include "serialization.h"
#include "utility.h"

namespace
{

// The version every record is written in.
constexpr u8 DISK_VERSION = SER_FMT_VER_HIGHEST;

// How often the save at destruction tries storage that fails, a second
// apart.
constexpr int FINAL_SAVE_ATTEMPTS = 30;

} // namespace

struct ServerMap::SliceInFlight {
	std::shared_future<void> durable;
	// What it wrote, by position: a block may be unloaded by the time it
	// is known to have failed (dummies are counted out of blocks_counted).
	std::vector<v2s16> sectors_meta;
	std::vector<v3s16> blocks;
	u32 blocks_counted = 0;
	// Every sector it wrote in, kept loaded until it is durable.
	std::set<v2s16> sectors;
};

/*
	Opening and closing
*/

ServerMap::ServerMap(const std::string &savedir, const HMParams &hmp, const MapParams &mp,
		const MapStorageSettings &storage)
	: ServerMap(savedir, openMapDatabase(savedir, storage, dout_server), hmp, mp)
{
}

ServerMap::ServerMap(const std::string &savedir, std::unique_ptr<MapDatabase> database,
		const HMParams &hmp, const MapParams &mp)
	: Map(dout_server), m_database(std::move(database)), m_savedir(savedir)
{
	DSTACK(__PRETTY_FUNCTION__);
	checkGenerationSettings(mp);
	openWorld(hmp, mp);
}

void ServerMap::openWorld(const HMParams &hmp, const MapParams &mp)
{
	if (!m_database->holdsWorld()) {
		if (fs::PathExists(m_savedir))
			log("Server: Empty save directory is valid.");
		startNewMap(hmp, mp);
		return;
	}
	try {
		loadMasterHeightmap();
	} catch (MapStorageUnavailableException &) {
		throw;
	} catch (std::exception &e) {
		// Without its master heightmap the world would be generated anew
		// around what players built; the world is left to the operator.
		throw MapDatabaseException("Cannot open the world in \"" + m_savedir +
				"\": its master heightmap cannot be read (" + e.what() +
				"). Nothing was changed; restore the world from a backup, or move "
				"it away to start a new one");
	}
	emergeSector(v2s16(0, 0));
	log("Server: Successfully loaded master heightmap and sector (0,0) from " + m_savedir +
			", assuming valid save directory.");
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
	try {
		save(false);
	} catch (MapStorageUnavailableException &) {
		throw;
	} catch (BaseException &e) {
		throw MapDatabaseException("Cannot save the new world in \"" + m_savedir +
				"\": " + e.what());
	}
}

ServerMap::~ServerMap()
{
	DSTACK(__PRETTY_FUNCTION__);
	// The last save has no next interval to wait for: storage that fails
	// (a full disk, a lock, a lost connection) gets a while to come back
	// before the changes are given up.
	for (int attempt = 1;; attempt++) {
		try {
			save(true);
			log("Server: saved map to " + m_savedir);
			return;
		} catch (BaseException &e) {
			if (attempt == FINAL_SAVE_ATTEMPTS) {
				logUnsaved(e.what());
				return;
			}
			log(std::string("Server: Saving the map failed, trying again in a second: ") +
					e.what());
			std::this_thread::sleep_for(std::chrono::seconds(1));
		}
	}
}

void ServerMap::logUnsaved(const std::string &why)
{
	const SaveCounts unsaved = countUnsaved();
	log("Server: Failed to save map to " + m_savedir + ", exception: " + why);
	log("Server: Not saved: " + std::to_string(unsaved.blocks) + " blocks, " +
			std::to_string(unsaved.sectors) + " sector metadata records" +
			(unsaved.master_heightmap ? " and the master heightmap" : ""));
}

void ServerMap::printInfo(std::ostream &out)
{
	out << "ServerMap: ";
}

void ServerMap::checkGenerationSettings(const MapParams &mp)
{
	// The accepted range is 1 up to but not including 65536: an amount of 2184 gives 65520 and
	// passes, 2185 gives 65550 and is refused. Negating the whole range test also refuses NaN, for
	// which every comparison is false.
	f32 coal_units = mp.coal_amount * 30;
	if (!(coal_units >= 1 && coal_units < 65536))
		throw BaseException("Invalid setting coal_amount: it must be from 1/30 to 2184");
	// Only the magnitude is limited, so negative amounts pass; 0 is let through by the separate
	// test below.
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

namespace
{

// The save group open in a database from construction until end(); one
// that is not ended is aborted (which never throws).
class OpenSaveGroup
{
public:
	explicit OpenSaveGroup(MapDatabase &database) : m_database(database)
	{
		m_database.beginSave();
	}
	~OpenSaveGroup()
	{
		if (!m_ended)
			m_database.abortSave();
	}
	OpenSaveGroup(const OpenSaveGroup &) = delete;
	OpenSaveGroup &operator=(const OpenSaveGroup &) = delete;

	void end()
	{
		m_database.endSave();
		m_ended = true;
	}
	std::shared_future<void> endInBackground()
	{
		std::shared_future<void> durable = m_database.endSaveInBackground();
		m_ended = true;
		return durable;
	}

private:
	MapDatabase &m_database;
	bool m_ended = false;
};

} // namespace

void ServerMap::keepInFlight(const SaveGroup &group, const std::shared_future<void> &durable)
{
	auto slice = std::make_unique<SliceInFlight>();
	slice->durable = durable;
	for (ServerMapSector *sector : group.sectors) {
		slice->sectors_meta.push_back(sector->getPos());
		slice->sectors.insert(sector->getPos());
	}
	for (MapBlock *block : group.blocks) {
		const v3s16 p = block->getPos();
		slice->blocks.push_back(p);
		slice->sectors.insert(v2s16(p.X, p.Z));
	}
	slice->blocks_counted = group.counts.blocks;
	m_slice_in_flight = std::move(slice);
}

void ServerMap::finishSliceInFlight()
{
	if (!m_slice_in_flight)
		return;
	MutexAutoLock lock(m_sector_mutex);
	endSliceInFlight();
}

void ServerMap::endSliceInFlight()
{
	std::unique_ptr<SliceInFlight> slice = std::move(m_slice_in_flight);
	try {
		slice->durable.get();
	} catch (...) {
		for (v2s16 p2d : slice->sectors_meta) {
			auto found = m_sectors.find(p2d);
			if (found != m_sectors.end())
				static_cast<ServerMapSector *>(found->second.get())->differs_from_disk = true;
		}
		for (v3s16 p : slice->blocks) {
			auto found = m_sectors.find(v2s16(p.X, p.Z));
			MapBlock *block = found == m_sectors.end()
							  ? nullptr
							  : found->second->getBlockNoCreateNoEx(p.Y);
			if (block != nullptr)
				block->setChangedFlag();
		}
		throw;
	}
	counters.blocks_saved.add(slice->blocks_counted);
}

ServerMap::SaveCounts ServerMap::save(bool only_changed)
{
	DSTACK(__PRETTY_FUNCTION__);
	finishSliceInFlight();
	if (!only_changed)
		log("ServerMap: Saving whole map, this can take time.");

	SaveGroup group;
	MutexAutoLock lock(m_sector_mutex);
	{
		OpenSaveGroup open(*m_database);
		writeMasterHeightmap(!only_changed, group);
		for (const auto &entry : m_sectors)
			writeSector(entry.first, entry.second.get(), only_changed, group);
		writeRecordsAndPluginStorage(only_changed, group);
		open.end();
	}
	markSaved(group);
	counters.blocks_saved.add(group.counts.blocks);
	logWritten(group.counts, !only_changed);
	return group.counts;
}

ServerMap::SaveCounts ServerMap::saveSlice(SaveRound &round, const SaveSliceBound &bound)
{
	DSTACK(__PRETTY_FUNCTION__);
	ASSERT(!round.done);
	finishSliceInFlight();
	SaveGroup group;
	std::shared_future<void> durable;
	MutexAutoLock lock(m_sector_mutex);
	auto next = round.at_start ? m_sectors.begin() : m_sectors.lower_bound(round.next_sector);
	{
		OpenSaveGroup open(*m_database);
		if (round.sectors_done) {
			writeMasterHeightmap(false, group);
			writeRecordsAndPluginStorage(true, group);
			open.end();
		} else {
			const u64 start_ns = monotonicNs();
			while (next != m_sectors.end() && group.blocks.size() < bound.blocks &&
					monotonicNs() - start_ns < bound.ns) {
				writeSector(next->first, next->second.get(), true, group);
				++next;
			}
			durable = open.endInBackground();
		}
	}
	markSaved(group);
	if (durable.valid()) {
		keepInFlight(group, durable);
		// Ended at once (a backend without a thread for it), or already.
		if (durable.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
			endSliceInFlight();
	} else {
		counters.blocks_saved.add(group.counts.blocks);
	}
	if (round.sectors_done) {
		round.done = true;
	} else if (next == m_sectors.end()) {
		round.sectors_done = true;
	} else {
		round.at_start = false;
		round.next_sector = next->first;
	}
	round.written.add(group.counts);
	if (round.done)
		logWritten(round.written, false);
	return group.counts;
}

void ServerMap::writeMasterHeightmap(bool always, SaveGroup &group)
{
	group.counts.master_heightmap = saveMasterHeightmapIfChanged(always, group.master);
}

void ServerMap::writeSector(v2s16 p2d, MapSector *sector, bool only_changed, SaveGroup &group)
{
	ASSERT(sector->getId() == 0);
	ServerMapSector *server_sector = static_cast<ServerMapSector *>(sector);
	if ((server_sector->differs_from_disk || !only_changed) &&
			m_unreadable_sector_meta.count(p2d) == 0) {
		std::ostringstream meta(std::ios::binary);
		server_sector->serialize(meta, DISK_VERSION);
		m_database->saveSectorMeta(p2d, meta.str());
		group.sectors.push_back(server_sector);
	}
	std::list<MapBlock *> blocks;
	sector->getBlocks(blocks);
	for (MapBlock *block : blocks) {
		if (only_changed && !block->getChangedFlag())
			continue;
		saveBlock(block);
		group.blocks.push_back(block);
		if (!block->isDummy())
			group.counts.blocks++;
	}
}

void ServerMap::writeRecordsAndPluginStorage(bool only_changed, SaveGroup &group)
{
	if (m_saved_with_map != nullptr) {
		group.counts.others = m_saved_with_map->writeRecords(*m_database);
		group.records = true;
	}
	group.plugin_tables = m_plugin_storage.writeChanged(*m_database, only_changed);
}

void ServerMap::markSaved(SaveGroup &group)
{
	if (group.counts.master_heightmap)
		m_stored_master = std::move(group.master);
	for (ServerMapSector *sector : group.sectors)
		sector->differs_from_disk = false;
	for (MapBlock *block : group.blocks)
		block->resetChangedFlag();
	if (group.records)
		m_saved_with_map->recordsStored();
	m_plugin_storage.markSaved(group.plugin_tables);
	group.counts.sectors = (u32)group.sectors.size();
}

void ServerMap::logWritten(const SaveCounts &written, bool always)
{
	if (always || written.sectors != 0 || written.blocks != 0)
		log("ServerMap: Written: " + std::to_string(written.sectors) +
				" sector metadata files, " + std::to_string(written.blocks) +
				" block files");
}

ServerMap::SaveCounts ServerMap::countUnsaved()
{
	SaveCounts counts;
	std::ostringstream master(std::ios::binary);
	m_heightmap->serialize(master, DISK_VERSION);
	counts.master_heightmap = master.str() != m_stored_master;
	MutexAutoLock lock(m_sector_mutex);
	for (const auto &entry : m_sectors) {
		ServerMapSector *sector = static_cast<ServerMapSector *>(entry.second.get());
		if (sector->differs_from_disk && m_unreadable_sector_meta.count(entry.first) == 0)
			counts.sectors++;
		std::list<MapBlock *> blocks;
		sector->getBlocks(blocks);
		for (MapBlock *block : blocks)
			if (block->getChangedFlag() && !block->isDummy())
				counts.blocks++;
	}
	return counts;
}

bool ServerMap::saveMasterHeightmapIfChanged(bool always, std::string &bytes)
{
	std::ostringstream master(std::ios::binary);
	m_heightmap->serialize(master, DISK_VERSION);
	bytes = master.str();
	if (!always && bytes == m_stored_master)
		return false;
	m_database->saveMasterHeightmap(bytes);
	return true;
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
	m_database->saveBlock(block->getPos(), encodeBlockRecord(*block));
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
	m_stored_master = std::move(bytes);
}

// Returns null when nothing is stored for p2d. The caller holds m_sector_mutex, and m_sectors must
// not yet contain p2d, because deSerialize inserts the sector itself.
MapSector *ServerMap::loadSectorMeta(v2s16 p2d)
{
	DSTACK(__PRETTY_FUNCTION__);
	std::string bytes;
	if (!m_database->loadSectorMeta(p2d, bytes))
		return nullptr;
	std::istringstream is(bytes, std::ios::binary);
	ServerMapSector *sector =
			ServerMapSector::deSerialize(is, this, p2d, &m_hwrapper, m_sectors);
	// A new sector starts out marked as changed; this one matches its stored metadata.
	sector->differs_from_disk = false;
	return sector;
}

void ServerMap::loadBlock(const StoredBlock &stored, MapSector *sector)
{
	DSTACK(__PRETTY_FUNCTION__);
	const v3s16 p(sector->getPos().X, stored.y, sector->getPos().Y);
	std::unique_ptr<MapBlock> block = sector->createBlankBlockNoInsert(stored.y);
	u8 version = SER_FMT_VER_INVALID;
	std::string why = stored.error;
	if (!why.empty() || !decodeBlockRecord(stored.bytes, *block, version, why)) {
		noteUnreadableBlock(p, why);
		if (sector->getBlockNoCreateNoEx(stored.y) == nullptr)
			sector->insertBlock(std::unique_ptr<MapBlock>(new MapBlock(this, p, true)));
		return;
	}
	if (MapBlock *existing = sector->getBlockNoCreateNoEx(stored.y))
		sector->removeBlock(existing);
	MapBlock *loaded = block.get();
	sector->insertBlock(std::move(block));
	m_unreadable_blocks.erase(p);
	counters.blocks_loaded_from_disk.add();
	m_blocks_read.push_back(p);
	loaded->resetChangedFlag();
	if (version < SER_FMT_VER_HIGHEST)
		rewriteInCurrentVersion(loaded);
}

void ServerMap::rewriteInCurrentVersion(MapBlock *block)
{
	try {
		saveBlock(block);
	} catch (BaseException &e) {
		log(std::string("WARNING: Cannot rewrite a block of an older version now, the next "
				"save writes it: ") + e.what());
		block->setChangedFlag();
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
	} catch (std::exception &e) {
		noteUnreadableSectorMeta(p2d, e.what());
		return false;
	}
	if (sector == nullptr)
		return false;
	m_unreadable_sector_meta.erase(p2d);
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
	const v2s16 p2d = sector->getPos();
	try {
		m_database->loadSectorBlocks(p2d,
				[&](StoredBlock &stored) { loadBlock(stored, sector); });
	} catch (MapStorageUnavailableException &) {
		throw;
	} catch (BaseException &e) {
		// Which blocks the sector has is not known: none may be generated.
		throw MapStorageUnavailableException("Cannot read the blocks of sector " +
				positionText(p2d) + ": " + e.what());
	}
}

void ServerMap::loadStoredBlocksOfNewSector(ServerMapSector *sector)
{
	{
		MutexAutoLock lock(m_sector_mutex);
		try {
			loadSectorBlocks(sector);
		} catch (MapStorageUnavailableException &) {
			forgetSector(sector->getPos());
			throw;
		}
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
	forgetCachedSector(p2d);
	m_sectors.erase(it);
}

bool ServerMap::holdsUnsaved(MapSector *sector)
{
	if (m_slice_in_flight && m_slice_in_flight->sectors.count(sector->getPos()) != 0)
		return true;
	if (sector->differs_from_disk && m_unreadable_sector_meta.count(sector->getPos()) == 0)
		return true;
	std::list<MapBlock *> blocks;
	sector->getBlocks(blocks);
	for (MapBlock *block : blocks)
		if (block->getChangedFlag() && !block->isDummy())
			return true;
	return false;
}

void ServerMap::noteUnreadableBlock(v3s16 p, const std::string &why)
{
	if (!m_unreadable_blocks.insert(p).second)
		return;
	log("WARNING: The stored block " + positionText(p) + " cannot be read (" + why +
			"); its record is kept as it is and the block is not available until it "
			"can be read.");
}

void ServerMap::noteUnreadableSectorMeta(v2s16 p2d, const std::string &why)
{
	if (!m_unreadable_sector_meta.insert(p2d).second)
		return;
	log("WARNING: The stored metadata of sector " + positionText(p2d) + " cannot be read (" +
			why + "); it is kept as it is and the sector is generated from the master "
			"heightmap without saving its metadata.");
}
