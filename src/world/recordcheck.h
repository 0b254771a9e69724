// The checks a migration runs on every record it copies: each decodes the
// record as the server map reads it.
#pragma once

#include "mapmigration.h"

// Decoders of the master heightmap, sector metadata and block records;
// each returns why a record cannot be read, "" when it can.
MigrationRecordCheck serverMapRecordCheck();
