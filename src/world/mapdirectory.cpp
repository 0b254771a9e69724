#include "mapdirectory.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "exceptions.h"
#include "filesys.h"
#include "map.h"
#include "serialization.h"

MapDirectory::MapDirectory(const std::string &path) : m_path(path) {}

bool MapDirectory::exists() const
{
	return fs::IsDirectory(m_path);
}

std::vector<v2s16> MapDirectory::listSectors() const
{
	std::vector<v2s16> sectors;
	for (const fs::DirListNode &entry : fs::GetDirListing(sectorsPath())) {
		if (!entry.dir)
			continue;
		try {
			sectors.push_back(ServerMap::getSectorPos(entry.name));
		} catch (InvalidFilenameException &) {
		}
	}
	std::sort(sectors.begin(), sectors.end(), std::less<v2s16>());
	return sectors;
}

std::vector<s16> MapDirectory::listBlocks(v2s16 sector) const
{
	std::string sector_name = ServerMap::getSectorSubDir(sector);
	std::vector<s16> ys;
	for (const fs::DirListNode &entry : fs::GetDirListing(sectorsPath() + "/" + sector_name)) {
		if (entry.dir)
			continue;
		try {
			ys.push_back(ServerMap::getBlockPos(sector_name, entry.name).Y);
		} catch (InvalidFilenameException &) {
		}
	}
	std::sort(ys.begin(), ys.end());
	return ys;
}

std::unique_ptr<MapBlock> MapDirectory::readBlock(v3s16 p) const
{
	std::string file_path = sectorsPath() + "/" + ServerMap::getSectorSubDir(v2s16(p.X, p.Z)) +
			"/" + ServerMap::getBlockFileName(p.Y);
	std::ifstream file(file_path, std::ios::binary);
	if (!file.good())
		throw FileNotGoodException("Cannot open block file");
	std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
	if (file.bad())
		throw FileNotGoodException("Cannot read block file");

	std::istringstream is(bytes, std::ios::binary);
	u8 version = SER_FMT_VER_INVALID;
	char version_byte;
	if (is.get(version_byte))
		version = (u8)version_byte;
	auto block = std::make_unique<MapBlock>(nullptr, p);
	block->deSerialize(is, version);
	return block;
}
