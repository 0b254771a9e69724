// Where the map renderer reads a world: the sectors it has, the blocks of a
// sector and the nodes of a block. One interface for a map directory, a
// database and the server's live map, so that every picture of a world is
// drawn by the same code.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mapblock.h"
#include "mapdatabase.h"
#include "mapdirectory.h"
#include "utility.h"

class BlockSource
{
public:
	virtual ~BlockSource() = default;

	// The positions of the sectors that may hold blocks, ascending.
	virtual std::vector<v2s16> listSectors() = 0;
	// The Ys of the blocks the sector holds, ascending.
	virtual std::vector<s16> listBlocks(v2s16 sector) = 0;
	// The nodes of the block at p, one of those listBlocks named. Throws
	// BaseException (with the reason) when it cannot be read.
	virtual std::unique_ptr<MapBlock> readBlock(v3s16 p) = 0;
};

// A world kept in files: reads through a MapDirectory, which never writes.
class DirectorySource : public BlockSource
{
public:
	explicit DirectorySource(const MapDirectory &map) : m_map(map) {}

	std::vector<v2s16> listSectors() override { return m_map.listSectors(); }
	std::vector<s16> listBlocks(v2s16 sector) override { return m_map.listBlocks(sector); }
	std::unique_ptr<MapBlock> readBlock(v3s16 p) override { return m_map.readBlock(p); }

private:
	const MapDirectory &m_map;
};

// A world kept in a database (or any MapDatabase): a sector's blocks are
// fetched together when it is listed, and decoded one by one as they are
// read. Only the database's readers are called.
class DatabaseSource : public BlockSource
{
public:
	explicit DatabaseSource(MapDatabase &database) : m_database(database) {}

	std::vector<v2s16> listSectors() override;
	std::vector<s16> listBlocks(v2s16 sector) override;
	std::unique_ptr<MapBlock> readBlock(v3s16 p) override;

private:
	MapDatabase &m_database;
	// The records of the sector listed last.
	v2s16 m_sector;
	std::map<s16, std::string> m_blocks;
};
