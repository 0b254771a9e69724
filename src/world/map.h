// The whole loaded world: the sectors by 2D position, node access by
// absolute node position, and the light engine that keeps both light banks
// right when nodes are placed or removed and when new blocks arrive.
//
// Threads: the sector table (with its index) and its lookup cache are
// guarded by the map's sector mutex, each sector's block table by the
// sector's own mutex.
// Node contents have no lock: every node-changing and lighting operation
// runs under the server's environment lock.
#pragma once

#include <array>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "counter.h"
#include "heightmap.h"
#include "light.h"
#include "mapblock.h"
#include "mapnode.h"
#include "mapdatabase.h"
#include "pluginstorage.h"
#include "mapsector.h"
#include "utility.h"

// The last sector and block position the map generates, on every axis:
// nothing beyond it is generated, and the server sends nothing from there.
constexpr s16 MAP_GENERATION_LIMIT = 1937;

inline bool overGenerationLimit(s16 v)
{
	return v < -MAP_GENERATION_LIMIT || v > MAP_GENERATION_LIMIT;
}

// Whether a block position lies beyond the limit on any axis.
inline bool overGenerationLimit(v3s16 blockpos)
{
	return overGenerationLimit(blockpos.X) || overGenerationLimit(blockpos.Y) ||
	       overGenerationLimit(blockpos.Z);
}

// Lets any number of block pointer caches live at once and makes sector
// deletion wait until none does: a cache keeps raw block pointers that
// deleting a sector would leave dangling.
class CacheLock
{
public:
	// While it lives, no cache can be created.
	class DeletionHold
	{
	public:
		explicit DeletionHold(CacheLock &lock) : m_lock(lock) {}
		~DeletionHold();
		DeletionHold(const DeletionHold &) = delete;
		DeletionHold &operator=(const DeletionHold &) = delete;

	private:
		CacheLock &m_lock;
	};

	// A cache comes to life; waits while a deletion holds or waits for the
	// lock.
	void cacheCreated();
	// A cache goes; there must be one (a program error otherwise).
	void cacheRemoved();
	// Waits until no cache lives and holds new ones off until the last
	// share of the result is dropped. Must not be called by a thread that
	// keeps a cache alive.
	std::unique_ptr<DeletionHold> waitCaches();

private:
	Mutex m_mutex;
	std::condition_variable m_changed;
	s32 m_count GUARDED_BY(m_mutex) = 0;
	s32 m_waiting GUARDED_BY(m_mutex) = 0;
	bool m_held GUARDED_BY(m_mutex) = false;
};

class Map : public NodeContainer, public Heightmappish
{
public:
	// An empty map whose log lines go to dout.
	explicit Map(std::ostream &dout);
	virtual ~Map();
	Map(const Map &) = delete;
	Map &operator=(const Map &) = delete;

	// 0 for Map, 1 for ServerMap.
	virtual s32 mapType() const { return 0; }
	// Deletes the map.
	virtual void drop() { delete this; }

	// The sector at p2d: loaded, read from storage or generated, as the
	// kind of map can.
	virtual MapSector *emergeSector(v2s16 p2d) = 0;

	// Writes the prefix of the map's log lines, "Map: ".
	virtual void printInfo(std::ostream &out);

	/*
		Sector and block lookup. Every lookup goes through
		getSectorNoGenerate, which resets the sector's usage timer,
		except peekSector.
	*/

	// The loaded sector at p2d or null, leaving its usage timer alone: for
	// asking whether a block is loaded without keeping its sector loaded.
	MapSector *peekSector(v2s16 p2d);

	// Throws InvalidPositionException when the sector is not loaded.
	MapSector *getSectorNoGenerate(v2s16 p2d);
	// As above, but null instead of the exception.
	MapSector *getSectorNoGenerateNoEx(v2s16 p2d);
	// Throws InvalidPositionException when the sector or block is missing.
	MapBlock *getBlockNoCreate(v3s16 blockpos);
	// As above, but null instead of the exception.
	MapBlock *getBlockNoCreateNoEx(v3s16 blockpos);
	// The is_underground flag of the block of node p; false without one.
	bool isNodeUnderground(v3s16 p);
	// Every loaded block, dummies included, by block position: for tools
	// and checks that look at the whole loaded world.
	std::map<v3s16, MapBlock *> getLoadedBlocks();

	/*
		Node access by absolute node position
	*/

