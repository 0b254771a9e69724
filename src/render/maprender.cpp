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

// The sampled node coordinates along one axis: first, first + step, ...
// (count of them), and the sectors that hold any.
struct Samples {
	s32 first;
	u32 step;
	u32 count;

	s32 at(u32 i) const { return first + (s32)(i * step); }
	s32 last() const { return at(count - 1); }
	// The first sample at or after node, or count when there is none.
	u32 firstFrom(s32 node) const
	{
		if (node <= first)
			return 0;
		u32 i = (u32)((node - first + (s32)step - 1) / (s32)step);
		return std::min(i, count);
	}
	// Some sample lies in the sector.
	bool inSector(s32 sector) const
	{
		u32 i = firstFrom(sector * MAP_BLOCKSIZE);
		return i < count && at(i) < (sector + 1) * MAP_BLOCKSIZE;
	}
};

// The column tops of one sector row at the sampled columns: the picture's
// columns and, first, the one left of the first (its shading neighbour);
// and the sampled node rows that lie in the sector row, from the top.
class Strip
{
public:
	Strip(const Samples &xs, std::vector<s32> zs)
		: m_xs(xs), m_zs(std::move(zs)), m_tops((size_t)m_xs.count * m_zs.size())
	{
	}

	const std::vector<s32> &rows() const { return m_zs; }

	void take(v2s16 sector, const SectorColumns &columns)
	{
		const s32 x_base = sector.X * MAP_BLOCKSIZE;
		for (u32 i = m_xs.firstFrom(x_base); i < m_xs.count && m_xs.at(i) < x_base + MAP_BLOCKSIZE;
				i++)
			for (size_t row = 0; row < m_zs.size(); row++)
				m_tops[index(i, row)] = columns.column((s16)(m_xs.at(i) - x_base),
						(s16)(m_zs[row] - sector.Y * MAP_BLOCKSIZE));
	}

	const ColumnTop &at(u32 i, size_t row) const { return m_tops[index(i, row)]; }

private:
	size_t index(u32 i, size_t row) const { return row * m_xs.count + i; }

	Samples m_xs;
	std::vector<s32> m_zs;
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

// The X of the listed sectors that hold sampled columns, by sector Z.
std::map<s32, std::vector<s16>> sectorsByRow(BlockSource &source, const Samples &xs,
		const Samples &zs)
{
	std::map<s32, std::vector<s16>> rows;
	for (const v2s16 &sector : source.listSectors())
		if (xs.inSector(sector.X) && zs.inSector(sector.Y))
			rows[sector.Y].push_back(sector.X);
	return rows;
}

// Reads the blocks of a sector from the top down until every column is
// known; unreadable blocks are reported and passed over.
void readSector(BlockSource &source, v2s16 sector, const RenderRequest &request,
		SectorColumns &columns, RenderObserver &observer, RenderResult &result)
{
	std::vector<s16> ys = source.listBlocks(sector);
	for (auto y = ys.rbegin(); y != ys.rend() && !columns.allSettled(); ++y) {
		if (!blockInRange(*y, request.ymin, request.ymax))
			continue;
		v3s16 p(sector.X, *y, sector.Y);
		std::unique_ptr<MapBlock> block;
		try {
			block = source.readBlock(p);
		} catch (BaseException &e) {
			observer.unreadableBlock(p, e.what());
			continue;
		}
		columns.addBlock(*block);
		result.blocks_read++;
	}
}

// Hands out the strip's rows, each repeated scale times.
bool writeStrip(const Strip &strip, const RenderRequest &request, PictureRows &rows)
{
	const u32 width = (u32)request.pictureWidth() / request.scale;
	std::vector<Rgba> row((size_t)request.pictureWidth());
	for (size_t z = 0; z < strip.rows().size(); z++) {
		size_t pixel = 0;
		for (u32 i = 1; i <= width; i++) {
			Rgba colour = columnColour(strip.at(i, z), strip.at(i - 1, z));
			std::fill_n(row.begin() + pixel, request.scale, colour);
			pixel += request.scale;
		}
		for (u32 repeat = 0; repeat < request.scale; repeat++)
			if (!rows.writeRow(row))
				return false;
	}
	return true;
}

// The sampled node rows of the picture that lie in the sector row, from
// the top.
std::vector<s32> rowsInSector(const Samples &zs, s32 sector_z)
{
	// zs runs downwards: sample j is at first - j * step.
	const s32 top = sector_z * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1;
	const s32 step = (s32)zs.step;
	s64 j = top >= zs.first ? 0 : ((s64)zs.first - top + step - 1) / step;
	std::vector<s32> rows;
	for (; j < zs.count && zs.first - j * step >= sector_z * MAP_BLOCKSIZE; j++)
		rows.push_back((s32)(zs.first - j * step));
	return rows;
}

} // namespace

