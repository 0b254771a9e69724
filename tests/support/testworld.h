// A world of the server map in a chosen storage backend, for tests that
// run the same checks against every backend: a map directory and, for
// "postgresql", a new database in the test program's own throwaway cluster.
#pragma once

#include <memory>
#include <string>

#include "map.h"
#include "mapdatabase.h"

class PgCluster;

// The backends a table of storage tests runs against.
extern const char *const ALL_MAP_BACKENDS[3];

// The test program's PostgreSQL cluster, started on first use and stopped
// when the program ends.
PgCluster &testCluster();

struct TestWorld {
	std::string backend;
	// The map directory.
	std::string dir;
	std::string pgsql_connection;

	// False (with the reason in why) when the backend cannot run here: no
	// PostgreSQL cluster could be started.
	bool usable = true;
	std::string why;

	MapStorageSettings storage() const;
	// A ServerMap on this world, made as the server makes it.
	std::unique_ptr<ServerMap> openMap() const;
	// The world's storage itself, for reading and writing records by hand.
	std::unique_ptr<MapDatabase> openStore() const;
	// The stored bytes of a block; "" when there is none.
	std::string storedBlock(v3s16 p) const;
};

// A new, empty world of backend in the map directory dir (not yet made).
TestWorld makeTestWorld(const std::string &backend, const std::string &dir);