	// The block of p exists (a dummy block counts).
	bool isValidPosition(v3s16 p) override;
	// Throws InvalidPositionException when the sector or block is missing
	// or the block is a dummy.
	MapNode getNode(v3s16 p) override;
	// The node at p into n, as getNode, but false where getNode throws:
	// for the many lookups of places that may not be loaded, which an
	// exception would make costly.
	bool tryGetNode(v3s16 p, MapNode &n) override;
	// Stores n and sets the block's changed flag; throws as getNode.
	void setNode(v3s16 p, const MapNode &n) override;
	u16 nodeContainerId() const override { return NODECONTAINER_ID_MAP; }

	/*
		Heights of node columns, through the sectors; never generating.
	*/

	// HEIGHT_NOT_FOUND when the column's sector is not loaded.
	f32 getGroundHeight(v2s16 p, bool generate) override;
	// Throws InvalidPositionException when the sector is not loaded.
	void setGroundHeight(v2s16 p, f32 y, bool generate) override;
	// setGroundHeight without the exception: false, with nothing stored,
	// when the sector is not loaded. The sectors' heightmaps write their
	// border points through it while they are generated, and most of those
	// points lie in sectors that do not exist yet.
	bool trySetGroundHeight(v2s16 p, f32 y) override;

	/*
		Light, as the light engine defines it (lightengine.h): after each of
		these operations both banks of every loaded node hold the light the
		loaded nodes give. modified_blocks receives every block whose nodes
		(contents or light) the operation changed, and only those; it is
		added to, never cleared. Each block whose light changed gets its
		changed flag set and its day-night difference updated.
	*/

	// Recomputes the light of bank in the blocks a_blocks, whose stored
	// light is not trusted (they were generated, loaded or rewritten), and
	// wherever that changes light, down every column whose sunlight
	// changed. Dummy blocks are passed over.
	void updateLighting(LightBank bank, const std::map<v3s16, MapBlock *> &a_blocks,
			std::map<v3s16, MapBlock *> &modified_blocks);
	// Both banks, then the day-night difference flags of a_blocks too.
	void updateLighting(const std::map<v3s16, MapBlock *> &a_blocks,
			std::map<v3s16, MapBlock *> &modified_blocks);

	// Places n at p (its light bits are replaced) and updates the light
	// around it; grass under a placed node other than a torch becomes mud.
	// A torch lets sunlight through like air. Throws
	// InvalidPositionException, changing nothing, when p cannot be read.
	void addNodeAndUpdate(v3s16 p, MapNode n, std::map<v3s16, MapBlock *> &modified_blocks);
	// Replaces the node at p with air and updates the light around it.
	// Throws InvalidPositionException, changing nothing, when p cannot be
	// read.
	void removeNodeAndUpdate(v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks);

	/*
		Housekeeping
	*/

	// Ages every sector by dtime seconds: the clock their usage timers read
	// moves on.
	void timerUpdate(f32 dtime);
	// The seconds timerUpdate has handed in, for the sectors' usage timers.
	const f64 *usageClock() const { return &m_usage_clock; }
	// Whether deleteUnusedSectors deletes a sector that holds changes not
	// yet saved (see holdsUnsaved), or keeps it for a save to store.
	enum class Unsaved { DELETED, KEPT };
	// Deletes the sectors (or, with only_blocks, only their blocks) unused
	// for more than timeout seconds, appending the positions of their
	// blocks to deleted_blocks when given; returns how many sectors that
	// was. Nothing is saved here. Waits while block pointer caches live.
	u32 deleteUnusedSectors(f32 timeout, bool only_blocks,
			std::list<v3s16> *deleted_blocks = nullptr,
			Unsaved unsaved = Unsaved::DELETED);

	CacheLock &getCacheLock() { return m_blockcachelock; }

	// Sectors in memory and the blocks in them that are not dummies. Needs
	// no environment lock, so any thread may ask while the server works.
	struct LoadedCounts {
		u32 sectors = 0;
		u32 blocks = 0;
	};
	LoadedCounts countLoaded() EXCLUDES(m_sector_mutex);

protected:
	void replaceNodeAndUpdate(v3s16 p, MapNode n, std::map<v3s16, MapBlock *> &modified_blocks);

	// Deletes the listed sectors, each of which must be loaded, or with
	// only_blocks empties them.
	void deleteSectors(const std::list<v2s16> &list, bool only_blocks) REQUIRES(m_sector_mutex);
	// True when sector holds changes that storage does not have yet, which
	// unloading would lose; a map without storage has none.
	virtual bool holdsUnsaved(MapSector *sector) REQUIRES(m_sector_mutex)
	{
		(void)sector;
		return false;
	}

