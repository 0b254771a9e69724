// A map directory as the map reader (stonewickmap) sees it: the input is a
// few files, each a path below the directory and its bytes, written into a
// fresh directory; then every sector is listed and every block read.
//
// Input: repeated [path length u8][path][content length u16, big-endian]
// [content]. A path is cut into its parts at "/"; empty parts, "." and ".."
// are left out, and at most three parts are kept, so that every file lands
// below the directory ("sectors/0000fffe/0002", say).
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzzsupport.h"
#include "mapdirectory.h"

namespace
{

namespace stdfs = std::filesystem;

stdfs::path safeRelativePath(const std::string &text)
{
	stdfs::path path;
	int parts = 0;
	size_t start = 0;
	while (start <= text.size() && parts < 3) {
		size_t end = text.find('/', start);
		if (end == std::string::npos)
			end = text.size();
		const std::string part = text.substr(start, end - start);
		if (!part.empty() && part != "." && part != ".." && part.find('\0') == std::string::npos) {
			path /= part;
			parts++;
		}
		start = end + 1;
	}
	return path;
}

void writeFiles(const stdfs::path &dir, const uint8_t *data, size_t size)
{
	size_t at = 0;
	for (int files = 0; files < 16 && at < size; files++) {
		const size_t path_length = std::min<size_t>(data[at], size - at - 1);
		const std::string text(reinterpret_cast<const char *>(data + at + 1), path_length);
		at += 1 + path_length;
		size_t length = 0;
		if (at + 2 <= size)
			length = std::min<size_t>((size_t)data[at] << 8 | data[at + 1], size - at - 2);
		at = std::min(size, at + 2);
		const stdfs::path relative = safeRelativePath(text);
		if (!relative.empty()) {
			std::error_code error;
			stdfs::create_directories((dir / relative).parent_path(), error);
			std::ofstream(dir / relative, std::ios::binary)
					.write(reinterpret_cast<const char *>(data + at), (std::streamsize)length);
		}
		at += length;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	prepareFuzzing();
	static const stdfs::path dir = stdfs::temp_directory_path() /
				     ("stonewick-fuzz-mapdir-" + std::to_string(getpid()));
	std::error_code error;
	stdfs::remove_all(dir, error);
	stdfs::create_directories(dir, error);
	writeFiles(dir, data, size);

	MapDirectory map(dir.string());
	if (!map.exists())
		return 0;
	for (v2s16 sector : map.listSectors()) {
		for (s16 y : map.listBlocks(sector)) {
			try {
				map.readBlock(v3s16(sector.X, y, sector.Y));
			} catch (BaseException &) {
			}
		}
	}
	stdfs::remove_all(dir, error);
	return 0;
}
