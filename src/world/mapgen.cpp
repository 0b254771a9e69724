// Generation side of the server map: new sectors from the master heightmap
// with their sector objects, and new blocks filled from their sector's
// surface. The order of rand() draws is part of the algorithm: the same
// seed gives the same world.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "debug.h"
#include "exceptions.h"
#include "heightmap.h"
#include "map.h"
#include "mapblock.h"
#include "mapblockobject.h"
#include "mapnode.h"
#include "mapsector.h"
#include "settings.h"

namespace
{

// Kinds of the sector objects that block generation places.
enum SectorObjectKind : u8 {
	SECTOROBJECT_TORCH = 0,
	SECTOROBJECT_TREE = 1,
	SECTOROBJECT_BUSH = 2,
	SECTOROBJECT_RAVINE = 3,
};

// A height truncated toward zero, kept inside the range of s16.
s16 heightToS16(f32 h)
{
	f64 t = std::trunc((f64)h);
	if (t < -32768.0)
		return -32768;
	if (t > 32767.0)
		return 32767;
	return (s16)t;
}

// A count truncated toward zero to u32; negative counts are 0, and the
// largest leaves room for the +1 of the modulus below.
u32 countToU32(f64 c)
{
	if (!(c > 0.0))
		return 0;
	if (c >= (f64)std::numeric_limits<u32>::max())
		return std::numeric_limits<u32>::max() - 1;
	return (u32)c;
}

/*
	Sector objects
*/

s16 objectHeight(ServerMapSector *sector, s16 x, s16 z)
{
	return heightToS16(sector->getGroundHeight(v2s16(x, z), false) + 1);
}

void scatterTrees(ServerMapSector *sector, f32 plants_amount, const f32 corners[4])
{
	f32 avg = (corners[0] + corners[1] + corners[2] + corners[3]) * 0.25f;
	f32 variation = (std::fabs(avg - corners[0]) + std::fabs(avg - corners[1]) +
				std::fabs(avg - corners[2]) + std::fabs(avg - corners[3])) /
			64.0f;
	f32 v2 = variation * variation;
	u32 trees_max = v2 > 0.03 ? countToU32(16.0 * plants_amount / (v2 * 33.333333333333336))
				  : countToU32(16.0 * plants_amount);
	u32 count = (u32)rand() % (trees_max + 1);
	for (u32 i = 0; i < count; i++) {
		s16 x = rand() % 14 + 1;
		s16 z = rand() % 14 + 1;
		s16 y = objectHeight(sector, x, z);
		if (y >= 0)
			(*sector->getObjects())[v3s16(x, y, z)] = SECTOROBJECT_TREE;
	}
}

// Bushes grow in hollows: n measures how much the master's slope grows
// across the sector.
void scatterBushes(ServerMapSector *sector, f32 plants_amount, const v2f slopes[4])
{
	const v2f &s0 = slopes[0], &s1 = slopes[1], &s2 = slopes[2], &s3 = slopes[3];
	f32 n = (s2.X + s1.Y + s2.Y + s3.X - s0.X - s1.X - s3.Y - s0.Y) / 64.0f;
	u32 bushes_max = 0;
	if (n > 0) {
		u32 t = countToU32(48.0 * plants_amount);
		bushes_max = std::min(t, countToU32((f64)(n * (f32)t * 4)));
	}
	u32 count = (u32)rand() % (bushes_max + 1);
	for (u32 i = 0; i < count; i++) {
		s16 x = rand() % 16;
		s16 z = rand() % 16;
		s16 y = objectHeight(sector, x, z);
		if (y >= 0)
			(*sector->getObjects())[v3s16(x, y, z)] = SECTOROBJECT_BUSH;
	}
}

// One sector in 20 / ravines_amount gets a ravine (ServerMap refuses
// amounts that leave no divisor).
void scatterRavine(ServerMapSector *sector, f32 ravines_amount)
{
	if (ravines_amount == 0)
		return;
	s32 r = rand();
	s32 rarity = (s32)(20.0f / ravines_amount);
	if (r % rarity != 0)
		return;
	s16 x = rand() % 3 + 6;
	s16 z = rand() % 3 + 6;
	s16 y = objectHeight(sector, x, z);
	(*sector->getObjects())[v3s16(x, y, z)] = SECTOROBJECT_RAVINE;
}

/*
	Sector heightmaps
*/

// The map's heights as a new sector's heightmaps read and write them while
// they are generated: through the sectors of the 3 x 3 around it, each
// looked up in the map the first time it is needed and then kept, missing
// ones too. Nothing adds or removes a sector meanwhile (the new one joins
// the map after), so this gives what the map gives, usage timers included;
// other positions go to the map.
class SectorNeighbourhood final : public Heightmap
{
public:
	SectorNeighbourhood(Map &map, v2s16 centre) : m_map(map), m_centre(centre) {}

