#include "mapmigration.h"

#include <vector>

#include "filesys.h"
#include "mapdatabase_files.h"

namespace
{

// A progress line after every this many blocks.
constexpr u32 PROGRESS_STEP = 10000;

// Where a files target is built before it is moved into place.
const char *const FILES_TARGET_DIR = ".migrating-files";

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

// The damaged records met while copying, each named on the progress
// stream as it is met.
class DamageReport
{
public:
	DamageReport(const MigrationOptions &options, std::ostream &progress)
		: m_options(options), m_progress(progress)
	{
	}

	// Notes the record what when why is not empty; true when the record is
	// to be copied.
	bool check(const std::string &what, const std::string &why)
	{
		if (why.empty())
			return true;
		m_damaged++;
		m_progress << "Migration: " << what << " cannot be read (" << why << ")"
			   << (m_options.copy_damaged ? ", copied as it is" : "") << std::endl;
		return m_options.copy_damaged;
	}
	// A record the source could not hand over: never copied.
	void unreadable(const std::string &what, const std::string &why)
	{
		m_damaged++;
		m_progress << "Migration: " << what << " cannot be read from the source (" << why
			   << "), not copied" << std::endl;
	}
	u32 damaged() const { return m_damaged; }
	// Throws when damage was met and copying it was not asked for.
	void refuseUnlessAsked() const
	{
		if (m_damaged != 0 && !m_options.copy_damaged)
			throw MapDatabaseException(std::to_string(m_damaged) +
					" records cannot be read (named above); nothing was migrated. "
					"Mend or restore them, or run again with --copy-damaged to copy "
					"them as they are");
	}

private:
	const MigrationOptions &m_options;
	std::ostream &m_progress;
	u32 m_damaged = 0;
};

void copySector(MapDatabase &from, MapDatabase &to, v2s16 sector,
		const MigrationRecordCheck &check, DamageReport &damage, MigrationCounts &counts,
		std::ostream &progress)
{
	std::string bytes;
	if (from.loadSectorMeta(sector, bytes)) {
		if (damage.check("the metadata of sector " + positionText(sector),
				    check.sector_meta(sector, bytes)))
			to.saveSectorMeta(sector, bytes);
		counts.sectors++;
	}
	from.loadSectorBlocks(sector, [&](StoredBlock &block) {
		v3s16 p(sector.X, block.y, sector.Y);
		if (!block.error.empty()) {
			damage.unreadable("block " + positionText(p), block.error);
			return;
		}
		if (damage.check("block " + positionText(p), check.block(p, block.bytes)))
			to.saveBlock(p, block.bytes);
		if (++counts.blocks % PROGRESS_STEP == 0)
			progress << "Migration: copied " << counts.blocks << " blocks" << std::endl;
	});
}

MigrationCounts copyRecords(MapDatabase &from, MapDatabase &to, const WorldIndex &index,
		const MigrationRecordCheck &check, const MigrationOptions &options,
		std::ostream &progress)
{
	MigrationCounts counts;
	DamageReport damage(options, progress);
	std::string bytes;
	if (!from.loadMasterHeightmap(bytes))
		throw MapDatabaseException(std::string("The ") + from.backendName() +
				" world has no master heightmap");
	to.beginSave();
	try {
		if (damage.check("the master heightmap", check.master_heightmap(bytes)))
			to.saveMasterHeightmap(bytes);
		for (v2s16 sector : index.sectors)
			copySector(from, to, sector, check, damage, counts, progress);
		for (const std::string &name : index.players) {
			if (!from.loadPlayer(name, bytes))
				continue;
			if (damage.check("the player \"" + name + "\"", check.player(bytes)))
				to.savePlayer(name, bytes);
			counts.players++;
		}
		for (const std::string &plugin : from.listPluginStorage()) {
			if (from.loadPluginStorage(plugin, bytes))
				to.savePluginStorage(plugin, bytes);
		}
		damage.refuseUnlessAsked();
		to.endSave();
	} catch (...) {
		to.abortSave();
		throw;
	}
	counts.damaged = damage.damaged();
	return counts;
}

void mismatch(const std::string &what)
{
	throw MapDatabaseException("Migration check failed: " + what +
			" reads back different from what was copied");
}

// Every record `from` holds reads back the same from `to`; the records
// left out as unreadable are passed over. Throws when the records checked
// are not the ones copied (the world changed meanwhile).
void compareRecords(MapDatabase &from, MapDatabase &to, const WorldIndex &index,
		const MigrationCounts &copied, std::ostream &progress)
{
	u32 blocks = 0, metas = 0, players = 0;
	std::string expected, found;
	from.loadMasterHeightmap(expected);
	if (!to.loadMasterHeightmap(found) || found != expected)
		mismatch("the master heightmap");
	for (v2s16 sector : index.sectors) {
		if (from.loadSectorMeta(sector, expected)) {
			if (!to.loadSectorMeta(sector, found) || found != expected)
				mismatch("the metadata of sector " + positionText(sector));
			metas++;
		}
		from.loadSectorBlocks(sector, [&](StoredBlock &block) {
			if (!block.error.empty())
				return;
			v3s16 p(sector.X, block.y, sector.Y);
			if (!to.loadBlock(p, found) || found != block.bytes)
				mismatch("block " + positionText(p));
			if (++blocks % PROGRESS_STEP == 0)
				progress << "Migration: checked " << blocks << " blocks" << std::endl;
		});
	}
	for (const std::string &name : index.players) {
		if (!from.loadPlayer(name, expected))
			continue;
		if (!to.loadPlayer(name, found) || found != expected)
			mismatch("the player \"" + name + "\"");
		players++;
	}
	for (const std::string &plugin : from.listPluginStorage()) {
		if (from.loadPluginStorage(plugin, expected) &&
				(!to.loadPluginStorage(plugin, found) || found != expected))
			mismatch("the storage of plugin " + plugin);
	}
	if (blocks != copied.blocks || metas != copied.sectors || players != copied.players)
		throw MapDatabaseException("Migration check failed: the world changed while it was copied");
}

// Puts the files world built in built_dir in place in dir: the sectors,
// the players, the plugins' storage, then the master heightmap, then the
// directory synced.
void moveFilesWorldIntoPlace(const std::string &built_dir, const std::string &dir)
{
	for (const char *name : {"sectors", "players", "plugin_storage", "master_heightmap"}) {
		std::string built = built_dir + "/" + name;
		if (fs::PathExists(built) && std::rename(built.c_str(), (dir + "/" + name).c_str()) != 0)
			throw MapDatabaseException("Cannot move the migrated " + std::string(name) +
					" into \"" + dir + "\"");
	}
	if (!fs::SyncDirectory(dir))
		throw MapDatabaseException("Cannot sync \"" + dir + "\"");
}

MigrationCounts migrateIntoFiles(const std::string &dir, MapDatabase &from,
		const MapStorageSettings &target, const MigrationRecordCheck &check,
		const MigrationOptions &options, std::ostream &progress)
{
	std::unique_ptr<MapDatabase> in_place = openMapBackend(dir, target, progress);
	checkEmpty(*in_place);
	const std::string built_dir = dir + "/" + FILES_TARGET_DIR;
	fs::RemoveTree(built_dir);
	MigrationCounts counts;
	try {
		MapDatabaseFiles built(built_dir, progress);
		const WorldIndex index{from.listSectors(), from.listPlayers()};
		counts = copyRecords(from, built, index, check, options, progress);
		compareRecords(from, built, index, counts, progress);
		moveFilesWorldIntoPlace(built_dir, dir);
	} catch (...) {
		fs::RemoveTree(built_dir);
		throw;
	}
	fs::RemoveTree(built_dir);
	return counts;
}

} // namespace

