/*
 * Decodes a PNG into a vector of pixels and sorts colours into rough classes. readPng owns the
 * file and the libpng structures, while readRows does the calls that may fail and gets its pixel
 * memory through a callback. On failure the picture may already have a new size and partly filled
 * pixels.
 */
#include "pngpicture.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace
{

struct FileCloser {
	void operator()(FILE *file) const { fclose(file); }
};

// The read goes through one function that owns nothing needing
// destruction, since libpng leaves it by a long jump on failure.
bool readRows(FILE *file, png_structp png, png_infop info, u32 &width, u32 &height,
		Rgba *(*reserve)(void *, u32, u32), void *target)
{
	// A libpng error jumps back here with a nonzero value.
	if (setjmp(png_jmpbuf(png)))
		return false;
	png_init_io(png, file);
	png_read_info(png, info);
	// Rows are read straight into Rgba memory in a single pass, which fits only four 8-bit
	// channels without interlacing.
	if (png_get_bit_depth(png, info) != 8 ||
			png_get_color_type(png, info) != PNG_COLOR_TYPE_RGBA ||
			png_get_interlace_type(png, info) != PNG_INTERLACE_NONE)
		return false;
	width = png_get_image_width(png, info);
	height = png_get_image_height(png, info);
	Rgba *pixels = reserve(target, width, height);
	// The cast keeps the row offset from overflowing 32 bits.
	for (u32 y = 0; y < height; y++)
		png_read_row(png, reinterpret_cast<png_bytep>(pixels + (size_t)y * width), nullptr);
	png_read_end(png, nullptr);
	return true;
}

Rgba *reservePixels(void *target, u32 width, u32 height)
{
	auto *pixels = static_cast<std::vector<Rgba> *>(target);
	pixels->assign((size_t)width * height, Rgba());
	return pixels->data();
}

} // namespace

bool readPng(const std::string &path, PngPicture &picture, std::string &error)
{
	std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
	if (!file) {
		error = "cannot open " + path;
		return false;
	}
	png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
	png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
	bool ok = info != nullptr && readRows(file.get(), png, info, picture.width, picture.height,
					     reservePixels, &picture.pixels);
	png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
	if (!ok)
		error = path + " is not a readable 8-bit RGBA PNG";
	return ok;
}

namespace
{

// The channel exceeds each of the other two by a quarter at least.
bool dominates(u8 channel, u8 other, u8 another)
{
	// In whole numbers, channel / other >= 5 / 4: 125 against 100 passes (500 >= 500), 124 does
	// not (496). The test for zero keeps black out.
	return (u32)channel * 4 >= (u32)std::max(other, another) * 5 && channel > 0;
}

} // namespace

bool isBlueDominant(const Rgba &c)
{
	return dominates(c.b, c.r, c.g);
}

bool isGreenDominant(const Rgba &c)
{
	return dominates(c.g, c.r, c.b);
}

bool isGrey(const Rgba &c)
{
	u8 high = std::max({c.r, c.g, c.b});
	u8 low = std::min({c.r, c.g, c.b});
	// So (100, 104, 108) is grey and (100, 104, 109) is not.
	return high - low <= 8;
}

u32 brightness(const Rgba &c)
{
	return (u32)c.r + c.g + c.b;
}