	f32 getGroundHeight(v2s16 p, bool generate) override
	{
		MapSector *sector;
		v2s16 relative;
		if (!sectorOf(p, sector, relative))
			return m_map.getGroundHeight(p, generate);
		return sector != nullptr ? sector->getGroundHeight(relative, false) : HEIGHT_NOT_FOUND;
	}

	void setGroundHeight(v2s16 p, f32 y, bool generate) override
	{
		m_map.setGroundHeight(p, y, generate);
	}

	bool trySetGroundHeight(v2s16 p, f32 y) override
	{
		MapSector *sector;
		v2s16 relative;
		if (!sectorOf(p, sector, relative))
			return m_map.trySetGroundHeight(p, y);
		if (sector == nullptr)
			return false;
		sector->setGroundHeight(relative, y, false);
		return true;
	}

private:
	struct Slot {
		bool looked_up = false;
		MapSector *sector = nullptr;
	};

	// False when node column p lies beyond the 3 x 3. Else sector is its
	// sector as the map's lookup gives it (null when missing), which also
	// resets the sector's usage timer, at the same clock each time: the map
	// is not aged meanwhile; relative is p within it.
	bool sectorOf(v2s16 p, MapSector *&sector, v2s16 &relative)
	{
		const v2s16 sector_pos = getNodeSectorPos(p);
		const v2s16 d = sector_pos - m_centre;
		if (d.X < -1 || d.X > 1 || d.Y < -1 || d.Y > 1)
			return false;
		Slot &slot = m_slots[(d.Y + 1) * 3 + d.X + 1];
		if (!slot.looked_up) {
			slot.sector = m_map.getSectorNoGenerateNoEx(sector_pos);
			slot.looked_up = true;
		} else if (slot.sector != nullptr) {
			slot.sector->usage_timer = 0;
		}
		sector = slot.sector;
		relative = p - sector_pos * MAP_BLOCKSIZE;
		return true;
	}

	Map &m_map;
	v2s16 m_centre;
	Slot m_slots[9];
};

/*
	Block filling
*/

// The ground heights of a sector's columns, each read from its heightmap
// once per block; a position outside the column is asked of the sector.
class ColumnHeights
{
public:
	explicit ColumnHeights(ServerMapSector *sector) : m_sector(sector)
	{
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				m_heights[z][x] = sector->getGroundHeight(v2s16(x, z), false);
	}