bool storedArea(BlockSource &source, NodeArea &area)
{
	std::vector<v2s16> sectors = source.listSectors();
	if (sectors.empty())
		return false;
	s32 x_min = sectors[0].X, x_max = x_min, z_min = sectors[0].Y, z_max = z_min;
	for (const v2s16 &sector : sectors) {
		x_min = std::min<s32>(x_min, sector.X);
		x_max = std::max<s32>(x_max, sector.X);
		z_min = std::min<s32>(z_min, sector.Y);
		z_max = std::max<s32>(z_max, sector.Y);
	}
	area.x0 = x_min * MAP_BLOCKSIZE;
	area.z0 = z_min * MAP_BLOCKSIZE;
	area.x1 = x_max * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1;
	area.z1 = z_max * MAP_BLOCKSIZE + MAP_BLOCKSIZE - 1;
	return true;
}

RenderResult renderMap(BlockSource &source, const RenderRequest &request, PictureRows &rows,
		RenderObserver &observer)
{
	const NodeArea &area = request.area;
	const u32 step = request.step;
	ASSERT(area.width() > 0 && area.depth() > 0);
	ASSERT(request.scale >= 1 && request.scale <= 16);
	ASSERT(step >= 1 && step <= 64 && (step & (step - 1)) == 0 && (step == 1 || request.scale == 1));
	ASSERT(area.width() % step == 0 && area.depth() % step == 0);

	// The columns from the one left of the picture, and the rows from the
	// top down (stored as a count up from the bottom sample).
	const Samples xs{area.x0 - (s32)step, step, (u32)(area.width() / step) + 1};
	const Samples zs{area.z1, step, (u32)(area.depth() / step)};
	const Samples zs_up{area.z1 - (s32)((zs.count - 1) * step), step, zs.count};

	RenderResult result;
	std::map<s32, std::vector<s16>> sector_rows = sectorsByRow(source, xs, zs_up);
	u32 sectors_total = 0;
	for (const auto &row : sector_rows)
		sectors_total += (u32)row.second.size();
	u32 sectors_done = 0;
	observer.progress(sectors_done, sectors_total);

	for (s32 sector_z = sectorOf(area.z1); sector_z >= sectorOf(zs_up.first); sector_z--) {
		std::vector<s32> strip_rows = rowsInSector(zs, sector_z);
		if (strip_rows.empty())
			continue;
		Strip strip(xs, std::move(strip_rows));
		auto row = sector_rows.find(sector_z);
		if (row != sector_rows.end()) {
			for (s16 sector_x : row->second) {
				v2s16 sector(sector_x, (s16)sector_z);
				SectorColumns columns(request.ymin, request.ymax);
				readSector(source, sector, request, columns, observer, result);
				strip.take(sector, columns);
				observer.progress(++sectors_done, sectors_total);
			}
		}
		if (!writeStrip(strip, request, rows))
			return result;
	}
	result.complete = true;
	return result;
}
