// Pictures written as 8-bit RGBA PNG, row by row: to a stream (PngStream),
// to a file that is replaced only once the picture is complete (PngFile),
// or whole into memory (encodePng).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "filesys.h"
#include "maprender.h"

// A picture of width x height pixels written to a stream as its rows come.
class PngStream : public PictureRows
{
public:
	// width and height must each be at least 1. With quick, the rows are
	// not filtered and compressed with the least effort: for pictures that
	// someone waits for (a web map tile), at the cost of a larger file. See
	// good() and error().
	PngStream(std::ostream &os, u32 width, u32 height, bool quick = false);
	~PngStream() override;
	PngStream(const PngStream &) = delete;
	PngStream &operator=(const PngStream &) = delete;

	// Nothing has failed so far.
	bool good() const { return m_error.empty(); }
	// Why the picture cannot be written; empty while good().
	const std::string &error() const { return m_error; }

	// Takes the next row, from the top down; it must hold width pixels.
	// False (and error() says why) once writing has failed.
	bool writeRow(const std::vector<Rgba> &row) override;

	// Ends the picture, which must have had all its rows. False when that
	// fails.
	bool finish();

	// Records the first failure; also for libpng's C callbacks.
	void fail(const std::string &reason);

private:
	struct Png;

	u32 m_width;
	u32 m_height;
	u32 m_rows_written = 0;
	std::unique_ptr<Png> m_png;
	std::string m_error;
};

// A picture for path: the rows go to a hidden temporary file beside it
// (fs::AtomicFile), which commit() renames into place. Destroyed without a
// commit, it leaves the path as it was.
class PngFile : public PictureRows
{
public:
	// A picture of width x height pixels (each at least 1) for path. See
	// good() and error().
	PngFile(const std::string &path, u32 width, u32 height);

	bool good() const { return m_error.empty() && m_png.good(); }
	const std::string &error() const { return m_error.empty() ? m_png.error() : m_error; }

	bool writeRow(const std::vector<Rgba> &row) override { return m_png.writeRow(row); }

	// Ends the picture, which must have had all its rows, and puts the file
	// in place. False, with the path left as it was, when that fails.
	bool commit();

private:
	fs::AtomicFile m_file;
	PngStream m_png;
	std::string m_error;
};

// The PNG file of a picture of width x height pixels, row after row from
// the top, written quick (see PngStream); pixels.size() must be
// width * height.
std::string encodePng(u32 width, u32 height, const std::vector<Rgba> &pixels);
