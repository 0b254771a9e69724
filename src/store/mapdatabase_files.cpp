#include "mapdatabase_files.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "exceptions.h"
#include "filesys.h"
#include "pluginstorage.h"

namespace
{

// True when name is exactly `digits` hexadecimal digits; their value goes
// to value.
bool parseHex(const std::string &name, size_t digits, unsigned int &value)
{
	if (name.size() != digits)
		return false;
	for (char c : name)
		if (!std::isxdigit((unsigned char)c))
			return false;
	value = (unsigned int)std::stoul(name, nullptr, 16);
	return true;
}

std::string hex4(s16 v)
{
	char text[5];
	snprintf(text, sizeof(text), "%.4x", (unsigned int)(u16)v);
	return text;
}

// The whole file at path; false when there is none. A file that is there
// but cannot be read throws FileNotGoodException with error: it must not
// pass for a missing record, which would be generated and saved over it.
bool readFile(const std::string &path, std::string &bytes, const char *error)
{
	std::ifstream is(path, std::ios::binary);
	if (!is.good()) {
		if (!fs::PathExists(path))
			return false;
		throw FileNotGoodException(error);
	}
	bytes.assign(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
	if (is.bad())
		throw FileNotGoodException(error);
	return true;
}

// Syncs the directories in dirs, taking out each one synced: each on its
// own, or by_file_system with one sync of each file system that holds any
// (at the end of a group, where that sync is what makes the group's files
// durable too). Throws FileNotGoodException "Cannot sync the map
// directory" when a sync fails.
void syncDirectories(std::set<std::string> &dirs, bool by_file_system)
{
	std::set<unsigned long> synced_file_systems;
	for (auto it = dirs.begin(); it != dirs.end();) {
		// A directory removed since has no entries left to make durable;
		// keeping it would fail every later save.
		unsigned long device = 0;
		if (!fs::FileSystemOf(*it, device)) {
			it = dirs.erase(it);
			continue;
		}
		const bool synced = by_file_system
				? !synced_file_systems.insert(device).second || fs::SyncFileSystem(*it)
				: fs::SyncDirectory(*it);
		if (!synced)
			throw FileNotGoodException("Cannot sync the map directory");
		it = dirs.erase(it);
	}
}

} // namespace

MapDatabaseFiles::MapDatabaseFiles(const std::string &dir, std::ostream &log)
	: MapDatabaseFiles(dir, log,
			  fs::SyncFileSystemReportsFailures() ? Sync::GROUP : Sync::EACH_FILE)
{
}

MapDatabaseFiles::MapDatabaseFiles(const std::string &dir, std::ostream &log, Sync sync)
	: m_dir(dir), m_log(log), m_sync(sync)
{
}

MapDatabaseFiles::~MapDatabaseFiles()
{
	waitForBackground();
}

bool MapDatabaseFiles::holdsWorld()
{
	return !m_group.empty() || (fs::PathExists(m_dir) && !fs::GetDirListing(m_dir).empty());
}

/*
	Saves
*/

void MapDatabaseFiles::beginSave()
{
	m_in_save = true;
	m_group.discard();
}

void MapDatabaseFiles::endSave()
{
	m_in_save = false;
	m_group.commit();
	syncChangedDirectories(m_sync == Sync::GROUP);
}

std::shared_future<void> MapDatabaseFiles::endSaveInBackground()
{
	if (m_sync != Sync::GROUP)
		return MapDatabase::endSaveInBackground();
	m_in_save = false;
	auto group = std::make_shared<FileSaveGroup>(std::move(m_group));
	m_group.discard();
	// Every file of the group made its directory a changed one.
	m_background_dirs = m_changed_dirs;
	auto dirs = std::make_shared<std::set<std::string>>();
	dirs->swap(m_changed_dirs);
	m_background = std::async(std::launch::async, [group, dirs]() {
		group->commit();
		syncDirectories(*dirs, true);
	}).share();
	return m_background;
}

void MapDatabaseFiles::waitForBackground()
{
	if (!m_background.valid())
		return;
	m_background.wait();
	m_background = std::shared_future<void>();
	m_background_dirs.clear();
}

void MapDatabaseFiles::waitForBackgroundIn(const std::string &dir)
{
	if (m_background_dirs.count(dir) != 0)
		waitForBackground();
}

void MapDatabaseFiles::abortSave()
{
	m_in_save = false;
	m_group.discard();
}

void MapDatabaseFiles::changedDirectory(const std::string &dir)
{
	m_changed_dirs.insert(dir);
	if (!m_in_save)
		syncChangedDirectories(false);
}

void MapDatabaseFiles::syncChangedDirectories(bool by_file_system)
{
	if (m_sync == Sync::NONE)
		m_changed_dirs.clear();
	else
		syncDirectories(m_changed_dirs, by_file_system);
}

/*
	Records
*/

void MapDatabaseFiles::saveMasterHeightmap(const std::string &bytes)
{
	replaceFile(m_dir + "/master_heightmap", bytes, "Cannot open master heightmap",
			"Cannot write master heightmap");
}

bool MapDatabaseFiles::loadMasterHeightmap(std::string &bytes)
{
	return readRecord(m_dir + "/master_heightmap", bytes, "Cannot open master heightmap");
}

void MapDatabaseFiles::saveSectorMeta(v2s16 pos, const std::string &bytes)
{
	replaceFile(getSectorDir(pos) + "/heightmap", bytes, "Cannot open sector heightmap",
			"Cannot write sector heightmap");
}

bool MapDatabaseFiles::loadSectorMeta(v2s16 pos, std::string &bytes)
{
	return readRecord(getSectorDir(pos) + "/heightmap", bytes, "Cannot open sector heightmap");
}

void MapDatabaseFiles::saveBlock(v3s16 pos, const std::string &bytes)
{
	v2s16 p2d(pos.X, pos.Z);
	replaceFile(getSectorDir(p2d) + "/" + getBlockFileName(pos.Y), bytes,
			"Cannot open block data", "Cannot write block data");
}

bool MapDatabaseFiles::loadBlock(v3s16 pos, std::string &bytes)
{
	return readRecord(getSectorDir(v2s16(pos.X, pos.Z)) + "/" + getBlockFileName(pos.Y), bytes,
			"Cannot open block data");
}

void MapDatabaseFiles::loadSectorBlocks(v2s16 pos,
		const std::function<void(StoredBlock &block)> &found)
{
	std::string sectordir = getSectorSubDir(pos);
	for (const std::string &name : filesIn(getSectorDir(pos))) {
		StoredBlock block;
		try {
			block.y = getBlockPos(sectordir, name).Y;
		} catch (InvalidFilenameException &) {
			continue;
		}
		try {
			if (!readRecord(getSectorDir(pos) + "/" + name, block.bytes,
					    "Cannot open block file"))
				continue;
		} catch (FileNotGoodException &e) {
			block.bytes.clear();
			block.error = e.what();
		}
		found(block);
	}
}

void MapDatabaseFiles::savePlayer(const std::string &name, const std::string &bytes)
{
	replaceFile(m_dir + "/players/" + getPlayerFileName(name), bytes,
			"Cannot open player file", "Cannot write player file");
}

bool MapDatabaseFiles::loadPlayer(const std::string &name, std::string &bytes)
{
	return readRecord(m_dir + "/players/" + getPlayerFileName(name), bytes,
			"Cannot open player file");
}

std::vector<std::string> MapDatabaseFiles::listPlayers()
{
	std::vector<std::string> names;
	for (const std::string &file_name : filesIn(m_dir + "/players")) {
		std::string name;
		if (getPlayerName(file_name, name))
			names.push_back(name);
	}
	return names;
}

std::vector<v2s16> MapDatabaseFiles::listSectors()
{
	std::vector<v2s16> sectors;
	for (const fs::DirListNode &entry : fs::GetDirListing(m_dir + "/sectors")) {
		if (!entry.dir)
			continue;
		try {
			sectors.push_back(getSectorPos(entry.name));
		} catch (InvalidFilenameException &) {
		}
	}
	return sectors;
}

/*
	Plugin storage
*/

// The file of a plugin's table; a name that could leave the folder is
// refused.
static std::string pluginStoragePath(const std::string &dir, const std::string &plugin)
{
	PluginStorage::checkPluginName(plugin);
	return dir + "/plugin_storage/" + plugin;
}

void MapDatabaseFiles::savePluginStorage(const std::string &plugin, const std::string &bytes)
{
	const std::string path = pluginStoragePath(m_dir, plugin);
	replaceFile(path, bytes, "Cannot open plugin storage", "Cannot write plugin storage");
}

bool MapDatabaseFiles::loadPluginStorage(const std::string &plugin, std::string &bytes)
{
	return readRecord(pluginStoragePath(m_dir, plugin), bytes, "Cannot read plugin storage");
}

std::vector<std::string> MapDatabaseFiles::listPluginStorage()
{
	std::vector<std::string> plugins;
	for (const std::string &name : filesIn(m_dir + "/plugin_storage")) {
		if (PluginStorage::isPluginName(name))
			plugins.push_back(name);
	}
	return plugins;
}

void MapDatabaseFiles::createDir(const std::string &path)
{
	if (m_known_dirs.count(path) != 0)
		return;
	if (!fs::IsDirectory(path)) {
		if (!fs::CreateDir(path)) {
			m_log << getTimestamp() << ": ServerMap: Failed to create directory \"" << path
			      << "\"" << std::endl;
			throw BaseException("ServerMap failed to create directory");
		}
		changedDirectory(fs::DirectoryOf(path));
	}
	m_known_dirs.insert(path);
}

void MapDatabaseFiles::createDirectoriesOf(const std::string &path)
{
	// A known directory's parents are known too.
	if (m_known_dirs.count(fs::DirectoryOf(path)) != 0)
		return;
	createDir(m_dir);
	for (size_t slash = path.find('/', m_dir.size() + 1); slash != std::string::npos;
			slash = path.find('/', slash + 1))
		createDir(path.substr(0, slash));
}

void MapDatabaseFiles::replaceFile(const std::string &path, const std::string &bytes,
		const char *open_error, const char *write_error)
{
	// The temporary files of the group ending in the background have the
	// names this write would use, and its renames must not overtake it.
	waitForBackground();
	createDirectoriesOf(path);
	try {
		writeFile(path, bytes, open_error, write_error);
	} catch (FileNotGoodException &) {
		// A directory removed behind the backend's back is made again.
		if (fs::IsDirectory(fs::DirectoryOf(path)))
			throw;
		m_known_dirs.clear();
		createDirectoriesOf(path);
		writeFile(path, bytes, open_error, write_error);
	}
}

void MapDatabaseFiles::writeFile(const std::string &path, const std::string &bytes,
		const char *open_error, const char *write_error)
{
	if (m_in_save && m_sync == Sync::GROUP) {
		m_group.write(path, bytes, open_error, write_error);
		changedDirectory(fs::DirectoryOf(path));
		return;
	}
	fs::AtomicFile file(path,
			m_sync == Sync::NONE ? fs::AtomicFile::Sync::NONE : fs::AtomicFile::Sync::FILE);
	if (!file.good())
		throw FileNotGoodException(open_error);
	file.stream().write(bytes.data(), (std::streamsize)bytes.size());
	if (!file.commit())
		throw FileNotGoodException(write_error);
	changedDirectory(fs::DirectoryOf(path));
}

bool MapDatabaseFiles::readRecord(const std::string &path, std::string &bytes,
		const char *error)
{
	waitForBackgroundIn(fs::DirectoryOf(path));
	return readFile(m_group.readablePath(path), bytes, error);
}

std::vector<std::string> MapDatabaseFiles::filesIn(const std::string &dir)
{
	waitForBackgroundIn(dir);
	std::vector<std::string> names = m_group.namesIn(dir);
	std::set<std::string> in_group(names.begin(), names.end());
	for (const fs::DirListNode &entry : fs::GetDirListing(dir))
		if (!entry.dir && in_group.count(entry.name) == 0)
			names.push_back(entry.name);
	return names;
}

/*
	Names in the map directory
*/

std::string MapDatabaseFiles::getSectorSubDir(v2s16 p2d)
{
	return hex4(p2d.X) + hex4(p2d.Y);
}

std::string MapDatabaseFiles::getSectorDir(v2s16 p2d) const
{
	return m_dir + "/sectors/" + getSectorSubDir(p2d);
}

std::string MapDatabaseFiles::getBlockFileName(s16 y)
{
	return hex4(y);
}

v2s16 MapDatabaseFiles::getSectorPos(const std::string &dirname)
{
	unsigned int x, y;
	if (dirname.size() != 8 || !parseHex(dirname.substr(0, 4), 4, x) ||
			!parseHex(dirname.substr(4), 4, y))
		throw InvalidFilenameException("Invalid sector directory name");
	return v2s16((s16)(u16)x, (s16)(u16)y);
}

// ASCII only, whatever the locale says is a letter.
static bool standsForItself(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       c == '_' || c == '-';
}

std::string MapDatabaseFiles::getPlayerFileName(const std::string &name)
{
	std::string file_name;
	for (unsigned char c : name) {
		if (standsForItself(c)) {
			file_name += (char)c;
			continue;
		}
		char escaped[4];
		snprintf(escaped, sizeof(escaped), "%%%.2X", (unsigned int)c);
		file_name += escaped;
	}
	return file_name;
}

bool MapDatabaseFiles::getPlayerName(const std::string &file_name, std::string &name)
{
	std::string decoded;
	for (size_t i = 0; i < file_name.size(); i++) {
		unsigned char c = (unsigned char)file_name[i];
		if (standsForItself(c)) {
			decoded += (char)c;
			continue;
		}
		unsigned int value;
		if (c != '%' || !parseHex(file_name.substr(i + 1, 2), 2, value))
			return false;
		decoded += (char)value;
		i += 2;
	}
	// Only the one spelling getPlayerFileName gives counts: "%2e" or "%41"
	// would be a second file for the same name.
	if (decoded.empty() || getPlayerFileName(decoded) != file_name)
		return false;
	name = decoded;
	return true;
}

v3s16 MapDatabaseFiles::getBlockPos(const std::string &sectordir, const std::string &blockfile)
{
	v2s16 p2d = getSectorPos(sectordir);
	unsigned int y;
	if (!parseHex(blockfile, 4, y))
		throw InvalidFilenameException("Invalid block filename");
	return v3s16(p2d.X, (s16)(u16)y, p2d.Y);
}
