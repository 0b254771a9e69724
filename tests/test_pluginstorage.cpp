// The plugins' storage tables: their record bytes, and their life in the
// world of every backend (saved with the map, read back after reopening,
// names that could leave their place refused, carried by a migration).
#include <gtest/gtest.h>

#include <sstream>

#include "maptesthelpers.h"
#include "mapmigration.h"
#include "recordcheck.h"
#include "pluginstorage.h"
#include "scratchdir.h"
#include "settings.h"
#include "testworld.h"

namespace
{

TEST(PluginStorageRecord, TablesRoundTripAndDamageIsRefused)
{
	const PluginStorage::Table table = {
		{"", "empty key"}, {"name:Alice", "yes"}, {"radius", "16"},
		{"binary", std::string("\0\xff\n", 3)},
	};
	const std::string bytes = PluginStorage::serialize(table);
	PluginStorage::Table read;
	ASSERT_TRUE(PluginStorage::deserialize(bytes, read));
	EXPECT_EQ(read, table);
	EXPECT_EQ(PluginStorage::serialize({}), std::string("\x01\0\0\0\0", 5));
	EXPECT_EQ(PluginStorage::serialize({{"k", "vv"}}),
			std::string("\x01\0\0\0\x01\0\0\0\x01k\0\0\0\x02vv", 16));

	struct Case {
		const char *what;
		std::string bytes;
	};
	const Case damaged[] = {
		{"nothing", ""},
		{"another version", "\x02" + bytes.substr(1)},
		{"cut in the count", bytes.substr(0, 3)},
		{"cut in a value", bytes.substr(0, bytes.size() - 1)},
		{"bytes after the last entry", bytes + "x"},
		{"a length past the end", std::string("\x01\0\0\0\x01\xff\xff\xff\xff", 9)},
	};
	for (const Case &c : damaged) {
		SCOPED_TRACE(c.what);
		EXPECT_FALSE(PluginStorage::deserialize(c.bytes, read));
	}
}

TEST(PluginStorageRecord, OnlySafeNamesAreTableNames)
{
	for (const char *name : {"protect", "where", "a_b-C9"})
		EXPECT_TRUE(PluginStorage::isPluginName(name)) << name;
	for (const char *name : {"", "..", "../x", "/abs", "a b", "a.b", "\x01", "\xc3\xa9"})
		EXPECT_FALSE(PluginStorage::isPluginName(name)) << name;
	EXPECT_FALSE(PluginStorage::isPluginName(std::string(65, 'a')));
}

class PluginStorageWorld : public ::testing::TestWithParam<const char *>
{
protected:
	void SetUp() override
	{
		resetMapSettings();
		world = makeTestWorld(GetParam(), dir.path() + "/map");
		if (!world.usable)
			GTEST_SKIP() << world.why;
	}
	void TearDown() override
	{
		g_settings.set("map_backend", "files");
		g_settings.set("pgsql_connection", "");
	}

	ScratchDir dir;
	TestWorld world;
};

TEST_P(PluginStorageWorld, TablesAreSavedWithTheMap)
{
	{
		auto map = world.openMap();
		std::string error;
		PluginStorage::Table *table = map->pluginStorage("protect", error);
		ASSERT_NE(table, nullptr) << error;
		EXPECT_TRUE(table->empty());
		(*table)["radius"] = "8";
		map->pluginStorageChanged("protect");
		// Read but never changed: not written.
		ASSERT_NE(map->pluginStorage("where", error), nullptr);
		map->save(true);
	}
	auto store = world.openStore();
	std::string bytes;
	ASSERT_TRUE(store->loadPluginStorage("protect", bytes));
	PluginStorage::Table stored;
	ASSERT_TRUE(PluginStorage::deserialize(bytes, stored));
	EXPECT_EQ(stored, (PluginStorage::Table{{"radius", "8"}}));
	EXPECT_FALSE(store->loadPluginStorage("where", bytes));
	EXPECT_EQ(store->listPluginStorage(), std::vector<std::string>{"protect"});

	for (const char *name : {"../escape", "", "a/b"}) {
		EXPECT_THROW(store->savePluginStorage(name, "x"), MapDatabaseException) << name;
		EXPECT_THROW(store->loadPluginStorage(name, bytes), MapDatabaseException) << name;
	}
	// A damaged table is reported, not replaced by an empty one.
	store->savePluginStorage("broken", "not a table");
	store.reset();
	auto map = world.openMap();
	std::string error;
	EXPECT_EQ(map->pluginStorage("broken", error), nullptr);
	EXPECT_EQ(error, "The stored table of plugin broken is damaged");
	PluginStorage::Table *table = map->pluginStorage("protect", error);
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(*table, stored);
}

TEST_P(PluginStorageWorld, MigrationCarriesTheTables)
{
	{
		auto map = world.openMap();
		std::string error;
		(*map->pluginStorage("protect", error))["name:Alice"] = "yes";
		map->pluginStorageChanged("protect");
		map->save(true);
	}
	const std::string target = GetParam() == std::string("files") ? "sqlite3" : "files";
	std::ostringstream progress;
	migrateMapDirectory(world.dir, world.storage(), target, serverMapRecordCheck(),
			MigrationOptions(), progress);
	MapStorageSettings moved = world.storage();
	moved.backend = target;
	auto store = openMapBackend(world.dir, moved, progress);
	std::string bytes;
	ASSERT_TRUE(store->loadPluginStorage("protect", bytes)) << progress.str();
	PluginStorage::Table stored;
	ASSERT_TRUE(PluginStorage::deserialize(bytes, stored));
	EXPECT_EQ(stored, (PluginStorage::Table{{"name:Alice", "yes"}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, PluginStorageWorld, ::testing::ValuesIn(ALL_MAP_BACKENDS),
		[](const ::testing::TestParamInfo<const char *> &info) {
			return std::string(info.param);
		});

} // namespace
