#include "filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>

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

namespace
{

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
	return std::remove(path) == 0 ? 0 : -1;
}

} // namespace

bool RemoveTree(const std::string &path)
{
	struct stat info;
	if (lstat(path.c_str(), &info) != 0)
		return errno == ENOENT;
	return nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

std::string DirectoryOf(const std::string &path)
{
	std::string::size_type slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncDirectory(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool synced = fsync(fd) == 0;
	return close(fd) == 0 && synced;
}

bool SyncFileSystem(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool synced = syncfs(fd) == 0;
	return close(fd) == 0 && synced;
}

bool SyncFileSystemReportsFailures()
{
	struct utsname names;
	int major = 0, minor = 0;
	if (uname(&names) != 0 || std::sscanf(names.release, "%d.%d", &major, &minor) != 2)
		return false;
	return major > 5 || (major == 5 && minor >= 8);
}

bool FileSystemOf(const std::string &path, unsigned long &device)
{
	struct stat info;
	if (stat(path.c_str(), &info) != 0)
		return false;
	device = (unsigned long)info.st_dev;
	return true;
}

AtomicFile::AtomicFile(const std::string &path, Sync sync)
	: m_path(path), m_temp_path(temporaryPathFor(path)), m_sync(sync),
	  m_fd(open(m_temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)),
	  m_contents(std::ios::binary | std::ios::out), m_prepared(false), m_finished(false)
{
}

AtomicFile::~AtomicFile()
{
	if (!m_finished)
		discard();
}

bool AtomicFile::good() const
{
	return !m_finished && m_fd >= 0;
}

bool AtomicFile::commit()
{
	return writeAndClose(m_sync == Sync::FILE) && putInPlace();
}

bool AtomicFile::prepare()
{
	return writeAndClose(false);
}

bool AtomicFile::syncPrepared()
{
	if (!m_prepared)
		return false;
	int fd = open(m_temp_path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool synced = fsync(fd) == 0;
	return close(fd) == 0 && synced;
}

bool AtomicFile::putInPlace()
{
	if (!m_prepared || m_finished)
		return false;
	if (std::rename(m_temp_path.c_str(), m_path.c_str()) != 0) {
		discard();
		return false;
	}
	m_finished = true;
	return true;
}

bool AtomicFile::writeAndClose(bool sync)
{
	if (!good())
		return false;
	bool written = writeAll(m_contents.str());
	m_contents.str(std::string());
	if (written && sync)
		written = fsync(m_fd) == 0;
	const bool closed = close(m_fd) == 0;
	m_fd = -1;
	if (!written || !closed) {
		discard();
		return false;
	}
	m_prepared = true;
	return true;
}

bool AtomicFile::writeAll(const std::string &bytes)
{
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

void AtomicFile::discard()
{
	if (m_fd >= 0)
		close(m_fd);
	m_fd = -1;
	std::remove(m_temp_path.c_str());
	m_finished = true;
}

} // namespace fs
