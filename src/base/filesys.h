// The small file-system layer the map storage stands on: making a
// directory, testing a path, listing a directory, and replacing a file as
// one step. Paths are plain strings with "/" separators. Every call may be
// made from any thread; none keeps state between calls.
#pragma once

#include <fstream>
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

// A file that replaces the file at its path only when it is complete, so
// that the path always holds either the old whole file or the new one, even
// when the process is killed in the middle of writing.
//
// The bytes go to a hidden temporary file in the same directory (the name
// of the file with a "." before it and ".tmp" after it); commit() closes it
// and renames it over the path. An AtomicFile destroyed without a
// successful commit removes its temporary file and leaves the path as it
// was. Two AtomicFiles for the same path must not be open at once.
class AtomicFile
{
public:
	// Opens the temporary file for binary writing; see good().
	explicit AtomicFile(const std::string &path);
	~AtomicFile();
	AtomicFile(const AtomicFile &) = delete;
	AtomicFile &operator=(const AtomicFile &) = delete;

	// False when the temporary file could not be opened or a write failed.
	bool good() const;
	// The stream to write the new contents to (binary).
	std::ostream &stream() { return m_stream; }
	// Closes the temporary file and puts it in place of the path. False when
	// a write, the close or the rename failed; the path then keeps its old
	// file and the temporary file is gone.
	bool commit();

private:
	void discard();

	std::string m_path;
	std::string m_temp_path;
	std::ofstream m_stream;
	bool m_finished;
};

} // namespace fs
