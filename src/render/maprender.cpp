/*
 * Draws the map from above, one row of sectors at a time. renderMap groups the stored sectors by
 * Z, then for each sector row fills a Strip: readSector feeds blocks to a SectorColumns, and
 * Strip::take copies the resulting tops. writeStrip turns the strip into pixel rows before the
 * next one is built. Rows go out in strictly descending Z, as PictureRows expects, and a refused
 * row ends the rendering.
 */
#include "maprender.h"

#include <algorithm>
#include <map>
#include <memory>

#include "exceptions.h"
#include "sectorcolumns.h"

namespace
{

s32 sectorOf(s32 node)
{
	// Division in C++ rounds towards zero, which would put nodes -1 and 1 in the same sector. The
	// shift makes it round down: with 16 nodes, -1 gives -16 / 16 = -1, -16 gives -31 / 16 = -1,
	// and -17 gives -32 / 16 = -2.
	return node >= 0 ? node / MAP_BLOCKSIZE : (node - MAP_BLOCKSIZE + 1) / MAP_BLOCKSIZE;
}

bool blockInRange(s16 block_y, s16 ymin, s16 ymax)
{
	// Widened first, since a block Y near the s16 limits times the block size does not fit in s16.
	s32 bottom = (s32)block_y * MAP_BLOCKSIZE;
	return bottom + MAP_BLOCKSIZE - 1 >= ymin && bottom <= ymax;
}

// The column tops of one sector row over the area, from x0 - 1 (the
// neighbour that shades the first column) to x1.
class Strip
{
public:
	// For x0 = 0 and x1 = 15 the strip starts at -1 and is 17 columns wide. The initializers use
	// one another, so the members must stay declared in this order. Columns no sector fills keep
	// found == false and come out transparent.
	Strip(const NodeArea &area, s32 sector_z)
		: m_x_first(area.x0 - 1), m_width((u32)(area.x1 - m_x_first + 1)),
		  m_z_first(sector_z * MAP_BLOCKSIZE), m_tops(m_width * MAP_BLOCKSIZE)
	{
	}

	void take(v2s16 sector, const SectorColumns &columns)
	{
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
				s32 node_x = sector.X * MAP_BLOCKSIZE + x;
				// Sectors at the edges reach beyond the area, and their outer columns are dropped
				// here. The cast keeps the comparison signed; unsigned, a negative X would fail
				// it.
				if (node_x >= m_x_first && node_x < m_x_first + (s32)m_width)
					m_tops[index(node_x, m_z_first + z)] = columns.column(x, z);
			}
	}

	const ColumnTop &at(s32 x, s32 z) const { return m_tops[index(x, z)]; }

private:
	u32 index(s32 x, s32 z) const { return (u32)(z - m_z_first) * m_width + (u32)(x - m_x_first); }

	s32 m_x_first;
	u32 m_width;
	s32 m_z_first;
	std::vector<ColumnTop> m_tops;
};

Rgba topColour(const ColumnTop &top)
{
	if (isWaterContent(top.content))
		return waterColour(top.content, top.water_depth);
	return contentColour(top.content);
}

Rgba columnColour(const ColumnTop &top, const ColumnTop &left)
{
	if (!top.found)
		return TRANSPARENT_PIXEL;
	Rgba colour = topColour(top);
	// Without a known neighbour there is no height to compare, so the colour stays unshaded. For
	// water the shading comes on top of the depth darkening.
	if (left.found)
		colour = shadeForRise(colour, (s32)top.y - left.y);
	return colour;
}

// The X of the stored sectors in reach of the area, by sector Z.
std::map<s32, std::vector<s16>> sectorsByRow(const MapDirectory &map, const NodeArea &area)
{
	std::map<s32, std::vector<s16>> rows;
	for (const v2s16 &sector : map.listSectors()) {
		// The lower X bound starts at x0 - 1, so an area beginning on a sector border also reads
		// the sector to its left, needed only for shading. The Y of a sector position holds its Z.
		if (sector.X < sectorOf(area.x0 - 1) || sector.X > sectorOf(area.x1) ||
				sector.Y < sectorOf(area.z0) || sector.Y > sectorOf(area.z1))
			continue;
		rows[sector.Y].push_back(sector.X);
	}
	return rows;
}

