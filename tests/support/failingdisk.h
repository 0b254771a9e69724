// A disk that fails to write for one test: an ext4 file system (without a
// journal, so that it stays writable after a failed write) on a loop
// device whose image is a sparse file on a small tmpfs. Once fail() fills
// the tmpfs, every block the file system writes back to a part of the image
// it never wrote before fails, so syncs report an I/O error as they would
// on a failing disk, while the files already synced stay readable.
//
// Mounted in the test process's mount namespace of its own (SmallTmpfs), so
// it never shows outside and goes when the test's processes end; the loop
// device frees itself once unmounted. Needs root, a free loop device and
// mkfs.ext4; without them usable() is false and why() says why, for the test
// to skip.
#pragma once

#include <memory>
#include <string>

#include "smalltmpfs.h"

class FailingDisk
{
public:
	// Mounts the disk on dir (made when missing); its image lives in
	// backing_dir (made too).
	FailingDisk(const std::string &dir, const std::string &backing_dir);
	// Unmounts it.
	~FailingDisk();
	FailingDisk(const FailingDisk &) = delete;
	FailingDisk &operator=(const FailingDisk &) = delete;

	bool usable() const { return m_mounted; }
	const std::string &why() const { return m_why; }

	// From now on writing back new data fails; false when the tmpfs under
	// the image could not be filled.
	bool fail() { return m_backing->fill(); }

private:
	// Makes the file system in the image; "" on success, else why not.
	std::string makeFileSystem(const std::string &image);
	// Attaches the image to a free loop device and mounts it on m_dir; ""
	// on success, else why not.
	std::string mountImage(const std::string &image);

	std::string m_dir;
	std::unique_ptr<SmallTmpfs> m_backing;
	bool m_mounted = false;
	std::string m_why;
};
