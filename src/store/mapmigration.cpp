#include "mapmigration.h"

#include <vector>

namespace
{

// A progress line after every this many blocks.
constexpr u32 PROGRESS_STEP = 10000;

std::string positionText(v3s16 p)
{
	return "(" + std::to_string(p.X) + "," + std::to_string(p.Y) + "," + std::to_string(p.Z) + ")";
}

std::string positionText(v2s16 p)
{
	return "(" + std::to_string(p.X) + "," + std::to_string(p.Y) + ")";
}

void checkEmpty(MapDatabase &to)
{
	std::string bytes;
	if (to.loadMasterHeightmap(bytes) || !to.listSectors().empty() ||
			!to.listPlayers().empty())
		throw MapDatabaseException(std::string("The target ") + to.backendName() +
				" already holds a world; migrating would mix two worlds");
}

// What migration copies and checks: the lists the source gives at the start.
struct WorldIndex {
	std::vector<v2s16> sectors;
	std::vector<std::string> players;
};

MigrationCounts copyRecords(MapDatabase &from, MapDatabase &to, const WorldIndex &index,
		std::ostream &progress)
{
	MigrationCounts counts;
	std::string bytes;
	if (!from.loadMasterHeightmap(bytes))
		throw MapDatabaseException(std::string("The ") + from.backendName() +
				" world has no master heightmap");
	to.beginSave();
	try {
		to.saveMasterHeightmap(bytes);
		for (v2s16 sector : index.sectors) {
			if (from.loadSectorMeta(sector, bytes)) {
				to.saveSectorMeta(sector, bytes);
				counts.sectors++;
			}
			from.loadSectorBlocks(sector, [&](StoredBlock &block) {
				to.saveBlock(v3s16(sector.X, block.y, sector.Y), block.bytes);
				if (++counts.blocks % PROGRESS_STEP == 0)
					progress << "Migration: copied " << counts.blocks << " blocks" << std::endl;
			});
		}
		for (const std::string &name : index.players) {
			if (from.loadPlayer(name, bytes)) {
				to.savePlayer(name, bytes);
				counts.players++;
			}
		}
		for (const std::string &plugin : from.listPluginStorage()) {
			if (from.loadPluginStorage(plugin, bytes))
				to.savePluginStorage(plugin, bytes);
		}
		to.endSave();
	} catch (...) {
		to.abortSave();
		throw;
	}
	return counts;
}

void mismatch(const std::string &what)
{
	throw MapDatabaseException("Migration check failed: " + what +
			" reads back different from what was copied");
}

MigrationCounts compareRecords(MapDatabase &from, MapDatabase &to, const WorldIndex &index,
		std::ostream &progress)
{
	MigrationCounts counts;
	std::string expected, found;
	from.loadMasterHeightmap(expected);
	if (!to.loadMasterHeightmap(found) || found != expected)
		mismatch("the master heightmap");
	for (v2s16 sector : index.sectors) {
		if (from.loadSectorMeta(sector, expected)) {
			if (!to.loadSectorMeta(sector, found) || found != expected)
				mismatch("the metadata of sector " + positionText(sector));
			counts.sectors++;
		}
		from.loadSectorBlocks(sector, [&](StoredBlock &block) {
			v3s16 p(sector.X, block.y, sector.Y);
			if (!to.loadBlock(p, found) || found != block.bytes)
				mismatch("block " + positionText(p));
			if (++counts.blocks % PROGRESS_STEP == 0)
				progress << "Migration: checked " << counts.blocks << " blocks" << std::endl;
		});
	}
	for (const std::string &name : index.players) {
		if (!from.loadPlayer(name, expected))
			continue;
		if (!to.loadPlayer(name, found) || found != expected)
			mismatch("a player");
		counts.players++;
	}
	for (const std::string &plugin : from.listPluginStorage()) {
		if (from.loadPluginStorage(plugin, expected) &&
				(!to.loadPluginStorage(plugin, found) || found != expected))
			mismatch("the storage of plugin " + plugin);
	}
	return counts;
}

} // namespace

MigrationCounts migrateMapRecords(MapDatabase &from, MapDatabase &to, std::ostream &progress)
{
	checkEmpty(to);
	const WorldIndex index{from.listSectors(), from.listPlayers()};
	MigrationCounts copied = copyRecords(from, to, index, progress);
	MigrationCounts checked = compareRecords(from, to, index, progress);
	if (checked.blocks != copied.blocks || checked.sectors != copied.sectors ||
			checked.players != copied.players)
		throw MapDatabaseException("Migration check failed: the world changed while it was copied");
	return copied;
}
