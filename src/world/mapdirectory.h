// Read-only access to a world kept in a map directory (the files backend),
// for tools that look at a world without hosting it. It reads the sector
// directories and the block files the server writes, in every block
// version the server reads, and never writes anything. Each block file is
// read whole before it is decoded, and the server replaces its files whole,
// so a reader may run beside a running server: it sees the old file or the
// new one, never half of one.
//
// No state is kept between calls; an object is used by one thread at a
// time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mapblock.h"
#include "mapdatabase_files.h"
#include "utility.h"

class MapDirectory
{
public:
	explicit MapDirectory(const std::string &path);

	const std::string &path() const { return m_path; }

	// The path names a directory that can be listed.
	bool exists() const;

	// The positions of the stored sectors, ascending; entries of "sectors/"
	// whose names are not sector names are passed over.
	std::vector<v2s16> listSectors() const;

	// The block Ys stored in the sector's directory, ascending; files whose
	// names are not block names (the sector's "heightmap") are passed over.
	std::vector<s16> listBlocks(v2s16 sector) const;

	// The block at block position p as its file holds it, without its
	// objects and without a parent. Throws FileNotGoodException when the
	// file cannot be read, VersionMismatchException for a version the
	// server does not read and SerializationError for damaged data.
	std::unique_ptr<MapBlock> readBlock(v3s16 p) const;

private:
	std::string m_path;
	// Only its readers are called.
	mutable MapDatabaseFiles m_files;
};

// The block a stored record holds (the version byte, then the block as
// MapBlock::deSerialize reads it, objects last), at p, without its objects
// and without a parent. Throws as MapDirectory::readBlock does.
std::unique_ptr<MapBlock> decodeBlockRecord(v3s16 p, const std::string &bytes);