	std::ostream &m_dout;
	Mutex m_sector_mutex;
	MapSectorMap m_sectors GUARDED_BY(m_sector_mutex);
	// Read by the sectors' usage timers: like them, used under the
	// server's environment lock.
	f64 m_usage_clock = 0;
	// The sectors looked up lately, one place per hash of the position, in
	// front of the table's index: runs of lookups in one sector (the light
	// engine's, a player's view) find it here without hashing.
	struct CachedSector {
		v2s16 p;
		MapSector *sector = nullptr;
	};
	static constexpr size_t SECTOR_CACHE_SIZE = 256;
	static size_t sectorCacheIndex(v2s16 p)
	{
		return ((u32)(u16)p.X * 31u + (u32)(u16)p.Y) & (SECTOR_CACHE_SIZE - 1);
	}
	// Drops the sector at p from the cache; before it is erased.
	void forgetCachedSector(v2s16 p) REQUIRES(m_sector_mutex);
	std::array<CachedSector, SECTOR_CACHE_SIZE> m_sector_cache GUARDED_BY(m_sector_mutex);
	// A heightmap whose heights are this map's own: the owner of the
	// sectors' heightmaps.
	WrapperHeightmap m_hwrapper;
	CacheLock m_blockcachelock;
};

/*
	ServerMap: the server's map, which generates the sectors and blocks it
	does not have (mapgen.cpp) and keeps the world in its map directory
	through a MapDatabase (mapstorage.cpp): in files, one per block, or in
	a database (mapdatabase.h). The stored bytes are the same in each: the
	master heightmap and the sector metadata in the newest version, and a
	block as its version byte, the block and its object list.

	A save writes what changed (the master heightmap only when it did) as
	one save group (one transaction in a database) and marks the blocks and
	sectors saved only once the whole group is stored, so a save that
	fails, or a database that cannot be reached, keeps everything in memory
	to be saved again.

	A stored record the map cannot read (a damaged block, a block of an
	unknown version, a file that cannot be opened, damaged sector
	metadata) is never written over: its bytes stay in storage as they
	are. Such a block is reported once and its position is not available
	for the run: it stays a dummy that is never generated, built in or
	saved (it is read again when its sector is next loaded). A sector
	whose metadata cannot be read is generated in memory from the master
	heightmap, keeps its stored blocks, and its metadata is never saved.

	Threads: everything here runs under the server's environment lock: the
	server thread (construction, joining players, saving, destruction) and
	the emerge thread (emergeBlock and the loading it does).
*/

// The master heightmap of a new map: the block size of its cells and the
// value-generator texts of its random amplitude, amplitude factor and base
// height.
struct HMParams {
	u16 blocksize = 64;
	std::string randmax = "constant 70.0";
	std::string randfactor = "constant 0.6";
	std::string base = "linear 0 80 0";
};

// What generation makes: how many plants, ravines and coal clusters it
// scatters (1.0 is normal) and which water fills the seas.
struct MapParams {
	f32 plants_amount = 1.0f;
	f32 ravines_amount = 1.0f;
	f32 coal_amount = 1.0f;
	// Seas of ocean water, which never drains, rather than of water.
	bool endless_water = true;
};

class Settings;

// The parameters the configuration gives: "heightmap_blocksize",
// "height_randmax", "height_randfactor", "height_base"; "plants_amount",
// "ravines_amount", "coal_amount", "endless_water". Throws
// SettingNotFoundException for a missing key.
HMParams hmParamsFromSettings(const Settings &settings);
MapParams mapParamsFromSettings(const Settings &settings);

// The maps that block generation reports to its caller, by block position.
typedef std::map<v3s16, MapBlock *> BlockMap;

// Records that are not the map's own but are saved with it, in the same
// save group: what the server keeps of its players. Called by the map's
// save, under the server's environment lock.
class SavedWithMap
{
public:
	virtual ~SavedWithMap() = default;
	// Writes what waits to be saved into the open save group of database;
	// returns how many records it wrote.
	virtual u32 writeRecords(MapDatabase &database) = 0;
	// The save group of the last writeRecords is stored.
	virtual void recordsStored() = 0;
};

