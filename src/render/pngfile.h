// A picture written as an 8-bit RGBA PNG file, row by row, that replaces
// the file at its path only once it is complete: the rows go to a hidden
// temporary file beside it (fs::AtomicFile), which commit() renames into
// place. Destroyed without a commit, it leaves the path as it was.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filesys.h"
#include "maprender.h"

class PngFile : public PictureRows
{
public:
	// A picture of width x height pixels (each at least 1) for path. See
	// good() and error().
	PngFile(const std::string &path, u32 width, u32 height);
	~PngFile() override;
	PngFile(const PngFile &) = delete;
	PngFile &operator=(const PngFile &) = delete;

	// Nothing has failed so far.
	bool good() const { return m_error.empty(); }
	// Why the picture cannot be written; empty while good().
	const std::string &error() const { return m_error; }

	// Takes the next row, from the top down; it must hold width pixels.
	// False (and error() says why) once writing has failed.
	bool writeRow(const std::vector<Rgba> &row) override;

	// Ends the picture, which must have had all its rows, and puts the file
	// in place. False, with the path left as it was, when that fails.
	bool commit();

	// libpng reports its failures here; public for its C callbacks.
	void fail(const std::string &reason);

private:
	struct Png;

	u32 m_width;
	u32 m_height;
	u32 m_rows_written = 0;
	fs::AtomicFile m_file;
	std::unique_ptr<Png> m_png;
	std::string m_error;
};