// Reads the blocks of a sector from the top down until every column is
// known; unreadable blocks are reported and passed over.
void readSector(const MapDirectory &map, v2s16 sector, const RenderRequest &request,
		SectorColumns &columns, RenderObserver &observer, RenderResult &result)
{
	std::vector<s16> ys = map.listBlocks(sector);
	// The reverse walk relies on listBlocks giving ascending Y, because SectorColumns must see the
	// highest block first.
	for (auto y = ys.rbegin(); y != ys.rend() && !columns.allSettled(); ++y) {
		if (!blockInRange(*y, request.ymin, request.ymax))
			continue;
		v3s16 p(sector.X, *y, sector.Y);
		std::unique_ptr<MapBlock> block;
		try {
			block = map.readBlock(p);
		} catch (BaseException &e) {
			observer.unreadableBlock(p, e.what());
			// The block never reaches addBlock, so the next one read counts as lying below a gap
			// and water above it ends there.
			continue;
		}
		columns.addBlock(*block);
		result.blocks_read++;
	}
}

// Hands out the rows of the strip's node rows that lie in the area, from
// the largest Z down, each repeated scale times.
bool writeStrip(const Strip &strip, s32 sector_z, const RenderRequest &request,
		PictureRows &rows)
{
	const NodeArea &area = request.area;
	// Cuts the sector row to the area: with z0 = 5 and z1 = 100, sector row 0 yields node rows 15
	// down to 5.
	s32 z_top = std::min(area.z1, sector_z * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1);
	s32 z_bottom = std::max(area.z0, sector_z * MAP_BLOCKSIZE);
	std::vector<Rgba> row((size_t)request.pictureWidth());
	for (s32 z = z_top; z >= z_bottom; z--) {
		size_t pixel = 0;
		for (s32 x = area.x0; x <= area.x1; x++) {
			Rgba colour = columnColour(strip.at(x, z), strip.at(x - 1, z));
			std::fill_n(row.begin() + pixel, request.scale, colour);
			pixel += request.scale;
		}
		for (u32 repeat = 0; repeat < request.scale; repeat++)
			if (!rows.writeRow(row))
				return false;
	}
	return true;
}

} // namespace

bool storedArea(const MapDirectory &map, NodeArea &area)
{
	std::vector<v2s16> sectors = map.listSectors();
	if (sectors.empty())
		return false;
	s32 x_min = sectors[0].X, x_max = x_min, z_min = sectors[0].Y, z_max = z_min;
	for (const v2s16 &sector : sectors) {
		x_min = std::min<s32>(x_min, sector.X);
		x_max = std::max<s32>(x_max, sector.X);
		z_min = std::min<s32>(z_min, sector.Y);
		z_max = std::max<s32>(z_max, sector.Y);
	}
	// Sectors -1 to 1 become nodes -16 to 31: the low corner is the first node of its sector, the
	// high corner the last.
	area.x0 = x_min * MAP_BLOCKSIZE;
	area.z0 = z_min * MAP_BLOCKSIZE;
	area.x1 = x_max * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1;
	area.z1 = z_max * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1;
	return true;
}

RenderResult renderMap(const MapDirectory &map, const RenderRequest &request,
		PictureRows &rows, RenderObserver &observer)
{
	const NodeArea &area = request.area;
	ASSERT(area.width() > 0 && area.depth() > 0);
	ASSERT(request.scale >= 1 && request.scale <= 16);

	RenderResult result;
	std::map<s32, std::vector<s16>> sector_rows = sectorsByRow(map, area);
	u32 sectors_total = 0;
	for (const auto &row : sector_rows)
		sectors_total += (u32)row.second.size();
	u32 sectors_done = 0;
	observer.progress(sectors_done, sectors_total);

	// Sector rows without stored sectors are walked too. Skipping them would leave the picture
	// short of rows and shift everything below.
	for (s32 sector_z = sectorOf(area.z1); sector_z >= sectorOf(area.z0); sector_z--) {
		Strip strip(area, sector_z);
		auto row = sector_rows.find(sector_z);
		if (row != sector_rows.end()) {
			for (s16 sector_x : row->second) {
				v2s16 sector(sector_x, (s16)sector_z);
				SectorColumns columns(request.ymin, request.ymax);
				readSector(map, sector, request, columns, observer, result);
				strip.take(sector, columns);
				observer.progress(++sectors_done, sectors_total);
			}
		}
		if (!writeStrip(strip, sector_z, request, rows))
			return result;
	}
	result.complete = true;
	return result;
}
