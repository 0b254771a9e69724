#include "maptile.h"

#include <algorithm>
#include <cstdlib>

namespace
{

constexpr s32 WORLD_MIN = -32768;
constexpr s32 WORLD_MAX = 32767;

// The rows of a tile, kept in memory.
class PixelRows : public PictureRows
{
public:
	explicit PixelRows(std::vector<Rgba> &pixels) : m_pixels(pixels) {}

	bool writeRow(const std::vector<Rgba> &row) override
	{
		m_pixels.insert(m_pixels.end(), row.begin(), row.end());
		return true;
	}

private:
	std::vector<Rgba> &m_pixels;
};

// A whole number from text[pos] up to the character stop; false when there
// is none or it is out of range.
bool readNumber(const std::string &text, size_t &pos, char stop, s32 &value)
{
	const size_t end = text.find(stop, pos);
	if (end == std::string::npos || end == pos || end - pos > 7)
		return false;
	const std::string digits = text.substr(pos, end - pos);
	const size_t first_digit = digits[0] == '-' ? 1 : 0;
	if (first_digit == digits.size() ||
			digits.find_first_not_of("0123456789", first_digit) != std::string::npos)
		return false;
	value = (s32)std::strtol(digits.c_str(), nullptr, 10);
	pos = end + 1;
	return true;
}

s32 floorDiv(s32 a, s32 b)
{
	return a >= 0 ? a / b : -((-a + b - 1) / b);
}

} // namespace

NodeArea tileArea(const TileKey &key)
{
	const s64 span = (s64)TILE_PIXELS * columnsPerPixel(key.zoom);
	NodeArea area;
	area.x0 = (s32)(key.x * span);
	area.x1 = (s32)(key.x * span + span - 1);
	area.z1 = (s32)(-key.y * span);
	area.z0 = (s32)(-key.y * span - span + 1);
	return area;
}

bool tileInWorld(const TileKey &key)
{
	if (key.zoom < TILE_ZOOM_MIN || key.zoom > TILE_ZOOM_MAX)
		return false;
	// Tiles far out would overflow the area's numbers; none of them can
	// reach the world.
	const s32 limit = 65536 / ((s32)TILE_PIXELS * (s32)columnsPerPixel(key.zoom)) + 1;
	if (std::abs(key.x) > limit || std::abs(key.y) > limit)
		return false;
	const NodeArea area = tileArea(key);
	return area.x1 >= WORLD_MIN && area.x0 <= WORLD_MAX && area.z1 >= WORLD_MIN &&
	       area.z0 <= WORLD_MAX;
}

std::vector<TileKey> tilesCovering(s32 zoom, const NodeArea &area)
{
	const s32 span = (s32)TILE_PIXELS * (s32)columnsPerPixel(zoom);
	std::vector<TileKey> tiles;
	// Tile y grows as Z falls: the column at Z lies in tile floor(-Z / span).
	for (s32 y = floorDiv(-area.z1, span); y <= floorDiv(-area.z0, span); y++)
		for (s32 x = floorDiv(area.x0, span); x <= floorDiv(area.x1, span); x++)
			tiles.push_back({zoom, x, y});
	return tiles;
}

bool parseTilePath(const std::string &path, TileKey &key)
{
	const std::string prefix = "/tiles/";
	const std::string suffix = ".png";
	if (path.compare(0, prefix.size(), prefix) != 0 || path.size() < prefix.size() + suffix.size() ||
			path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
		return false;
	const std::string middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()) + "/";
	size_t pos = 0;
	TileKey parsed;
	if (!readNumber(middle, pos, '/', parsed.zoom) || !readNumber(middle, pos, '/', parsed.x) ||
			!readNumber(middle, pos, '/', parsed.y) || pos != middle.size())
		return false;
	if (parsed.zoom < TILE_ZOOM_MIN || parsed.zoom > TILE_ZOOM_MAX)
		return false;
	key = parsed;
	return true;
}

std::vector<Rgba> renderTile(BlockSource &source, const TileKey &key, RenderObserver &observer,
		RenderResult *result)
{
	std::vector<Rgba> pixels;
	if (!tileInWorld(key)) {
		pixels.assign((size_t)TILE_PIXELS * TILE_PIXELS, TRANSPARENT_PIXEL);
		return pixels;
	}
	pixels.reserve((size_t)TILE_PIXELS * TILE_PIXELS);
	RenderRequest request;
	request.area = tileArea(key);
	request.step = columnsPerPixel(key.zoom);
	PixelRows rows(pixels);
	RenderResult rendered = renderMap(source, request, rows, observer);
	if (result)
		*result = rendered;
	return pixels;
}
