// A sector: one vertical column of the world, all blocks that share a block
// X and Z, indexed by their block Y. The map keeps its sectors by their 2D
// position; a sector owns its blocks, answers node access inside the column
// and remembers when it was last used so that the map can unload it.
//
// Threads: the block table and its one-entry cache are guarded by the
// sector's own mutex, held only for the lookup itself. Node contents, the
// heightmaps and the sector objects have no lock: they are used under the
// server's environment lock.
#pragma once

#include <iosfwd>
#include <list>
#include <map>
#include <memory>

#include "heightmap.h"
#include "mapblock.h"
#include "mapsectormap.h"
#include "utility.h"

class MapSector;

// Seconds since a sector was last used, read off its map's clock of
// passing time: ageing every sector is one addition to the clock, however
// many sectors are loaded. Reads and writes as the seconds themselves. A
// sector of no map (a parent that is not a map) keeps the seconds it is
// given.
class UsageTimer
{
public:
	explicit UsageTimer(const f64 *clock) : m_clock(clock), m_used_at(now()) {}
	operator f32() const { return (f32)(now() - m_used_at); }
	UsageTimer &operator=(f32 seconds)
	{
		m_used_at = now() - seconds;
		return *this;
	}

private:
	f64 now() const { return m_clock != nullptr ? *m_clock : 0.0; }

	const f64 *m_clock;
	f64 m_used_at;
};

class MapSector : public NodeContainer, public Heightmappish
{
public:
	// An empty sector at pos whose blocks get parent as their parent.
	MapSector(NodeContainer *parent, v2s16 pos);
	virtual ~MapSector();
	MapSector(const MapSector &) = delete;
	MapSector &operator=(const MapSector &) = delete;

	// The kind of sector: 0 for a ServerMapSector.
	virtual u32 getId() const = 0;

	v2s16 getPos() const { return m_pos; }

	// The block at block Y y. Throws InvalidPositionException when there
	// is none.
	MapBlock *getBlockNoCreate(s16 y) EXCLUDES(m_mutex);
	// As above, but null instead of the exception.
	MapBlock *getBlockNoCreateNoEx(s16 y) EXCLUDES(m_mutex);

	// A new, empty (not dummy) block at y, not inserted: the caller owns
	// it until insertBlock. Throws AlreadyExistsException "Block already
	// exists" when the sector has a block at y.
	std::unique_ptr<MapBlock> createBlankBlockNoInsert(s16 y) EXCLUDES(m_mutex);

	// As createBlankBlockNoInsert, and inserted.
	MapBlock *createBlankBlock(s16 y) EXCLUDES(m_mutex);

	// Takes over block, which must lie in this sector's column. Throws
	// AlreadyExistsException "Block already exists" (and drops block) when
	// its Y is taken.
	void insertBlock(std::unique_ptr<MapBlock> block);

	// Takes block out of the sector without deleting it and hands it to
	// the caller; null when block is not one of this sector's blocks.
	std::unique_ptr<MapBlock> removeBlock(MapBlock *block);

	// Deletes every block.
	void deleteBlocks();

	// Appends every block in ascending Y.
	void getBlocks(std::list<MapBlock *> &dest);
	// Writes the block at each Y of y_min..y_max to out[y - y_min], null
	// where there is none, under one taking of the sector's mutex.
	void getBlocksInRange(s32 y_min, s32 y_max, MapBlock **out);
	// How many of the blocks are not dummies.
	u32 loadedBlockCount() EXCLUDES(m_mutex);

	// True when every block that the node box p_min..p_max (sector-relative,
	// X and Z in 0..15) touches exists and is not a dummy; those blocks are
	// then added to blocks by Y, when given. On false nothing is added.
	bool isValidArea(v3s16 p_min, v3s16 p_max, std::map<s16, MapBlock *> *blocks = nullptr);

	// Adds every existing block that the node box p_min..p_max touches,
	// under its block position.
	void getBlocksInArea(v3s16 p_min, v3s16 p_max, std::map<v3s16, MapBlock *> &blocks);

