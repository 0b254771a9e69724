// The whole loaded world: the sectors by 2D position, node access by
// absolute node position, and the light engine that keeps both light banks
// right when nodes are placed or removed and when new blocks arrive.
//
// Threads: the sector table and its one-entry cache are guarded by the
// map's sector mutex, each sector's block table by the sector's own mutex.
// Node contents have no lock: every node-changing and lighting operation
// runs under the server's environment lock.
#pragma once

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>

#include "heightmap.h"
#include "light.h"
#include "mapblock.h"
#include "mapnode.h"
#include "mapsector.h"
#include "utility.h"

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
	SharedPtr<DeletionHold> waitCaches();

private:
	std::mutex m_mutex;
	std::condition_variable m_changed;
	s32 m_count = 0;
	s32 m_waiting = 0;
	bool m_held = false;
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

	// Writes what changed (or everything) to storage; a plain map has none
	// and calling it is a program error.
	virtual void save(bool only_changed);

	// Writes the prefix of the map's log lines, "Map: ".
	virtual void PrintInfo(std::ostream &out);

	/*
		Sector and block lookup. Every lookup goes through
		getSectorNoGenerate, which resets the sector's usage timer.
	*/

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

	/*
		Node access by absolute node position
	*/

	// The block of p exists (a dummy block counts).
	bool isValidPosition(v3s16 p) override;
	// Throws InvalidPositionException when the sector or block is missing
	// or the block is a dummy.
	MapNode getNode(v3s16 p) override;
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

	/*
		Light. modified_blocks receives every block whose nodes an operation
		changes; it is added to, never cleared.
	*/

	// Spreads light of bank outwards from from_nodes until it settles.
	void spreadLight(LightBank bank, const std::map<v3s16, bool> &from_nodes,
			std::map<v3s16, MapBlock *> &modified_blocks);
	// Clears the light that came from from_nodes (each with the level it
	// had before it was cleared) and collects in light_sources the nodes
	// from which light must be spread again.
	void unspreadLight(LightBank bank, const std::map<v3s16, u8> &from_nodes,
			std::map<v3s16, bool> &light_sources,
			std::map<v3s16, MapBlock *> &modified_blocks);
	// spreadLight from the single node p.
	void lightNeighbors(LightBank bank, v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks);
	// unspreadLight from the single node p, which had the light lightwas.
	void unLightNeighbors(LightBank bank, v3s16 p, u8 lightwas,
			std::map<v3s16, bool> &light_sources,
			std::map<v3s16, MapBlock *> &modified_blocks);
	// The readable neighbour of p with the most light (the first in the
	// neighbour order among equals). Throws InvalidPositionException when
	// no neighbour can be read.
	v3s16 getBrightestNeighbour(LightBank bank, v3s16 p);
	// Gives sunlight to the column from start downwards, down to the first
	// node that does not let sunlight through; returns the lowest Y lit
	// (start.Y + 1 when none was).
	s16 propagateSunlight(v3s16 start, std::map<v3s16, MapBlock *> &modified_blocks);
	// Recomputes the light of bank in the blocks a_blocks and wherever
	// that changes light, relighting the columns below whose sunlight
	// changed.
	void updateLighting(LightBank bank, const std::map<v3s16, MapBlock *> &a_blocks,
			std::map<v3s16, MapBlock *> &modified_blocks);
	// Both banks, then the blocks' day-night difference flags.
	void updateLighting(const std::map<v3s16, MapBlock *> &a_blocks,
			std::map<v3s16, MapBlock *> &modified_blocks);

	// Places n at p and updates the light around it (grass under a placed
	// node other than a torch becomes mud). Throws
	// InvalidPositionException, changing nothing, when p cannot be read.
	void addNodeAndUpdate(v3s16 p, MapNode n, std::map<v3s16, MapBlock *> &modified_blocks);
	// Replaces the node at p with air and updates the light around it.
	// Throws InvalidPositionException, changing nothing, when p cannot be
	// read.
	void removeNodeAndUpdate(v3s16 p, std::map<v3s16, MapBlock *> &modified_blocks);

	/*
		Housekeeping
	*/

	// Ages every sector by dtime seconds.
	void timerUpdate(f32 dtime);
	// Deletes the sectors (or, with only_blocks, only their blocks) unused
	// for more than timeout seconds, appending the positions of their
	// blocks to deleted_blocks when given; returns how many sectors that
	// was. Nothing is saved here. Waits while block pointer caches live.
	u32 deleteUnusedSectors(f32 timeout, bool only_blocks,
			std::list<v3s16> *deleted_blocks = nullptr);

	CacheLock &getCacheLock() { return m_blockcachelock; }

protected:
	// Deletes the listed sectors, each of which must be loaded, or with
	// only_blocks empties them. The caller holds m_sector_mutex.
	void deleteSectors(const std::list<v2s16> &list, bool only_blocks);

	std::ostream &m_dout;
	MapSectorMap m_sectors;
	std::mutex m_sector_mutex;
	MapSector *m_sector_cache = nullptr;
	v2s16 m_sector_cache_p;
	// A heightmap whose heights are this map's own: the owner of the
	// sectors' heightmaps.
	WrapperHeightmap m_hwrapper;
	CacheLock m_blockcachelock;
};