	// What the sector's getGroundHeight gives.
	f32 height(v2s16 p) const
	{
		if (isInArea(p, MAP_BLOCKSIZE))
			return m_heights[p.Y][p.X];
		return m_sector->getGroundHeight(p, false);
	}
	// What the sector's getSlope gives.
	v2f slope(v2s16 p) const
	{
		return slopeOf([this](v2s16 q) { return height(q); }, p);
	}

private:
	ServerMapSector *m_sector;
	f32 m_heights[MAP_BLOCKSIZE][MAP_BLOCKSIZE];
};

// Soil over stone: 5 nodes on flat ground, thinning to 2 on steep slopes,
// none above a slope of 1.2.
s32 soilDepth(v2f slope)
{
	f32 s = std::sqrt(slope.X * slope.X + slope.Y * slope.Y);
	if (s < 0.6f)
		return 5;
	if (s > 1.2f)
		return 0;
	return (s32)(((0.6f - s) * 0.8333333f + 1.0f) * 5.0f);
}

MapNode columnNode(s32 y, s32 surface, s32 stone_top, bool in_pocket, u8 water_content)
{
	MapNode n(CONTENT_AIR);
	if (y > surface)
		n.param = LIGHT_SUN;
	if (y > stone_top && y <= surface) {
		n.d = (y < 0 || y < surface) ? CONTENT_MUD : CONTENT_GRASS;
	} else if (y > surface && y < 0) {
		n.d = water_content;
		n.param = y >= -13 ? (u8)(14 + y) : 0;
	} else if (y <= stone_top && !in_pocket) {
		n.d = CONTENT_STONE;
	}
	return n;
}

struct SurfaceRange {
	s32 min_surface = 32767;
	s32 max_surface = -32768;
};

SurfaceRange fillColumns(MapBlock *block, ServerMapSector *sector, const bool pockets[64],
		bool endless_water)
{
	u8 water_content = endless_water ? CONTENT_OCEAN : CONTENT_WATER;
	s32 block_y0 = block->getPos().Y * MAP_BLOCKSIZE;
	// Every node of the block is written, straight into its array.
	MapNode *nodes = block->getNodeArray();
	const ColumnHeights heights(sector);
	SurfaceRange range;
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
			f32 h = heights.height(v2s16(x, z));
			s32 surface = 0;
			if (h < HEIGHT_VALID_MIN)
				dstream << "WARNING: Surface height not found in sector "
					   "for block that is being emerged"
					<< std::endl;
			else
				surface = heightToS16(h);
			// Over the surface and the sea, the column is sky whatever the
			// soil.
			const bool sky = block_y0 > surface && block_y0 >= 0;
			const s32 stone_top =
					sky ? surface : surface - soilDepth(heights.slope(v2s16(x, z)));
			const bool stone = block_y0 + MAP_BLOCKSIZE - 1 <= stone_top;
			// In the sky or in the stone every node of the column is the
			// same but for the pockets.
			const MapNode solid = columnNode(block_y0, surface, stone_top, false, water_content);
			const MapNode hollow = columnNode(block_y0, surface, stone_top, true, water_content);
			for (s16 j = 0; j < MAP_BLOCKSIZE; j++) {
				bool in_pocket = pockets[x / 4 + 4 * (j / 4) + 16 * (z / 4)];
				nodes[MapBlock::nodeIndex(v3s16(x, j, z))] = (sky || stone)
						? (in_pocket ? hollow : solid)
						: columnNode(block_y0 + j, surface, stone_top, in_pocket,
								  water_content);
			}
			range.min_surface = std::min(range.min_surface, surface);
			range.max_surface = std::max(range.max_surface, surface);
		}
	return range;
}

// Turns some of the stone at c and around it into the mineral: a draw for
// every stone node, one in eight becomes mineral. c lies in 1..14, so the
// whole cluster is inside the block.
void growCluster(MapBlock *block, v3s16 c, u8 mineral)
{
	MapNode *nodes = block->getNodeArray();
	auto visit = [&](v3s16 p) {
		MapNode &n = nodes[MapBlock::nodeIndex(p)];
		if (n.d != CONTENT_STONE)
			return;
		if (rand() % 8 == 0)
			n.d = mineral;
	};
	visit(c);
	for (const v3s16 &dir : g_26dirs)
		visit(c + dir);
}

v3s16 drawClusterCentre()
{
	s16 z = rand() % 14 + 1;
	s16 y = rand() % 14 + 1;
	s16 x = rand() % 14 + 1;
	return v3s16(x, y, z);
}

// coal_amount as units of 1/30, kept where the divisions have a divisor.
u16 coalUnits(f32 coal_amount)
{
	f32 units = coal_amount * 30;
	if (!(units >= 1))
		return 1;
	if (units > 65535)
		return 65535;
	return (u16)units;
}

// Mese deeper down, coal in half of the blocks (with the default amount).
void addMinerals(MapBlock *block, s32 min_surface, f32 coal_amount)
{
	s32 mese_attempts = 1 - block->getPos().Y + min_surface / 16;
	for (s32 i = 0; i < mese_attempts; i++) {
		if (rand() % 2 != 0)
			continue;
		growCluster(block, drawClusterCentre(), CONTENT_MESE);
	}

	u16 a = coalUnits(coal_amount);
	u16 rarity = 60 / a;
	s32 r = rand();
	if (rarity != 0 && r % rarity != 0)
		return;
	s32 f = rand() % 16;
	u16 count = (u16)(f * f * a * f / 1000);
	for (u16 i = 0; i < count; i++)
		growCluster(block, drawClusterCentre(), CONTENT_COALSTONE);
}

void addRat(MapBlock *block)
{
	s32 r1 = rand();
	s32 r2 = rand();
	s32 r3 = rand();
	v3f pos((r3 % 14 + 1) * BS, (r2 % 14 + 1) * BS, (r1 % 14 + 1) * BS);
	block->addObject(std::unique_ptr<MapBlockObject>(new RatObject(nullptr, -1, pos)));
}

/*
	Placing sector objects
*/

