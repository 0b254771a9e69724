// The files one save group of the files backend has written and not yet
// put in place, and how they are put in place together at the cost of one
// sync per file system rather than one per file.
//
// Each file is written to its temporary file at once (fs::AtomicFile,
// prepared: neither synced nor renamed), so the group's failures to open or
// write show as the record is saved, and until commit() every path holds
// its old file. commit() then
//   1. syncs the file systems that hold the files (one syncfs each; the map
//      directory is normally on one), so every new file's bytes are durable
//      before any rename is;
//   2. renames each temporary file over its path, in path order.
// The caller then syncs the directories that changed. A process killed or a
// power cut at any moment so leaves each path old or new, never torn or
// empty; a temporary file left behind is a hidden name, which no listing
// shows as a record and the next write of its path replaces.
//
// Not thread-safe: used by the one thread that uses its backend.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filesys.h"

class FileSaveGroup
{
public:
	// Writes bytes to path's temporary file, taking the place of what an
	// earlier write of the same path in the group left there. Throws
	// FileNotGoodException open_error when the temporary file cannot be
	// made and write_error when it cannot be written; commit() reports the
	// path's later failures with write_error too (it must outlive the group).
	void write(const std::string &path, const std::string &bytes, const char *open_error,
			const char *write_error);

	// The file that holds path's newest bytes: its temporary file while the
	// group has written it, path itself otherwise.
	const std::string &readablePath(const std::string &path) const;
	// The names of the files the group has written in directory dir.
	std::vector<std::string> namesIn(const std::string &dir) const;
	bool empty() const { return m_files.empty(); }

	// Syncs the files' bytes and puts each in place (the steps above); the
	// group is empty after, whatever happened. Throws FileNotGoodException:
	// with the write_error of the first file whose bytes cannot be synced
	// (looked for file by file once a file system's sync failed), or "Cannot
	// sync the map directory" when the sync failed and no file shows why,
	// both before anything is renamed; with the write_error of a file that
	// cannot be renamed, after the files before it in path order were put
	// in place (they hold their new bytes; the rest keep their old ones).
	void commit();
	// Drops every file of the group: the temporary files are removed and
	// the paths keep their old files.
	void discard() { m_files.clear(); }

private:
	struct Written {
		std::unique_ptr<fs::AtomicFile> file;
		const char *write_error;
	};

	void syncFileSystems();
	// After a file system's sync failed: throws for the first file whose
	// bytes cannot be synced on their own.
	void findUnsyncedFile();

	// By path, so that the renames go directory by directory.
	std::map<std::string, Written> m_files;
};
