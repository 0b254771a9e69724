// The small file-system layer the map storage stands on: making a
// directory, testing a path, listing a directory, replacing a file as one
// step and making a directory's entries durable. Paths are plain strings with "/" separators. Every call may be
// made from any thread; none keeps state between calls.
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

private:
	bool writeAll(const std::string &bytes);
	void discard();

	std::string m_path;
	std::string m_temp_path;
	Sync m_sync;
	int m_fd;
	std::ostringstream m_contents;
	bool m_finished;
};

} // namespace fs
