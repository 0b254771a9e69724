#include "testworld.h"

#include <iostream>

#include "pgcluster.h"
#include "settings.h"

const char *const ALL_MAP_BACKENDS[3] = {"files", "sqlite3", "postgresql"};

PgCluster &testCluster()
{
	// Built at the first call, so tests that make no postgresql world need no cluster.
	static PgCluster cluster;
	return cluster;
}

MapStorageSettings TestWorld::storage() const
{
	MapStorageSettings storage;
	storage.backend = backend;
	storage.pgsql_connection = pgsql_connection;
	return storage;
}

std::unique_ptr<ServerMap> TestWorld::openMap() const
{
	return std::unique_ptr<ServerMap>(
			new ServerMap(dir, hmParamsFromSettings(g_settings), MapParams(), storage()));
}

std::unique_ptr<MapDatabase> TestWorld::openStore() const
{
	return openMapBackend(dir, storage(), std::cerr);
}

std::string TestWorld::storedBlock(v3s16 p) const
{
	std::string bytes;
	openStore()->loadBlock(p, bytes);
	return bytes;
}

TestWorld makeTestWorld(const std::string &backend, const std::string &dir)
{
	TestWorld world;
	world.backend = backend;
	world.dir = dir;
	if (backend != "postgresql")
		return world;
	PgCluster &cluster = testCluster();
	if (!cluster.available()) {
		world.usable = false;
		world.why = "PostgreSQL cluster cannot start: " + cluster.whyUnavailable();
		return world;
	}
	world.pgsql_connection = cluster.newDatabase();
	if (world.pgsql_connection.empty()) {
		world.usable = false;
		world.why = "cannot create a database in the PostgreSQL cluster";
	}
	return world;
}
