// The web map's tiles: squares of 256 x 256 pixels in Leaflet's simple
// coordinate system, where X grows to the right and Z grows up the screen.
// At zoom 0 pixel (px, py) of tile (x, y) shows the node column
// X = 256 x + px, Z = -(256 y + py). Each zoom below halves the scale: at
// zoom -k a pixel stands for a square of 2^k x 2^k columns and shows the
// one at its corner of smallest X and largest Z (renderMap's step), so
// pixel (px, py) of tile (x, y) shows X = 2^k (256 x + px),
// Z = -2^k (256 y + py).
#pragma once

#include <string>
#include <vector>

#include "blocksource.h"
#include "maprender.h"
#include "palette.h"

constexpr u32 TILE_PIXELS = 256;
constexpr s32 TILE_ZOOM_MIN = -6;
constexpr s32 TILE_ZOOM_MAX = 0;

struct TileKey {
	s32 zoom = 0;
	s32 x = 0;
	s32 y = 0;

	bool operator<(const TileKey &other) const
	{
		if (zoom != other.zoom)
			return zoom < other.zoom;
		if (x != other.x)
			return x < other.x;
		return y < other.y;
	}
	bool operator==(const TileKey &other) const
	{
		return zoom == other.zoom && x == other.x && y == other.y;
	}
};

// Node columns per pixel along each axis at zoom (TILE_ZOOM_MIN..0).
inline u32 columnsPerPixel(s32 zoom)
{
	return 1u << -zoom;
}

// The node columns the tile covers.
NodeArea tileArea(const TileKey &key);

// Some of the tile's columns lie where the world can have nodes (X and Z
// from -32768 to 32767); other tiles are empty.
bool tileInWorld(const TileKey &key);

// The tiles of zoom that cover the node columns of area (which must lie in
// the world), for finding what a change of those columns touches.
std::vector<TileKey> tilesCovering(s32 zoom, const NodeArea &area);

// "/tiles/{z}/{x}/{y}.png" with whole numbers and zoom in range; false for
// any other path.
bool parseTilePath(const std::string &path, TileKey &key);

// The tile's pixels, row by row from the top; every pixel transparent for
// a tile outside the world. Unreadable blocks go to observer and are drawn
// as missing.
std::vector<Rgba> renderTile(BlockSource &source, const TileKey &key, RenderObserver &observer,
		RenderResult *result = nullptr);
