// Pictures read back from PNG files with libpng, for tests of what the
// map renderer wrote.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "palette.h"

struct PngPicture {
	u32 width = 0;
	u32 height = 0;
	// Row by row from the top, each row left to right.
	std::vector<Rgba> pixels;

	const Rgba &at(u32 x, u32 y) const { return pixels[(size_t)y * width + x]; }
};

// Lets test failures show a pixel as its four channels.
inline void PrintTo(const Rgba &c, std::ostream *os)
{
	*os << "rgba(" << (int)c.r << "," << (int)c.g << "," << (int)c.b << "," << (int)c.a << ")";
}

// Reads an 8-bit RGBA PNG file. False (with the reason in error) when the
// file cannot be read or is not such a picture.
bool readPng(const std::string &path, PngPicture &picture, std::string &error);

// Colour classes a reader of the map tells at a glance: blue (green)
// exceeds both other channels by a quarter at least.
bool isBlueDominant(const Rgba &c);
bool isGreenDominant(const Rgba &c);
// Red, green and blue within a few steps of each other.
bool isGrey(const Rgba &c);
// The sum of red, green and blue.
u32 brightness(const Rgba &c);
