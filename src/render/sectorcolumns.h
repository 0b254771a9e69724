// The top view of one sector: for each of its 16 x 16 node columns, the
// topmost stored node that is not air within a height range, and for water
// how deep it is. Blocks are fed from the top down, so that the blocks
// under a column whose top is known need not be read at all.
#pragma once

#include "mapblock.h"
#include "mapnode.h"
#include "utility.h"

// Water of either kind: what is seen through down to the ground.
inline bool isWaterContent(u8 content)
{
	return content == CONTENT_WATER || content == CONTENT_OCEAN;
}

// What the picture needs of one node column.
struct ColumnTop {
	// Some stored node of the column in range is not air.
	bool found = false;
	// Nothing further down can change this column any more.
	bool settled = false;
	// The content and node Y of the topmost such node.
	u8 content = CONTENT_AIR;
	s16 y = 0;
	// For water: the water nodes from the surface down to the first node
	// that is not water (or to the last stored node in range).
	u16 water_depth = 0;
};

class SectorColumns
{
public:
	// Only nodes with ymin <= Y <= ymax count.
	SectorColumns(s16 ymin, s16 ymax);

	// Takes in the next block of the sector (not a dummy). Blocks come in
	// descending Y; one that is not right below the previous one (the
	// blocks between are not stored, or could not be read) ends the water
	// above the gap.
	void addBlock(const MapBlock &block);

	// Every column is settled: lower blocks would change nothing.
	bool allSettled() const { return m_unsettled == 0; }

	// The column at sector-relative x, z (0..15).
	const ColumnTop &column(s16 x, s16 z) const { return m_columns[z][x]; }

private:
	void scanColumn(const MapBlock &block, s16 x, s16 z, s16 y_top, s16 y_bottom);
	void settle(ColumnTop &column);
	void endWater();

	s16 m_ymin;
	s16 m_ymax;
	ColumnTop m_columns[MAP_BLOCKSIZE][MAP_BLOCKSIZE];
	u32 m_unsettled = MAP_BLOCKSIZE * MAP_BLOCKSIZE;
	bool m_have_previous = false;
	s16 m_previous_y = 0;
};