void placeTree(ServerMapSector *sector, v3s16 p)
{
	for (s16 dy = 0; dy < 4; dy++)
		sector->setNode(p + v3s16(0, dy, 0), MapNode(CONTENT_TREE));
	for (s16 dz = -1; dz <= 1; dz++)
		for (s16 dx = -1; dx <= 1; dx++) {
			sector->setNode(p + v3s16(dx, 4, dz), MapNode(CONTENT_LEAVES));
			if (dx != 0 || dz != 0)
				sector->setNode(p + v3s16(dx, 3, dz), MapNode(CONTENT_LEAVES));
		}
}

// What a ravine does not cut through.
bool ravineKeeps(u8 content)
{
	switch (content) {
	case CONTENT_WATER:
	case CONTENT_TORCH:
	case CONTENT_TREE:
	case CONTENT_LEAVES:
	case CONTENT_OCEAN:
	case CONTENT_CLOUD:
	case CONTENT_COALSTONE:
	case CONTENT_MESE:
		return true;
	default:
		return false;
	}
}

void setRavineNode(ServerMapSector *sector, v3s16 p, u8 content)
{
	if (ravineKeeps(sector->getNode(p).d))
		return;
	sector->setNode(p, MapNode(content));
}

// A trench two nodes wide along X, walled with stone, wandering in Z.
void placeRavine(ServerMapSector *sector, v3s16 p)
{
	s32 top = rand() % 10 - 20;
	s32 shift = 0;
	for (s16 u = p.X - 6; u <= p.X + 6; u++) {
		shift = shift + (rand() % 3) - 1;
		shift = std::max<s32>(-4, std::min<s32>(5, shift));
		s32 start = top + (rand() % 2);
		for (s32 dy = start; dy <= 6; dy++) {
			s16 y = p.Y + dy;
			setRavineNode(sector, v3s16(u, y, p.Z - 2 + shift), CONTENT_STONE);
			setRavineNode(sector, v3s16(u, y, p.Z - 1 + shift), CONTENT_AIR);
			setRavineNode(sector, v3s16(u, y, p.Z + shift), CONTENT_AIR);
			setRavineNode(sector, v3s16(u, y, p.Z + 1 + shift), CONTENT_STONE);
		}
	}
}

// The space an object of a kind needs around its position; false for a
// kind that names no object.
bool objectSpace(u8 kind, v3s16 p, v3s16 &p_min, v3s16 &p_max)
{
	switch (kind) {
	case SECTOROBJECT_TORCH:
	case SECTOROBJECT_BUSH:
		p_min = p_max = p;
		return true;
	case SECTOROBJECT_TREE:
		p_min = p + v3s16(-1, 0, -1);
		p_max = p + v3s16(1, 4, 1);
		return true;
	case SECTOROBJECT_RAVINE:
		p_min = p + v3s16(-6, -20, -6);
		p_max = p + v3s16(6, 6, 6);
		return true;
	default:
		return false;
	}
}

void placeObject(ServerMapSector *sector, u8 kind, v3s16 p)
{
	switch (kind) {
	case SECTOROBJECT_TORCH:
		sector->setNode(p, MapNode(CONTENT_TORCH));
		break;
	case SECTOROBJECT_BUSH:
		sector->setNode(p, MapNode(CONTENT_LEAVES));
		break;
	case SECTOROBJECT_TREE:
		placeTree(sector, p);
		break;
	case SECTOROBJECT_RAVINE:
		placeRavine(sector, p);
		break;
	}
}

// Places every sector object whose whole space is now generated; the
// others wait for a later block. caller is the signature of the generating
// function, for the report of a placement that fails.
void placeSectorObjects(ServerMapSector *sector, BlockMap &changed_blocks,
		BlockMap &lighting_invalidated_blocks, const char *caller)
{
	std::map<s16, MapBlock *> touched_blocks;
	std::vector<v3s16> placed;
	SectorObjects &objects = *sector->getObjects();
	for (const auto &entry : objects) {
		v3s16 p = entry.first;
		u8 kind = entry.second;
		v3s16 p_min, p_max;
		if (!objectSpace(kind, p, p_min, p_max)) {
			dstream << "ServerMap::emergeBlock(): Invalid heightmap object" << std::endl;
			continue;
		}
		if (!sector->isValidArea(p_min, p_max, &touched_blocks))
			continue;
		try {
			placeObject(sector, kind, p);
		} catch (InvalidPositionException &e) {
			dstream << "WARNING: " << caller << ": while inserting object "
				<< (int)kind << " to (" << p.X << "," << p.Y << "," << p.Z << "):"
				<< " InvalidPositionException.what()=" << e.what() << std::endl;
			ASSERT(0);
		}
		placed.push_back(p);
		if (kind == SECTOROBJECT_TREE || kind == SECTOROBJECT_RAVINE)
			sector->getBlocksInArea(p_min, p_max, lighting_invalidated_blocks);
	}
	for (const v3s16 &p : placed)
		objects.erase(p);
	v2s16 sector_pos = sector->getPos();
	for (const auto &entry : touched_blocks)
		changed_blocks[v3s16(sector_pos.X, entry.first, sector_pos.Y)] = entry.second;
}

} // namespace