class ServerMap : public Map
{
public:
	// Opens the world of map directory savedir in the backend storage
	// chooses (files unless told otherwise; see openMapDatabase), then as
	// the constructor below.
	// Throws MapDatabaseException when that storage cannot be opened or the
	// directory holds its world elsewhere, and what the one below throws.
	ServerMap(const std::string &savedir, const HMParams &hmp, const MapParams &mp,
			const MapStorageSettings &storage = MapStorageSettings());
	// A world that holds records is loaded: its master heightmap, then
	// sector (0,0) as emergeSector has it (a sector a kill kept from being
	// saved is generated, a block that cannot be read is left unavailable).
	// An empty one starts a new map from hmp and mp, which generates sector
	// (0,0) and is saved at once. savedir names the world in log lines.
	// Throws MapDatabaseException, with a line for the operator and the
	// world left as it is, when a world that holds records has no readable
	// master heightmap, and when a new map cannot be saved; BaseException
	// when mp.ravines_amount or mp.coal_amount would leave generation
	// without a divisor (see checkGenerationSettings); and what the value
	// generators of hmp throw.
	ServerMap(const std::string &savedir, std::unique_ptr<MapDatabase> database,
			const HMParams &hmp, const MapParams &mp);
	// Saves what changed. A save that fails is tried again each second
	// for up to 30 seconds; then the log says what was not saved.
	~ServerMap() override;

	s32 mapType() const override { return 1; }
	void printInfo(std::ostream &out) override;

	// Blocks made by the generator, read from the map directory and written
	// to it since the start. Readable from any thread without a lock.
	struct Counters {
		Counter blocks_generated;
		Counter blocks_loaded_from_disk;
		Counter blocks_saved;
	};
	Counters counters;
	// The positions of the blocks read from storage since the last call;
	// the caller holds what guards all generation (the server's
	// environment lock). They come in unchanged, so no client hears of
	// them as changed: the caller tells the clients near them.
	std::vector<v3s16> takeBlocksRead() { return std::exchange(m_blocks_read, {}); }

	/*
		Generation
	*/

	// The sector at p2d: from memory, else from the map directory (the
	// blocks that cannot be read there left unavailable, see loadSectorFull),
	// else newly generated with its surface heightmaps and sector objects;
	// a new sector still takes the block files its directory may hold (when
	// only its metadata was unreadable).
	// Throws InvalidPositionException when it must be generated and there
	// is no master heightmap or p2d lies beyond the map limit (+-1937).
	MapSector *emergeSector(v2s16 p2d) override;

	// The block at p. With only_from_disk it never generates: it returns
	// the block in memory or inserts and returns a dummy block. Otherwise a
	// missing or dummy block is generated, and every sector object whose
	// space has become complete is placed. Adds to changed_blocks the other
	// blocks whose nodes changed and to lighting_invalidated_blocks the
	// blocks whose light must be recomputed: a generated block always, the
	// blocks its objects reached, and, whenever it returns a block that is
	// not a dummy, every block loaded from the map directory since the last
	// such call. Both maps are only added to.
	// Throws InvalidPositionException beyond the map limit and where the
	// stored block cannot be read (nothing is created), and what
	// emergeSector throws.
	MapBlock *emergeBlock(v3s16 p, bool only_from_disk, BlockMap &changed_blocks,
			BlockMap &lighting_invalidated_blocks);

	// The master heights at the four corners of sector p2d (generating the
	// master where needed), truncated: (2X,2Y), (2X+2,2Y), (2X+2,2Y+2),
	// (2X,2Y+2). Requires a master heightmap.
	void getSectorCorners(v2s16 p2d, s16 *corners);

	/*
		Storage
	*/

	// What one save wrote, or what is still to be saved.
	struct SaveCounts {
		bool master_heightmap = false;
		u32 sectors = 0;
		u32 blocks = 0;
		// Records saved with the map (SavedWithMap).
		u32 others = 0;
		bool any() const
		{
			return master_heightmap || sectors != 0 || blocks != 0 || others != 0;
		}
		void add(const SaveCounts &more)
		{
			master_heightmap = master_heightmap || more.master_heightmap;
			sectors += more.sectors;
			blocks += more.blocks;
			others += more.others;
		}
	};

	// Writes, under the sector mutex and as one save group, the sector
	// metadata and blocks: all of them, or with only_changed those that
	// differ from storage; the master heightmap with them when it differs
	// from the stored one (always without only_changed). Records that
	// could not be read are left out. Throws BaseException when the
	// storage fails (MapDatabaseException, for files also
	// FileNotGoodException and "ServerMap failed to create directory"):
	// what was written before stays, nothing is marked saved and
	// everything is still to be saved.
	SaveCounts save(bool only_changed);

