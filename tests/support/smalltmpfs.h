// A small tmpfs on a directory for one test, to give a server a disk that
// fills up or turns read-only while it runs. The test process first moves
// into a mount namespace of its own (children started after inherit it),
// so the mount never shows outside and goes when the test's processes end.
// Mounting needs root (or CAP_SYS_ADMIN); without it usable() is false and
// why() says why, for the test to skip.
#pragma once

#include <cstddef>
#include <string>

class SmallTmpfs
{
public:
	// Mounts a tmpfs of size bytes on dir (made when missing).
	SmallTmpfs(const std::string &dir, size_t size);
	// Unmounts it.
	~SmallTmpfs();
	SmallTmpfs(const SmallTmpfs &) = delete;
	SmallTmpfs &operator=(const SmallTmpfs &) = delete;

	bool usable() const { return m_mounted; }
	const std::string &why() const { return m_why; }

	// Takes all the free space but about `leave` bytes with the hidden file
	// ".filler" (a name the map directory's listing passes over); false
	// when it could not.
	bool fill(size_t leave = 0);
	// Removes the filler again.
	void makeRoom();
	// Remounts the file system read-only, or writable again; false when
	// that failed (tried for a few seconds while a write is in progress).
	bool setReadOnly(bool read_only);

private:
	std::string m_dir;
	bool m_mounted = false;
	std::string m_why;
};