	// Node access in sector-relative node coordinates: X and Z in 0..15,
	// any Y. getNode and setNode throw InvalidPositionException ("MapSector
	// only allows Y" outside the column, the default message for a missing
	// block).
	bool isValidPosition(v3s16 p) override;
	MapNode getNode(v3s16 p) override;
	void setNode(v3s16 p, const MapNode &n) override;
	u16 nodeContainerId() const override { return NODECONTAINER_ID_MAPSECTOR; }

	// A plain sector has no heights.
	f32 getGroundHeight(v2s16 p, bool generate) override;
	void setGroundHeight(v2s16 p, f32 y, bool generate) override;

	// The metadata changed since it was last saved; set at creation.
	bool differs_from_disk = true;
	// Seconds since the map last looked the sector up.
	UsageTimer usage_timer;

protected:
	// The block at y, or null, through the one-entry cache.
	MapBlock *getBlockBuffered(s16 y) REQUIRES(m_mutex);

	Mutex m_mutex;
	std::map<s16, std::unique_ptr<MapBlock>> m_blocks GUARDED_BY(m_mutex);
	NodeContainer *m_parent;
	v2s16 m_pos;
	// The block of the last lookup; a miss is remembered as null.
	MapBlock *m_block_cache GUARDED_BY(m_mutex) = nullptr;
	s16 m_block_cache_y GUARDED_BY(m_mutex) = 0;
};

// Positions and kinds of the sector objects that block generation places.
typedef std::map<v3s16, u8> SectorObjects;

// The server's sector: also carries the surface heightmaps over the column
// and the sector objects, and reads and writes them as the sector metadata.
// Generation and storage use it under the server's environment lock.
class ServerMapSector final : public MapSector
{
public:
	// hm_split is 0, 1 or 2: the column is covered by hm_split x hm_split
	// heightmaps of edge 16 / hm_split.
	ServerMapSector(NodeContainer *parent, v2s16 pos, u16 hm_split);
	~ServerMapSector() override;

	u32 getId() const override { return 0; }

	u16 getHeightmapSplit() const { return m_hm_split; }

	// Stores hm at heightmap position hm_p (each axis in 0..split-1; the
	// slot must be empty: program errors otherwise) and marks the metadata
	// changed.
	void setHeightmap(v2s16 hm_p, std::unique_ptr<FixedHeightmap> hm);
	// The heightmap at hm_p, or null.
	FixedHeightmap *getHeightmap(v2s16 hm_p);

	// Heights of the node column p (sector-relative) through the heightmap
	// that covers it; HEIGHT_NOT_FOUND (or nothing set) without one. Never
	// generates.
	f32 getGroundHeight(v2s16 p, bool generate) override;
	void setGroundHeight(v2s16 p, f32 y, bool generate) override;

	// The sector objects, or null before generation or loading made them.
	SectorObjects *getObjects() { return m_objects.get(); }
	void setObjects(std::unique_ptr<SectorObjects> objects) { m_objects = std::move(objects); }

	// Writes the sector metadata in version (2..11). Throws
	// VersionMismatchException "ERROR: MapSector format not supported" and
	// SerializationError when the heightmaps cannot be written in that
	// version. The objects must exist (a program error otherwise).
	void serialize(std::ostream &os, u8 version);

	// Reads sector metadata for the sector at p2d, creates the sector with
	// parent as its parent and the heightmaps owned through owner, and
	// inserts it into sectors, which must not yet hold p2d (a program
	// error otherwise). Throws VersionMismatchException and
	// SerializationError on bad or short data; nothing is inserted then.
	static ServerMapSector *deSerialize(std::istream &is, NodeContainer *parent, v2s16 p2d,
			Heightmap *owner, MapSectorMap &sectors);

private:
	// The heightmap covering column p and p relative to it, or null.
	FixedHeightmap *heightmapAt(v2s16 p, v2s16 &relative);

	std::unique_ptr<FixedHeightmap> m_heightmaps[4];
	u16 m_hm_split;
	std::unique_ptr<SectorObjects> m_objects;
};