	// A save of what changed in slices, one save group each, so that no
	// single group holds the storage (and its caller's locks) for long:
	// the sectors in the map's order from a cursor, then a closing slice
	// with the master heightmap, the records saved with the map and the
	// plugin storage. A block changed after its slice is saved by the next
	// round (its changed flag is set again).
	struct SaveRound {
		// The first sector of the next slice (lower_bound, so sectors
		// added or removed meanwhile are fine); at_start: the map's first.
		bool at_start = true;
		v2s16 next_sector;
		// Only the closing slice is left.
		bool sectors_done = false;
		// The closing slice is stored.
		bool done = false;
		// What the round's slices wrote so far.
		SaveCounts written;
	};
	// A sector slice ends after the sector at which it has written at
	// least `blocks` blocks or spent `ns` nanoseconds.
	struct SaveSliceBound {
		size_t blocks;
		u64 ns;
	};
	// The server's periodic save: a slice holds the server thread (and
	// the environment lock) for about 10 ms, a tenth of a round trip a
	// player notices, plus its group's sync; 500 blocks bound a group
	// where writing is fast (about 40 us a block into SQLite, less
	// without syncs), so the sync a group costs is shared by many blocks.
	static constexpr SaveSliceBound PERIODIC_SAVE_SLICE{500, 10000000};
	// Saves the next slice of round (which must not be done) as one save
	// group, marks saved exactly what it stored and moves round on; the
	// round's last slice logs what the whole round wrote, in the words of
	// save(true). Returns what this slice wrote. Throws as save does:
	// nothing of the failed slice is marked saved and round stays where
	// it was (the caller may drop it; earlier slices stay stored).
	// Where the storage can (the files backend), a sector slice's group
	// is made durable in the background while the caller goes on: its
	// records count as saved at once but its sectors stay loaded until
	// it is durable, and when that failed, the next saveSlice or save
	// marks them unsaved again and throws the failure (the round has
	// moved past them; the next round stores them). The closing slice
	// waits for it first, so a round done is a round stored.
	SaveCounts saveSlice(SaveRound &round, const SaveSliceBound &bound);
	// What save(true) would write now.
	SaveCounts countUnsaved();

	// Loads sector p2d with all its blocks from storage; false when it has
	// no readable metadata (nothing is then inserted; metadata that is
	// there but cannot be read is reported once and never saved over).
	// A block that cannot be read becomes an
	// unavailable dummy (see above); a block of an older version is
	// rewritten at once (or by the next save when that write fails).
	// Throws MapStorageUnavailableException, with nothing inserted, when
	// the storage cannot be reached or cannot list the sector's blocks.
	bool loadSectorFull(v2s16 p2d) EXCLUDES(m_sector_mutex);

	// True while the stored block at p cannot be read: it is kept, and the
	// position is not generated or saved.
	bool isUnreadable(v3s16 p) const { return m_unreadable_blocks.count(p) != 0; }
	MapDatabase &database() { return *m_database; }
	// Every save from now on writes records too (null: nothing more).
	// records must stay until the map is gone or this is unset.
	void setSavedWithMap(SavedWithMap *records) { m_saved_with_map = records; }

	// The storage table of a plugin (pluginstorage.h), saved with the map
	// from the next save on once pluginStorageChanged tells it changed.
	// Null, with the reason in error, when the stored table cannot be read.
	PluginStorage::Table *pluginStorage(const std::string &plugin, std::string &error);
	void pluginStorageChanged(const std::string &plugin);

