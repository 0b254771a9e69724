// Moving a whole world from one storage backend into another, record by
// record, the bytes unchanged.
#pragma once

#include <ostream>

#include "mapdatabase.h"

struct MigrationCounts {
	u32 blocks = 0;
	// Sector metadata records.
	u32 sectors = 0;
	u32 players = 0;
};

// Copies the master heightmap, every sector's metadata, every block and
// every player from
// `from` into `to` as one save group, then reads every record back from
// `to` and compares it byte for byte with `from`. `from` is only read.
// Progress lines go to progress while the work is long.
// Throws MapDatabaseException when `from` holds no master heightmap, when
// `to` already holds records, or when a record read back differs; and what
// the two storages throw (a block `from` cannot read among them).
MigrationCounts migrateMapRecords(MapDatabase &from, MapDatabase &to, std::ostream &progress);
