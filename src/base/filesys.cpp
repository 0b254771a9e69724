/*
 * Wraps POSIX directory and stat calls, and replaces files by way of a hidden temporary one. An
 * AtomicFile opens that file on construction, takes bytes through its stream and ends in commit()
 * or discard(). m_finished records that end, so the destructor discards only what was never
 * finished.
 */
#include "filesys.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>

namespace fs
{

namespace
{

bool isDirectoryEntry(const std::string &dir_path, const struct dirent *entry)
{
	if (entry->d_type == DT_DIR)
		return true;
	if (entry->d_type != DT_UNKNOWN)
		return false;
	// Some file systems leave the type out of the listing; ask the inode.
	struct stat info;
	std::string path = dir_path + "/" + entry->d_name;
	return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Gives "world/.map.tmp" for "world/map" and ".map.tmp" for "map". Staying in the same directory
// keeps both names on one file system, which rename() needs.
std::string temporaryPathFor(const std::string &path)
{
	std::string::size_type slash = path.rfind('/');
	std::string::size_type name_start = slash == std::string::npos ? 0 : slash + 1;
	return path.substr(0, name_start) + "." + path.substr(name_start) + ".tmp";
}

} // namespace

std::vector<DirListNode> GetDirListing(const std::string &path)
{
	std::vector<DirListNode> listing;
	DIR *dir = opendir(path.c_str());
	if (dir == nullptr)
		return listing;
	while (struct dirent *entry = readdir(dir)) {
		if (entry->d_name[0] == '.')
			continue;
		listing.push_back(DirListNode{entry->d_name, isDirectoryEntry(path, entry)});
	}
	closedir(dir);
	return listing;
}

bool CreateDir(const std::string &path)
{
	if (mkdir(path.c_str(), 0775) == 0)
		return true;
	struct stat info;
	// EEXIST also arises when a plain file has the name, hence the stat. errno is tested first
	// because stat() may overwrite it.
	return errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool PathExists(const std::string &path)
{
	struct stat info;
	return stat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string &path)
{
	struct stat info;
	return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

AtomicFile::AtomicFile(const std::string &path)
	: m_path(path), m_temp_path(temporaryPathFor(path)),
	  m_stream(m_temp_path, std::ios::binary | std::ios::trunc), m_finished(false)
{
}

AtomicFile::~AtomicFile()
{
	if (!m_finished)
		discard();
}

bool AtomicFile::good() const
{
	return !m_finished && m_stream.good();
}

bool AtomicFile::commit()
{
	if (m_finished)
		return false;
	m_stream.close();
	// Closing flushes the buffered bytes, so a write that fails only then is still seen before the
	// rename can replace the old file.
	if (m_stream.fail() || std::rename(m_temp_path.c_str(), m_path.c_str()) != 0) {
		discard();
		return false;
	}
	m_finished = true;
	return true;
}

void AtomicFile::discard()
{
	if (m_stream.is_open())
		m_stream.close();
	std::remove(m_temp_path.c_str());
	// Keeps the destructor from removing the name again, which by then could belong to a newer
	// AtomicFile.
	m_finished = true;
}

} // namespace fs
