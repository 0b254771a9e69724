/*
 * Finds the top of each column by scanning blocks downwards. A column starts as not found, stays
 * open while it passes through water, and is settled at the first solid node. Open columns carry
 * over to the next block, and m_unsettled counts down to tell the caller when to stop.
 */
#include "sectorcolumns.h"

#include <algorithm>

SectorColumns::SectorColumns(s16 ymin, s16 ymax) : m_ymin(ymin), m_ymax(ymax) {}

void SectorColumns::addBlock(const MapBlock &block)
{
	ASSERT(!block.isDummy());
	s16 block_y = block.getPos().Y;
	// Must come before the scan, or water below the gap would be added to the depth above it.
	if (m_have_previous && block_y != m_previous_y - 1)
		endWater();
	m_have_previous = true;
	m_previous_y = block_y;

	s32 base = (s32)block_y * MAP_BLOCKSIZE;
	// Limits in block-relative Y: with ymax = 5, block 0 is scanned from 5 down.
	s16 y_top = (s16)std::min<s32>(MAP_BLOCKSIZE - 1, (s32)m_ymax - base);
	s16 y_bottom = (s16)std::max<s32>(0, (s32)m_ymin - base);
	if (y_top < y_bottom)
		return;
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
			if (!m_columns[z][x].settled)
				scanColumn(block, x, z, y_top, y_bottom);
}

void SectorColumns::scanColumn(const MapBlock &block, s16 x, s16 z, s16 y_top, s16 y_bottom)
{
	ColumnTop &column = m_columns[z][x];
	const MapNode *nodes = block.nodes();
	for (s16 y = y_top; y >= y_bottom; y--) {
		u8 content = nodes[MapBlock::nodeIndex(v3s16(x, y, z))].d;
		if (!column.found) {
			if (content == CONTENT_AIR)
				continue;
			column.found = true;
			column.content = content;
			column.y = (s16)(block.getPos().Y * MAP_BLOCKSIZE + y);
			if (!isWaterContent(content)) {
				settle(column);
				return;
			}
			column.water_depth = 1;
		} else if (isWaterContent(content)) {
			// Stops at the u16 limit instead of wrapping to a shallow depth.
			if (column.water_depth < 0xffff)
				column.water_depth++;
		} else {
			settle(column);
			return;
		}
	}
}

void SectorColumns::settle(ColumnTop &column)
{
	column.settled = true;
	// Callers pass only unsettled columns; settling one twice would make the count wrong.
	m_unsettled--;
}

void SectorColumns::endWater()
{
	for (auto &row : m_columns)
		for (ColumnTop &column : row)
			if (column.found && !column.settled)
				settle(column);
}
