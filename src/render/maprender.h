// The top view of a world: one pixel per node column (or a square of
// scale x scale pixels, or one pixel for a square of step x step columns),
// X growing to the right and Z upwards, coloured
// by the topmost stored node that is not air (palette.h), water darker the
// deeper it is, and a column lighter when it stands higher than its
// neighbour at X - 1 (the column the pixel to its left shows) and darker
// when lower. Columns with nothing stored are transparent.
//
// The picture is made one sector row (16 node rows) at a time, from the
// top (largest Z) down, and handed out row by row, so that memory stays at
// one row of sectors whatever the size of the picture. Only the blocks a
// column needs are read: a sector's blocks are read from the top down
// until every column's top is known.
#pragma once

#include <string>
#include <vector>

#include "blocksource.h"
#include "palette.h"
#include "utility.h"

// The largest width and height of a picture, in pixels.
constexpr u32 MAX_PICTURE_EDGE = 16384;

// A box of node columns, both corners included.
struct NodeArea {
	s32 x0 = 0, z0 = 0, x1 = 0, z1 = 0;

	s64 width() const { return (s64)x1 - x0 + 1; }
	s64 depth() const { return (s64)z1 - z0 + 1; }
};

struct RenderRequest {
	NodeArea area;
	// Pixels per node column along each axis, 1 to 16.
	u32 scale = 1;
	// Node columns per pixel along each axis: 1, or with scale 1 a power
	// of two up to 64 that divides the area's width and depth. A pixel
	// shows the column at its square's corner of smallest X and largest Z
	// (the top left on the picture); the others are not read.
	u32 step = 1;
	// Only nodes with ymin <= Y <= ymax are looked at.
	s16 ymin = -32768;
	s16 ymax = 32767;

	u64 pictureWidth() const { return (u64)area.width() * scale / step; }
	u64 pictureHeight() const { return (u64)area.depth() * scale / step; }
};

// Where the rows of the picture go, from the top row down.
class PictureRows
{
public:
	virtual ~PictureRows() = default;
	// Takes one row of width pixels. False stops the rendering (the rows
	// cannot be kept, e.g. the disk is full).
	virtual bool writeRow(const std::vector<Rgba> &row) = 0;
};

// What the rendering reports while it goes.
class RenderObserver
{
public:
	virtual ~RenderObserver() = default;
	// sectors_done of sectors_total stored sectors have been read.
	virtual void progress(u32 sectors_done, u32 sectors_total) = 0;
	// The block at p could not be read; it is drawn as missing.
	virtual void unreadableBlock(v3s16 p, const std::string &reason) = 0;
};

struct RenderResult {
	// Every row reached the picture.
	bool complete = false;
	// Blocks read and drawn from.
	u64 blocks_read = 0;
};

// The node columns of every stored sector; false when none is stored.
bool storedArea(BlockSource &source, NodeArea &area);

// Renders the request (whose area must be non-empty, and whose scale and
// step must be as their comments say) into rows. Reads nothing but what the
// source lists and the blocks the columns need.
RenderResult renderMap(BlockSource &source, const RenderRequest &request, PictureRows &rows,
		RenderObserver &observer);