/*
	ServerMap generation
*/

MapSector *ServerMap::emergeSector(v2s16 p2d)
{
	char dstack_text[DEBUG_STACK_TEXT_SIZE];
	snprintf(dstack_text, sizeof(dstack_text), "%s: p2d=(%d,%d)", __PRETTY_FUNCTION__,
			p2d.X, p2d.Y);
	DSTACK(dstack_text);

	if (MapSector *loaded = getSectorNoGenerateNoEx(p2d))
		return loaded;
	if (loadSectorFull(p2d)) {
		MapSector *loaded = getSectorNoGenerate(p2d);
		noteLoadedBlocks(loaded);
		return loaded;
	}
	if (!m_heightmap)
		throw InvalidPositionException("emergeSector(): no heightmap");
	if (overGenerationLimit(p2d.X) || overGenerationLimit(p2d.Y))
		throw InvalidPositionException("emergeSector(): pos. over limit");

	std::unique_ptr<ServerMapSector> sector(new ServerMapSector(this, p2d, 2));
	SectorNeighbourhood neighbourhood(*this, p2d);
	for (s16 hy = 0; hy < 2; hy++)
		for (s16 hx = 0; hx < 2; hx++) {
			v2s16 m(2 * p2d.X + hx, 2 * p2d.Y + hy);
			f32 corners[4] = {
				m_heightmap->getGroundHeight(m, true),
				m_heightmap->getGroundHeight(m + v2s16(1, 0), true),
				m_heightmap->getGroundHeight(m + v2s16(1, 1), true),
				m_heightmap->getGroundHeight(m + v2s16(0, 1), true),
			};
			FixedHeightmap *hm = new FixedHeightmap(&neighbourhood, m, 8);
			sector->setHeightmap(v2s16(hx, hy), std::unique_ptr<FixedHeightmap>(hm));
			hm->generateContinued(0.5, 0.2, corners);
			hm->setOwner(&m_hwrapper);
		}
	sector->setObjects(std::unique_ptr<SectorObjects>(new SectorObjects()));
	sector->differs_from_disk = true;

	v2s16 m0(2 * p2d.X, 2 * p2d.Y);
	f32 corners[4] = {
		m_heightmap->getGroundHeight(m0, true),
		m_heightmap->getGroundHeight(m0 + v2s16(2, 0), true),
		m_heightmap->getGroundHeight(m0 + v2s16(2, 2), true),
		m_heightmap->getGroundHeight(m0 + v2s16(0, 2), true),
	};
	v2f slopes[4] = {
		m_heightmap->getSlope(p2d),
		m_heightmap->getSlope(p2d + v2s16(0, 1)),
		m_heightmap->getSlope(p2d + v2s16(1, 1)),
		m_heightmap->getSlope(p2d + v2s16(1, 0)),
	};
	scatterTrees(sector.get(), m_params.plants_amount, corners);
	scatterBushes(sector.get(), m_params.plants_amount, slopes);
	scatterRavine(sector.get(), m_params.ravines_amount);

	ServerMapSector *result = sector.get();
	{
		MutexAutoLock lock(m_sector_mutex);
		forgetCachedSector(p2d);
		m_sectors[p2d] = std::move(sector);
	}
	// A sector whose metadata could not be read keeps the blocks it has on
	// disk; only the blocks it lacks are generated from the new surface.
	loadStoredBlocksOfNewSector(result);
	noteLoadedBlocks(result);
	return result;
}

void ServerMap::noteLoadedBlocks(MapSector *sector)
{
	std::list<MapBlock *> blocks;
	sector->getBlocks(blocks);
	for (MapBlock *block : blocks)
		m_loaded_blocks_to_light.push_back(block->getPos());
}

