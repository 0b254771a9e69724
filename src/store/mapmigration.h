// Moving a whole world from one storage backend into another, record by
// record, the bytes unchanged, each record checked on the way.
#pragma once

#include <functional>
#include <ostream>

#include "mapdatabase.h"

struct MigrationCounts {
	u32 blocks = 0;
	// Sector metadata records.
	u32 sectors = 0;
	u32 players = 0;
	// Records that could not be read (copied as they are when asked to).
	u32 damaged = 0;
};

// How the records are checked: each function decodes a record as the
// server would and returns why it cannot be read, "" when it can. The
// storage layer knows only the bytes; the map above it gives the decoders.
struct MigrationRecordCheck {
	std::function<std::string(const std::string &bytes)> master_heightmap;
	std::function<std::string(v2s16 pos, const std::string &bytes)> sector_meta;
	std::function<std::string(v3s16 pos, const std::string &bytes)> block;
	std::function<std::string(const std::string &bytes)> player;
};

struct MigrationOptions {
	// Copy records that cannot be read as they are (the server then keeps
	// them and leaves their positions unavailable) instead of refusing the
	// migration. A record the source cannot even hand over is left out.
	bool copy_damaged = false;
};

// Copies the master heightmap, every sector's metadata, every block and
// every player from `from` into `to` as one save group, checking each record with check and
// naming every damaged one on progress; then reads every record back from
// `to` and compares it byte for byte with `from`. `from` is only read.
// Progress lines go to progress while the work is long.
// Throws MapDatabaseException when `from` holds no master heightmap, when
// `to` already holds records, when a record is damaged (unless
// options.copy_damaged; the group is then aborted), or when a record read
// back differs; and what the two storages throw.
MigrationCounts migrateMapRecords(MapDatabase &from, MapDatabase &to,
		const MigrationRecordCheck &check, const MigrationOptions &options,
		std::ostream &progress);

// Moves the world of map directory dir from the backend `from` names to
// the backend target and marks the directory with target. A files target
// is built in the hidden directory ".migrating-files" inside dir and moved
// into place only once every record has been copied and checked, so a
// failure leaves no partial world behind (the hidden directory is removed,
// also one a killed migration left). The source is only read. Throws
// MapDatabaseException with a line for the operator when the directory
// holds its world elsewhere, when the target is the source or already
// holds a world, and what migrateMapRecords throws.
MigrationCounts migrateMapDirectory(const std::string &dir, const MapStorageSettings &from,
		const std::string &target, const MigrationRecordCheck &check,
		const MigrationOptions &options, std::ostream &progress);
