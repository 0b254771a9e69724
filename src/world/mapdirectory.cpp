#include "mapdirectory.h"

#include <algorithm>
#include <sstream>

#include "debug.h"
#include "exceptions.h"
#include "filesys.h"
#include "serialization.h"

MapDirectory::MapDirectory(const std::string &path) : m_path(path), m_files(path, dummyout) {}

bool MapDirectory::exists() const
{
	return fs::IsDirectory(m_path);
}

std::vector<v2s16> MapDirectory::listSectors() const
{
	std::vector<v2s16> sectors = m_files.listSectors();
	std::sort(sectors.begin(), sectors.end(), std::less<v2s16>());
	return sectors;
}

std::vector<s16> MapDirectory::listBlocks(v2s16 sector) const
{
	std::string sector_name = MapDatabaseFiles::getSectorSubDir(sector);
	std::vector<s16> ys;
	for (const fs::DirListNode &entry : fs::GetDirListing(m_files.getSectorDir(sector))) {
		if (entry.dir)
			continue;
		// The name parser doubles as the filter: a name it rejects by throwing is skipped, and the
		// listing goes on.
		try {
			ys.push_back(MapDatabaseFiles::getBlockPos(sector_name, entry.name).Y);
		} catch (InvalidFilenameException &) {
		}
	}
	std::sort(ys.begin(), ys.end());
	return ys;
}

std::unique_ptr<MapBlock> MapDirectory::readBlock(v3s16 p) const
{
	std::string bytes;
	if (!m_files.loadBlock(p, bytes))
		throw FileNotGoodException("Cannot open block file");
	return decodeBlockRecord(p, bytes);
}

std::unique_ptr<MapBlock> decodeBlockRecord(v3s16 p, const std::string &bytes)
{
	std::istringstream is(bytes, std::ios::binary);
	u8 version = SER_FMT_VER_INVALID;
	char version_byte;
	if (is.get(version_byte))
		version = (u8)version_byte;
	auto block = std::make_unique<MapBlock>(nullptr, p);
	block->deSerialize(is, version);
	return block;
}