void ServerMap::handOnLoadedBlocks(BlockMap &lighting_invalidated_blocks)
{
	for (v3s16 blockpos : m_loaded_blocks_to_light) {
		MapBlock *block = getBlockNoCreateNoEx(blockpos);
		if (block != nullptr && !block->isDummy())
			lighting_invalidated_blocks[blockpos] = block;
	}
	m_loaded_blocks_to_light.clear();
}

MapBlock *ServerMap::emergeBlock(v3s16 p, bool only_from_disk, BlockMap &changed_blocks,
		BlockMap &lighting_invalidated_blocks)
{
	char dstack_text[DEBUG_STACK_TEXT_SIZE];
	snprintf(dstack_text, sizeof(dstack_text), "%s: p=(%d,%d,%d), only_from_disk=%d",
			__PRETTY_FUNCTION__, p.X, p.Y, p.Z, only_from_disk ? 1 : 0);
	DSTACK(dstack_text);

	MapSector *sector = emergeSector(v2s16(p.X, p.Z));
	ASSERT(sector->getId() == 0);
	ServerMapSector *server_sector = static_cast<ServerMapSector *>(sector);

	MapBlock *existing = sector->getBlockNoCreateNoEx(p.Y);
	if (existing != nullptr && !existing->isDummy()) {
		handOnLoadedBlocks(lighting_invalidated_blocks);
		return existing;
	}
	if (only_from_disk) {
		if (existing == nullptr) {
			existing = new MapBlock(this, p, true);
			sector->insertBlock(std::unique_ptr<MapBlock>(existing));
		}
		return existing;
	}
	if (overGenerationLimit(p))
		throw InvalidPositionException("emergeBlock(): pos. over limit");
	if (isUnreadable(p))
		throw InvalidPositionException("emergeBlock(): the stored block cannot be read");

	std::unique_ptr<MapBlock> block;
	if (existing != nullptr) {
		block = sector->removeBlock(existing);
		block->unDummify();
	} else {
		block = sector->createBlankBlockNoInsert(p.Y);
	}

	bool pockets[64];
	for (bool &pocket : pockets)
		pocket = rand() % 5 == 0;
	SurfaceRange range = fillColumns(block.get(), server_sector, pockets, m_params.endless_water);

	block->setChangedFlag();
	bool is_underground = (p.Y + 1) * MAP_BLOCKSIZE <= range.min_surface;
	block->setIsUnderground(is_underground);
	// Every new block is lit by the engine: the light generation leaves is
	// only a guess (a pocket at the surface, a roof of leaves above, light
	// from the neighbours are not in it).
	lighting_invalidated_blocks[p] = block.get();
	if (p.Y * MAP_BLOCKSIZE < range.max_surface)
		addMinerals(block.get(), range.min_surface, m_params.coal_amount);
	if (is_underground)
		addRat(block.get());

	MapBlock *result = block.get();
	sector->insertBlock(std::move(block));
	counters.blocks_generated.add();
	server_sector->differs_from_disk = true;

	placeSectorObjects(server_sector, changed_blocks, lighting_invalidated_blocks,
			__PRETTY_FUNCTION__);
	handOnLoadedBlocks(lighting_invalidated_blocks);
	return result;
}

void ServerMap::getSectorCorners(v2s16 p2d, s16 *corners)
{
	ASSERT(m_heightmap != nullptr);
	v2s16 m(2 * p2d.X, 2 * p2d.Y);
	const v2s16 offsets[4] = {v2s16(0, 0), v2s16(2, 0), v2s16(2, 2), v2s16(0, 2)};
	for (int i = 0; i < 4; i++)
		corners[i] = heightToS16(m_heightmap->getGroundHeight(m + offsets[i], true));
}

HMParams hmParamsFromSettings(const Settings &settings)
{
	HMParams params;
	params.blocksize = settings.getU16("heightmap_blocksize");
	params.randmax = settings.get("height_randmax");
	params.randfactor = settings.get("height_randfactor");
	params.base = settings.get("height_base");
	return params;
}

MapParams mapParamsFromSettings(const Settings &settings)
{
	MapParams params;
	params.plants_amount = settings.getFloat("plants_amount");
	params.ravines_amount = settings.getFloat("ravines_amount");
	params.coal_amount = settings.getFloat("coal_amount");
	params.endless_water = settings.getBool("endless_water");
	return params;
}