MigrationCounts migrateMapRecords(MapDatabase &from, MapDatabase &to,
		const MigrationRecordCheck &check, const MigrationOptions &options,
		std::ostream &progress)
{
	checkEmpty(to);
	const WorldIndex index{from.listSectors(), from.listPlayers()};
	MigrationCounts copied = copyRecords(from, to, index, check, options, progress);
	compareRecords(from, to, index, copied, progress);
	return copied;
}

MigrationCounts migrateMapDirectory(const std::string &dir, const MapStorageSettings &from,
		const std::string &target, const MigrationRecordCheck &check,
		const MigrationOptions &options, std::ostream &progress)
{
	std::string held = worldBackendOfDirectory(dir);
	if (held != from.backend)
		throw MapDatabaseException("The map directory \"" + dir + "\" holds its world in " +
				held + ", not in " + from.backend + " (the setting map_backend)");
	if (target == from.backend)
		throw MapDatabaseException("The world is already in " + target);
	std::unique_ptr<MapDatabase> source = openMapDatabase(dir, from, progress);
	MapStorageSettings target_storage = from;
	target_storage.backend = target;
	MigrationCounts counts;
	if (target == "files") {
		counts = migrateIntoFiles(dir, *source, target_storage, check, options, progress);
	} else {
		std::unique_ptr<MapDatabase> to = openMapBackend(dir, target_storage, progress);
		counts = migrateMapRecords(*source, *to, check, options, progress);
	}
	writeWorldBackendMarker(dir, target);
	return counts;
}
