#include "mapdatabase.h"

#include <fstream>

#include "filesys.h"
#include "mapdatabase_files.h"
#include "mapdatabase_postgresql.h"
#include "mapdatabase_sqlite3.h"

namespace
{

const char *const MARKER_NAME = "world_backend";

bool isKnownBackend(const std::string &backend)
{
	return backend == "files" || backend == "sqlite3" || backend == "postgresql";
}

// A files world: what the files backend would try to load.
bool holdsFilesWorld(const std::string &dir)
{
	return fs::PathExists(dir + "/master_heightmap") || fs::PathExists(dir + "/sectors");
}

std::string quoted(const std::string &text)
{
	return "\"" + text + "\"";
}

} // namespace

std::shared_future<void> MapDatabase::endSaveInBackground()
{
	endSave();
	std::promise<void> durable;
	durable.set_value();
	return durable.get_future().share();
}

s64 mapBlockKey(v3s16 pos)
{
	return (s64)(u16)pos.X << 32 | (s64)(u16)pos.Z << 16 | (s64)(u16)pos.Y;
}

s64 mapSectorKey(v2s16 pos)
{
	return (s64)(u16)pos.X << 16 | (s64)(u16)pos.Y;
}

v3s16 mapBlockPosOfKey(s64 key)
{
	return v3s16((s16)(u16)(key >> 32), (s16)(u16)key, (s16)(u16)(key >> 16));
}

v2s16 mapSectorPosOfKey(s64 key)
{
	return v2s16((s16)(u16)(key >> 16), (s16)(u16)key);
}

std::string worldBackendOfDirectory(const std::string &dir)
{
	std::ifstream is(dir + "/" + MARKER_NAME);
	std::string backend;
	if (!is.good() || !std::getline(is, backend) || backend.empty())
		return "files";
	if (!isKnownBackend(backend))
		throw MapDatabaseException("The map directory " + quoted(dir) + " names " +
				quoted(backend) + " in its " + MARKER_NAME +
				" file, which is no backend: it must be files, sqlite3 or postgresql");
	return backend;
}

void writeWorldBackendMarker(const std::string &dir, const std::string &backend)
{
	std::string path = dir + "/" + MARKER_NAME;
	if (backend == "files") {
		if (fs::PathExists(path) && (std::remove(path.c_str()) != 0 || !fs::SyncDirectory(dir)))
			throw MapDatabaseException("Cannot remove " + quoted(path));
		return;
	}
	if (!fs::CreateDir(dir))
		throw MapDatabaseException("Cannot create the map directory " + quoted(dir));
	fs::AtomicFile file(path);
	file.stream() << backend << "\n";
	if (!file.commit() || !fs::SyncDirectory(dir))
		throw MapDatabaseException("Cannot write " + quoted(path));
}

std::unique_ptr<MapDatabase> openMapBackend(const std::string &dir,
		const MapStorageSettings &storage, std::ostream &log)
{
	if (storage.backend == "files")
		return std::unique_ptr<MapDatabase>(new MapDatabaseFiles(dir, log));
	if (storage.backend == "sqlite3")
		return std::unique_ptr<MapDatabase>(new MapDatabaseSqlite3(dir));
	if (storage.backend == "postgresql")
		return std::unique_ptr<MapDatabase>(new MapDatabasePostgresql(storage.pgsql_connection));
	throw MapDatabaseException("Unknown map_backend " + quoted(storage.backend) +
			": it must be files, sqlite3 or postgresql");
}

std::unique_ptr<MapDatabase> openMapReader(const std::string &dir,
		const MapStorageSettings &storage, std::ostream &log)
{
	if (storage.backend == "sqlite3")
		return std::make_unique<MapDatabaseSqlite3>(dir, MapDatabaseSqlite3::ReadOnly());
	if (storage.backend == "postgresql")
		return std::make_unique<MapDatabasePostgresql>(storage.pgsql_connection,
				MapDatabasePostgresql::ReadOnly());
	return openMapBackend(dir, storage, log);
}

std::unique_ptr<MapDatabase> openMapDatabase(const std::string &dir,
		const MapStorageSettings &storage, std::ostream &log)
{
	if (!isKnownBackend(storage.backend))
		return openMapBackend(dir, storage, log);
	std::string held = worldBackendOfDirectory(dir);
	bool new_database_world = false;
	if (held == "files" && storage.backend != "files") {
		if (holdsFilesWorld(dir))
			throw MapDatabaseException("The map directory " + quoted(dir) +
					" holds its world in files, but map_backend is " +
					storage.backend + ": move the world there first with --migrate-map " +
					storage.backend + " (run with map_backend = files)");
		new_database_world = true;
	} else if (held != storage.backend) {
		throw MapDatabaseException("The map directory " + quoted(dir) +
				" holds its world in " + held + ", but map_backend is " +
				storage.backend + ": set map_backend = " + held +
				", or move the world with --migrate-map " + storage.backend +
				" (run with map_backend = " + held + ")");
	}
	std::unique_ptr<MapDatabase> db = openMapBackend(dir, storage, log);
	if (new_database_world)
		writeWorldBackendMarker(dir, storage.backend);
	return db;
}
