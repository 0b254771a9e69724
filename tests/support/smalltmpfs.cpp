#include "smalltmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace
{

// Moves the process into a mount namespace of its own, once, with nothing
// it mounts propagating back. "" on success, else why not.
std::string enterPrivateMountNamespace()
{
	static const std::string result = []() -> std::string {
		if (unshare(CLONE_NEWNS) != 0)
			return std::string("cannot make a mount namespace: ") + strerror(errno);
		if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return std::string("cannot make the mounts private: ") + strerror(errno);
		return "";
	}();
	return result;
}

} // namespace

SmallTmpfs::SmallTmpfs(const std::string &dir, size_t size) : m_dir(dir)
{
	m_why = enterPrivateMountNamespace();
	if (!m_why.empty())
		return;
	mkdir(dir.c_str(), 0775);
	const std::string options = "size=" + std::to_string(size) + ",mode=0775";
	if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
		m_why = std::string("cannot mount a tmpfs: ") + strerror(errno);
		return;
	}
	m_mounted = true;
}

SmallTmpfs::~SmallTmpfs()
{
	if (m_mounted)
		umount2(m_dir.c_str(), MNT_DETACH);
}

bool SmallTmpfs::fill(size_t leave)
{
	int fd = open((m_dir + "/.filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	const std::string chunk(4096, 'f');
	// Bounded: the file system is small, and a write that fails ends it.
	for (int i = 0; i < 1 << 20; i++) {
		if (write(fd, chunk.data(), chunk.size()) <= 0)
			break;
	}
	// Whatever is left is smaller than a chunk.
	for (size_t i = 0; i < chunk.size() && write(fd, "f", 1) == 1; i++) {
	}
	bool full = errno == ENOSPC;
	if (full && leave != 0) {
		const off_t size = lseek(fd, 0, SEEK_END);
		full = size > (off_t)leave && ftruncate(fd, size - (off_t)leave) == 0;
	}
	close(fd);
	return full;
}

void SmallTmpfs::makeRoom()
{
	unlink((m_dir + "/.filler").c_str());
}

bool SmallTmpfs::setReadOnly(bool read_only)
{
	const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
	for (int attempt = 0; attempt < 100; attempt++) {
		if (mount(nullptr, m_dir.c_str(), nullptr, flags, nullptr) == 0)
			return true;
		if (errno != EBUSY)
			return false;
		usleep(50000);
	}
	return false;
}
