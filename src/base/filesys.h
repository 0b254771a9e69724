// The small file-system layer the map storage stands on: making a
// directory, testing a path, listing a directory, replacing a file as one
// step and making a directory's entries or a whole file system durable.
// Paths are plain strings with "/" separators. Every call may be made from
// any thread; none keeps state between calls.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace fs
{

// One entry of a directory listing.
struct DirListNode {
	std::string name;
	// The listing reports the entry as a directory.
	bool dir;
};

// The entries of the directory at path in the order the system lists them,
// leaving out every name that begins with "." (so ".", ".." and hidden
// entries, among them the temporary files of AtomicFile). A directory that
// cannot be opened gives an empty vector.
std::vector<DirListNode> GetDirListing(const std::string &path);

// Creates one directory level with permissions 0775. True if it was created
// or already existed; false otherwise. Parents are not created.
bool CreateDir(const std::string &path);

// True when the path can be stat'ed.
bool PathExists(const std::string &path);

// True when the path names a directory (following symbolic links).
bool IsDirectory(const std::string &path);

// Removes path and, for a directory, everything below it (symbolic links
// are removed, not followed). A path that is not there is no failure;
// false when something could not be removed.
bool RemoveTree(const std::string &path);

// The directory part of path: everything before its last "/" ("." when
// there is none).
std::string DirectoryOf(const std::string &path);

// Makes the entries of the directory at path (the names renamed, made or
// removed in it) durable with fsync. False when it cannot be opened or
// synced.
bool SyncDirectory(const std::string &path);

// Makes everything written to the file system that holds the path durable
// (syncfs): every file's bytes and every directory entry on it, whoever
// wrote them. False when the path cannot be opened or the sync reports a
// failure to write something back.
bool SyncFileSystem(const std::string &path);

// True when this kernel's syncfs reports failures to write data back
// (Linux 5.8 and later); an older one returns success whatever happened,
// so its SyncFileSystem cannot stand in for syncing each file.
bool SyncFileSystemReportsFailures();

// The file system that holds the path (its device number); false when the
// path cannot be stat'ed.
bool FileSystemOf(const std::string &path, unsigned long &device);

// A file that replaces the file at its path only when it is complete, so
// that the path always holds either the old whole file or the new one, even
// when the process is killed in the middle of writing.
//
// The bytes go to a hidden temporary file in the same directory (the name
// of the file with a "." before it and ".tmp" after it); commit() writes
// them, syncs the file to the disk (unless told not to), closes it and
// renames it over the path. A rename is durable only once its directory is
// synced (SyncDirectory), which the caller does, once for many files. An
// AtomicFile destroyed without a successful commit removes its temporary
// file and leaves the path as it was. Two AtomicFiles for the same path
// must not be open at once.
//
// Many files replaced together can share one sync instead: prepare() each
// (written and closed, not synced, not renamed), sync their file system
// once (SyncFileSystem), then putInPlace() each. The bytes are then durable
// before any rename is, so the path still never holds a torn file.
class AtomicFile
{
public:
	// Whether commit() syncs the file's bytes to the disk before the
	// rename. Without it a power cut after the rename can leave an empty
	// or partial file at the path; only a benchmark leaves it out.
	enum class Sync { FILE, NONE };

	// Opens the temporary file for writing; see good().
	explicit AtomicFile(const std::string &path, Sync sync = Sync::FILE);
	~AtomicFile();
	AtomicFile(const AtomicFile &) = delete;
	AtomicFile &operator=(const AtomicFile &) = delete;

	// False when the temporary file could not be opened.
	bool good() const;
	// The stream to write the new contents to (binary); they are kept in
	// memory until commit().
	std::ostream &stream() { return m_contents; }
	// Writes the contents to the temporary file, syncs and closes it and
	// puts it in place of the path. False when a write (a full disk), the
	// sync, the close or the rename failed; the path then keeps its old
	// file and the temporary file is gone.
	bool commit();

	// The first half of commit() for files synced together: writes the
	// contents to the temporary file and closes it, neither syncing nor
	// renaming it, so the path keeps its old file. False when a write or
	// the close failed; the temporary file is then gone.
	bool prepare();
	// After prepare(), the file that holds the new contents.
	const std::string &temporaryPath() const { return m_temp_path; }
	// After prepare(): syncs the temporary file's bytes on their own. False
	// when that fails (the file stays prepared).
	bool syncPrepared();
	// The second half: after prepare() and a sync, renames the temporary
	// file over the path. False when the rename failed; the path then keeps
	// its old file and the temporary file is gone.
	bool putInPlace();

private:
	bool writeAndClose(bool sync);
	bool writeAll(const std::string &bytes);
	void discard();

	std::string m_path;
	std::string m_temp_path;
	Sync m_sync;
	int m_fd;
	std::ostringstream m_contents;
	// Written and closed, waiting for putInPlace().
	bool m_prepared;
	bool m_finished;
};

} // namespace fs