	// Refuses values of ravines_amount and coal_amount that would leave
	// generation without a divisor: coal_amount times 30
	// must be from 1 to 65535, ravines_amount 0 or of magnitude from 1e-8
	// to 20. Throws BaseException with a message naming the setting.
	static void checkGenerationSettings(const MapParams &mp);

private:
	void openWorld(const HMParams &hmp, const MapParams &mp);
	void startNewMap(const HMParams &hmp, const MapParams &mp);
	// Replaces the master heightmap with the stored one. Throws
	// FileNotGoodException "Cannot open master heightmap" when there is
	// none and what UnlimitedHeightmap::deSerialize throws.
	void loadMasterHeightmap();
	// Reads the metadata of sector p2d and inserts the new sector into the
	// map. Null when there is none; throws what
	// ServerMapSector::deSerialize throws.
	MapSector *loadSectorMeta(v2s16 p2d) REQUIRES(m_sector_mutex);
	// Writes the master heightmap when its bytes differ from the stored
	// ones (or always); true when it did. The caller marks it stored once
	// the save group is.
	bool saveMasterHeightmapIfChanged(bool always, std::string &bytes);
	// What one save group wrote, to be marked saved once it is stored.
	struct SaveGroup {
		std::vector<ServerMapSector *> sectors;
		std::vector<MapBlock *> blocks;
		std::vector<std::string> plugin_tables;
		// The master heightmap's bytes, when counts.master_heightmap.
		std::string master;
		bool records = false;
		SaveCounts counts;
	};
	// The parts of a save group: the master heightmap (when it changed, or
	// always); sector p2d's metadata and blocks (what changed, or all);
	// the records saved with the map and the plugin storage.
	void writeMasterHeightmap(bool always, SaveGroup &group);
	void writeSector(v2s16 p2d, MapSector *sector, bool only_changed, SaveGroup &group)
			REQUIRES(m_sector_mutex);
	void writeRecordsAndPluginStorage(bool only_changed, SaveGroup &group);
	// The group is stored (or is being stored in the background): marks
	// saved what it wrote.
	void markSaved(SaveGroup &group);
	// A sector slice whose group storage still makes durable in the
	// background (mapstorage.cpp), and the wait for it: when it failed, what
	// it wrote is marked unsaved again and the failure thrown.
	struct SliceInFlight;
	std::unique_ptr<SliceInFlight> m_slice_in_flight;
	void keepInFlight(const SaveGroup &group, const std::shared_future<void> &durable);
	void finishSliceInFlight() EXCLUDES(m_sector_mutex);
	void endSliceInFlight() REQUIRES(m_sector_mutex);
	// "ServerMap: Written: ..." when anything was written (or always).
	void logWritten(const SaveCounts &written, bool always);
	// Writes one block record (dummy blocks are skipped); the caller
	// clears the changed flag once the record is stored.
	void saveBlock(MapBlock *block);
	// Decodes a stored block into sector; a record that cannot be decoded
	// (or read) leaves a dummy and is noted unreadable.
	void loadBlock(const StoredBlock &stored, MapSector *sector);
	// Rewrites a block loaded from an older version in the current one;
	// when that fails the block stays changed for the next save.
	void rewriteInCurrentVersion(MapBlock *block);
	// Loads every stored block of sector. Throws
	// MapStorageUnavailableException when the storage cannot hand them over
	// (the caller then forgets the sector).
	void loadSectorBlocks(MapSector *sector) REQUIRES(m_sector_mutex);
	// Loads the blocks a newly generated sector finds in storage (taking
	// the sector mutex); a sector that found some drops its new sector
	// objects.
	void loadStoredBlocksOfNewSector(ServerMapSector *sector);
	// Takes a sector that could not be loaded whole out of the map again,
	// so that nothing generated replaces what storage holds.
	void forgetSector(v2s16 p2d) REQUIRES(m_sector_mutex);
	// Changed metadata (unless unreadable, so never saved) or a changed
	// block that is not a dummy.
	bool holdsUnsaved(MapSector *sector) override REQUIRES(m_sector_mutex);
	// Records that the stored block at p (or the metadata of sector p2d)
	// cannot be read, logging it the first time; and that it can again.
	void noteUnreadableBlock(v3s16 p, const std::string &why);
	void noteUnreadableSectorMeta(v2s16 p2d, const std::string &why);
	// The final save's last word: why it failed and what stays unsaved.
	void logUnsaved(const std::string &why);
	// Blocks read from the map directory are lit anew in the world they
	// join: their positions wait in m_loaded_blocks_to_light (guarded, like
	// all generation, by the server's environment lock) until the next
	// emergeBlock that returns a block hands them on in its
	// lighting_invalidated_blocks.
	void noteLoadedBlocks(MapSector *sector);
	void handOnLoadedBlocks(BlockMap &lighting_invalidated_blocks);
	void log(const std::string &line);

	std::unique_ptr<MapDatabase> m_database;
	PluginStorage m_plugin_storage;
	std::unique_ptr<UnlimitedHeightmap> m_heightmap;
	std::vector<v3s16> m_loaded_blocks_to_light;
	std::vector<v3s16> m_blocks_read;
	// The master heightmap's bytes as storage holds them ("" before the
	// first save of a new map).
	std::string m_stored_master;
	// Stored records that cannot be read (see the class comment); like all
	// generation, guarded by the server's environment lock.
	std::set<v3s16> m_unreadable_blocks;
	std::set<v2s16> m_unreadable_sector_meta;
	MapParams m_params;
	std::string m_savedir;
	SavedWithMap *m_saved_with_map = nullptr;
};
