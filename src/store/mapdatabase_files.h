// The map directory as a MapDatabase: one file per record.
//
// Under the map directory S:
//   S/master_heightmap              the master heightmap
//   S/sectors/XXXXYYYY/             one directory per sector, named by
//                                   "%.4x%.4x" of the sector's 16-bit X, Y
//   S/sectors/XXXXYYYY/heightmap    the sector metadata
//   S/sectors/XXXXYYYY/yyyy         a block, named by "%.4x" of its 16-bit Y
//   S/players/NAME                  a player, named by getPlayerFileName
//   S/plugin_storage/NAME           the storage table of plugin NAME
// Every file is replaced as a whole (fs::AtomicFile), so a process killed
// while saving, or a power cut, leaves each file old or new; a save is not
// one transaction across files. Directories are made on the first write,
// so a reader that only loads never changes the directory; each is looked
// at once, not for every file written into it.
//
// Durability against power loss: a file's bytes are synced before it is
// renamed into place, and each directory that gained or replaced an entry
// is synced after. A write outside a save group does all of that at once.
// In a save group (Sync::GROUP) the files are written at once but put in
// place only by endSave, with one sync of the map's file system for all of
// them, then the renames (filesavegroup.h), then a second sync of the file
// system for the directories, which holds them all: one sync where each
// changed directory (a busy save changes one per sector) would be synced
// on its own. Until then loads and listings see the group's new files,
// and every path on disk holds its old file. When endSave returns, every
// file of the group is durable; when it throws, each holds its old or its
// new bytes, and the directories it changed are synced by the next save.
//
// Errors keep the messages the server has always logged:
// FileNotGoodException "Cannot open master heightmap", "Cannot write master
// heightmap", "Cannot open sector heightmap", "Cannot write sector
// heightmap", "Cannot open block data", "Cannot write block data", "Cannot
// open block file", "Cannot open player file", "Cannot write player
// file", and BaseException "ServerMap failed to create
// directory" (after a log line naming the directory).
#pragma once

#include <set>
#include <unordered_set>

#include "filesavegroup.h"
#include "filesys.h"
#include "mapdatabase.h"

class MapDatabaseFiles : public MapDatabase
{
public:
	// How a save group makes its files durable.
	enum class Sync {
		// One sync of the file system for the group's files and one for
		// its directories, in endSave.
		GROUP,
		// Each file synced and put in place as it is written, the
		// directories synced in endSave: where syncfs does not report
		// failures (fs::SyncFileSystemReportsFailures), and for comparison.
		EACH_FILE,
		// Nothing synced, each file put in place as it is written (for
		// measuring what syncing costs).
		NONE,
	};

	// The map directory dir (which need not exist yet); log lines go to
	// log. Saves sync by GROUP where the kernel allows it, else EACH_FILE.
	MapDatabaseFiles(const std::string &dir, std::ostream &log);
	MapDatabaseFiles(const std::string &dir, std::ostream &log, Sync sync);

	const char *backendName() const override { return "files"; }
	// The directory exists and lists an entry (names beginning with "."
	// do not count).
	bool holdsWorld() override;

	void beginSave() override;
	// Puts the group's files in place and syncs the directories the group
	// changed (see above). Throws FileNotGoodException with the message of
	// the record that failed (a write error, "Cannot write block data" for
	// a block), or "Cannot sync the map directory".
	void endSave() override;
	// Removes the group's files not yet in place; their paths keep their
	// old files.
	void abortSave() override;
	// With Sync::GROUP, endSave on a thread of its own (the other ways end
	// the group at once). Its directories are synced with its files' file
	// system; after a failure a later group's sync of that file system
	// holds them.
	std::shared_future<void> endSaveInBackground() override;
	// Waits for a group still ending in the background.
	~MapDatabaseFiles() override;

