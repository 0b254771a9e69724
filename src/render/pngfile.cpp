#include "pngfile.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <ostream>
#include <sstream>

static_assert(sizeof(Rgba) == 4, "a row of Rgba is handed to libpng as RGBA bytes");

struct PngStream::Png {
	png_structp png = nullptr;
	png_infop info = nullptr;

	// Also runs when the constructor gave up early; libpng ignores a null write struct.
	~Png() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

namespace
{

void onError(png_structp png, png_const_charp message)
{
	static_cast<PngStream *>(png_get_error_ptr(png))->fail(message);
	png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onWrite(png_structp png, png_bytep data, png_size_t length)
{
	std::ostream *os = static_cast<std::ostream *>(png_get_io_ptr(png));
	os->write((const char *)data, (std::streamsize)length);
	// png_error does not return: it goes through onError, which jumps back to the setjmp of the
	// current call.
	if (!os->good())
		png_error(png, "a write failed");
}

void onFlush(png_structp png)
{
	static_cast<std::ostream *>(png_get_io_ptr(png))->flush();
}

/*
	libpng reports a failure by a long jump back to the setjmp of the call
	that failed. Each call goes through one of these functions, which own
	nothing that would need destroying when the jump skips them.
*/

bool startPicture(png_structp png, png_infop info, u32 width, u32 height, bool quick)
{
	if (setjmp(png_jmpbuf(png)))
		return false;
	if (quick) {
		png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
		png_set_compression_level(png, 1);
	}
	png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
			PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
	png_write_info(png, info);
	return true;
}

bool writeOneRow(png_structp png, const u8 *row)
{
	if (setjmp(png_jmpbuf(png)))
		return false;
	png_write_row(png, row);
	return true;
}

bool endPicture(png_structp png, png_infop info)
{
	if (setjmp(png_jmpbuf(png)))
		return false;
	png_write_end(png, info);
	return true;
}

} // namespace

PngStream::PngStream(std::ostream &os, u32 width, u32 height, bool quick)
	: m_width(width), m_height(height), m_png(std::make_unique<Png>())
{
	ASSERT(width >= 1 && height >= 1);
	m_png->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, onError, onWarning);
	if (m_png->png != nullptr)
		m_png->info = png_create_info_struct(m_png->png);
	if (m_png->info == nullptr) {
		fail("out of memory");
		return;
	}
	png_set_write_fn(m_png->png, &os, onWrite, onFlush);
	startPicture(m_png->png, m_png->info, width, height, quick);
}

PngStream::~PngStream() = default;

void PngStream::fail(const std::string &reason)
{
	if (m_error.empty())
		m_error = reason;
}

bool PngStream::writeRow(const std::vector<Rgba> &row)
{
	ASSERT(row.size() == m_width);
	if (!good())
		return false;
	if (m_rows_written == m_height) {
		fail("more rows than the picture has");
		return false;
	}
	m_rows_written++;
	return writeOneRow(m_png->png, reinterpret_cast<const u8 *>(row.data()));
}

bool PngStream::finish()
{
	if (good() && m_rows_written != m_height)
		fail("the picture is missing rows");
	return good() && endPicture(m_png->png, m_png->info);
}

PngFile::PngFile(const std::string &path, u32 width, u32 height)
	: m_file(path), m_png(m_file.stream(), width, height)
{
	if (!m_file.good())
		m_error = "cannot create a file in its directory";
}

bool PngFile::commit()
{
	if (!good() || !m_png.finish())
		return false;
	if (!m_file.commit()) {
		m_error = "a write, the close or the rename failed";
		return false;
	}
	return true;
}

std::string encodePng(u32 width, u32 height, const std::vector<Rgba> &pixels)
{
	ASSERT(pixels.size() == (size_t)width * height);
	std::ostringstream os(std::ios::binary);
	PngStream png(os, width, height, true);
	std::vector<Rgba> row(width);
	for (u32 y = 0; y < height; y++) {
		std::copy_n(pixels.begin() + (size_t)y * width, width, row.begin());
		png.writeRow(row);
	}
	// Memory does not fill up as a disk does: a failure here is the
	// program's own.
	const bool finished = png.finish();
	ASSERT(finished);
	return os.str();
}