	void saveMasterHeightmap(const std::string &bytes) override;
	bool loadMasterHeightmap(std::string &bytes) override;
	void saveSectorMeta(v2s16 pos, const std::string &bytes) override;
	bool loadSectorMeta(v2s16 pos, std::string &bytes) override;
	void saveBlock(v3s16 pos, const std::string &bytes) override;
	bool loadBlock(v3s16 pos, std::string &bytes) override;
	// The files of the sector's directory whose names are block names;
	// other entries (the "heightmap" file, directories, stray names) are
	// passed over.
	void loadSectorBlocks(v2s16 pos,
			const std::function<void(StoredBlock &block)> &found) override;
	// The directories under "sectors" whose names are sector names.
	std::vector<v2s16> listSectors() override;
	void savePlayer(const std::string &name, const std::string &bytes) override;
	bool loadPlayer(const std::string &name, std::string &bytes) override;
	// The files under "players" whose names getPlayerFileName gives.
	std::vector<std::string> listPlayers() override;
	void savePluginStorage(const std::string &plugin, const std::string &bytes) override;
	bool loadPluginStorage(const std::string &plugin, std::string &bytes) override;
	// The files under "plugin_storage" whose names are plugin names.
	std::vector<std::string> listPluginStorage() override;

	/*
		Names in the map directory
	*/

	// The 8-digit directory name of sector p2d, e.g. "ffff0002" for (-1,2).
	static std::string getSectorSubDir(v2s16 p2d);
	std::string getSectorDir(v2s16 p2d) const;
	// The file name of the block at block Y y in its sector's directory.
	static std::string getBlockFileName(s16 y);
	// The sector position a directory name stands for. Throws
	// InvalidFilenameException "Invalid sector directory name" unless the
	// name is exactly 8 hexadecimal digits.
	static v2s16 getSectorPos(const std::string &dirname);
	// The block position of a block file: X and Z from the sector
	// directory, Y from the file name. Throws InvalidFilenameException
	// "Invalid block filename" unless blockfile is exactly 4 hexadecimal
	// digits (the sector's "heightmap" file fails this way).
	static v3s16 getBlockPos(const std::string &sectordir, const std::string &blockfile);
	// The file name of a player in the "players" directory, whatever bytes
	// the name holds: letters, digits, "_" and "-" stand for themselves,
	// every other byte (".", "/", control bytes, bytes above 0x7e) as "%"
	// and two upper-case hexadecimal digits. So no name reaches outside the
	// directory, none begins with "." (a hidden, temporary name) and two
	// names never share a file. "" for the empty name.
	static std::string getPlayerFileName(const std::string &name);
	// The name a player file stands for; false unless file_name is exactly
	// what getPlayerFileName gives for some name.
	static bool getPlayerName(const std::string &file_name, std::string &name);

private:
	// fs::CreateDir unless path is a known directory, logging and throwing
	// BaseException "ServerMap failed to create directory" on failure. A
	// directory it makes leaves its parent to be synced.
	void createDir(const std::string &path);
	// Makes the map directory and every directory of path below it.
	void createDirectoriesOf(const std::string &path);
	// Replaces the file at path (below the map directory) with bytes, at
	// once or at the end of the save group, making its directories first;
	// open_error and write_error are the messages of the two ways that can
	// fail.
	void replaceFile(const std::string &path, const std::string &bytes,
			const char *open_error, const char *write_error);
	// replaceFile once the directories are there.
	void writeFile(const std::string &path, const std::string &bytes,
			const char *open_error, const char *write_error);
	// readFile of the path's newest bytes, the save group's when it wrote
	// them.
	bool readRecord(const std::string &path, std::string &bytes, const char *error);
	// The names of the files in directory dir (directories and hidden names
	// left out), with those the save group has written there.
	std::vector<std::string> filesIn(const std::string &dir);
	// The directory dir gained or replaced an entry: synced at the end of
	// the save group, or now outside one.
	void changedDirectory(const std::string &dir);
	// Syncs the changed directories (syncDirectories); those not yet
	// synced when it throws stay changed, for the next save to sync.
	void syncChangedDirectories(bool by_file_system);
	// Waits until the group ending in the background (if any) has ended,
	// whatever its outcome: its caller learns that from its future.
	void waitForBackground();
	// Waits for the group ending in the background when it writes in dir.
	void waitForBackgroundIn(const std::string &dir);

	std::string m_dir;
	std::ostream &m_log;
	Sync m_sync;
	bool m_in_save = false;
	// The directories changed and not yet synced: the open save group's,
	// and those of a save that failed before it synced them.
	std::set<std::string> m_changed_dirs;
	// The directories seen or made, not looked at again: the periodic save
	// writes many files into each. Forgotten when a file cannot be written
	// because its directory went.
	std::unordered_set<std::string> m_known_dirs;
	// The open save group's files not yet in place (Sync::GROUP).
	FileSaveGroup m_group;
	// The group ending in the background, and the directories it writes in.
	std::shared_future<void> m_background;
	std::set<std::string> m_background_dirs;
};
