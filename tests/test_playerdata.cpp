// What is kept of a player between visits: its stored form, and how it is
// given back to a player; the store that decides what a save writes; and
// the list of bans.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "banlist.h"
#include "childprocess.h"
#include "inventory.h"
#include "player.h"
#include "playerdata.h"
#include "playerstore.h"
#include "scratchdir.h"

namespace
{

std::string inventoryText(const Player &player)
{
	std::ostringstream os;
	player.inventory.serialize(os);
	return os.str();
}

// A player with things in each of its lists, somewhere odd.
void fill(Player &player)
{
	player.setPosition(v3f(-12.34f, 1e-7f, 1234567.0f));
	player.inventory.getList("main")->addItem(new MaterialItem(CONTENT_STONE, 12));
	player.inventory.getList("main")->changeItem(31, new ToolItem("STPick", 300));
	player.inventory.getList("craft")->changeItem(4, new CraftItem("Stick", 2));
	player.inventory.getList("craftresult")->changeItem(0, new CraftItem("Stick", 4));
}

} // namespace

TEST(PlayerData, StoredFormReadsBackExactly)
{
	ServerRemotePlayer player;
	fill(player);
	const std::string bytes = encodePlayerData(playerDataOf(player));
	EXPECT_EQ(bytes.substr(0, bytes.find('\n')), "position -12.34 1e-07 1234567");
	EXPECT_EQ(bytes.substr(bytes.find('\n') + 1), "inventory\n" + inventoryText(player));

	PlayerData data;
	ASSERT_TRUE(decodePlayerData(bytes, data));
	ServerRemotePlayer back;
	ASSERT_TRUE(applyPlayerData(data, back, true));
	EXPECT_EQ(back.getPosition().X, player.getPosition().X);
	EXPECT_EQ(back.getPosition().Y, player.getPosition().Y);
	EXPECT_EQ(back.getPosition().Z, player.getPosition().Z);
	EXPECT_EQ(inventoryText(back), inventoryText(player));
	EXPECT_EQ(encodePlayerData(playerDataOf(back)), bytes);
}

TEST(PlayerData, DamagedFormsAreRefused)
{
	const std::string inventory = inventoryText(ServerRemotePlayer());
	struct Case {
		const char *why;
		std::string bytes;
	};
	const Case cases[] = {
		{"empty", ""},
		{"no inventory", "position 1 2 3\n"},
		{"two numbers", "position 1 2\ninventory\n" + inventory},
		{"four numbers", "position 1 2 3 4\ninventory\n" + inventory},
		{"not a number", "position 1 x 3\ninventory\n" + inventory},
		{"half a number", "position 1 2y 3\ninventory\n" + inventory},
		{"infinite", "position 1 inf 3\ninventory\n" + inventory},
		{"not a number at all", "position nan 2 3\ninventory\n" + inventory},
		{"other word", "place 1 2 3\ninventory\n" + inventory},
		{"inventory cut", "position 1 2 3\ninventory\nList main 32\nEmpty\n"},
		{"unknown item", "position 1 2 3\ninventory\nList main 1\nItem Gold 1\nend\nend\n"},
		{"bytes after it", "position 1 2 3\ninventory\n" + inventory + "more\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.why);
		PlayerData data;
		EXPECT_FALSE(decodePlayerData(c.bytes, data));
	}
	PlayerData data;
	EXPECT_TRUE(decodePlayerData("position 1 2 3\ninventory\n" + inventory, data));
}

// A stored inventory whose lists are not the player's own changes nothing;
// without the inventory only the position is taken.
TEST(PlayerData, ListsAreTakenByNameAndSizeOnly)
{
	ServerRemotePlayer stored;
	fill(stored);
	PlayerData full = playerDataOf(stored);
	struct Case {
		const char *why;
		std::string inventory;
		bool with_inventory;
		bool applies;
	};
	const Case cases[] = {
		{"all three lists", full.inventory, true, true},
		{"position only", "List main 2\nEmpty\nend\nend\n", false, true},
		{"a list missing", "List main 32\nend\nList craft 9\nend\nend\n", true, false},
		{"a list of another size",
				"List main 31\nend\nList craft 9\nend\nList craftresult 1\nend\nend\n", true,
				false},
		{"not an inventory", "rubbish\n", true, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.why);
		ServerRemotePlayer player;
		player.inventory.getList("main")->addItem(new MaterialItem(CONTENT_MUD, 1));
		const std::string before = inventoryText(player);
		PlayerData data{v3f(5, 6, 7), c.inventory};
		EXPECT_EQ(applyPlayerData(data, player, c.with_inventory), c.applies);
		EXPECT_EQ(player.getPosition().X, c.applies ? 5 : 0);
		if (c.applies && c.with_inventory)
			EXPECT_EQ(inventoryText(player), inventoryText(stored));
		else
			EXPECT_EQ(inventoryText(player), before);
	}
}

namespace
{

// A storage that only keeps player records, and can be told to fail.
class PlayerRecords : public MapDatabase
{
public:
	const char *backendName() const override { return "test"; }
	bool holdsWorld() override { return !players.empty(); }
	void beginSave() override
	{
		in_save.clear();
		grouping = true;
	}
	void endSave() override
	{
		grouping = false;
		if (failing)
			throw MapStorageUnavailableException("gone");
		for (const auto &record : in_save)
			players[record.first] = record.second;
	}
	void abortSave() override
	{
		in_save.clear();
		grouping = false;
	}
	void saveMasterHeightmap(const std::string &) override {}
	bool loadMasterHeightmap(std::string &) override { return false; }
	void saveSectorMeta(v2s16, const std::string &) override {}
	bool loadSectorMeta(v2s16, std::string &) override { return false; }
	void saveBlock(v3s16, const std::string &) override {}
	bool loadBlock(v3s16, std::string &) override { return false; }
	void loadSectorBlocks(v2s16, const std::function<void(StoredBlock &)> &) override {}
	std::vector<v2s16> listSectors() override { return {}; }
	void savePlayer(const std::string &name, const std::string &bytes) override
	{
		writes++;
		if (grouping) {
			in_save[name] = bytes;
			return;
		}
		if (failing)
			throw MapStorageUnavailableException("gone");
		players[name] = bytes;
	}
	bool loadPlayer(const std::string &name, std::string &bytes) override
	{
		auto found = players.find(name);
		if (found == players.end())
			return false;
		bytes = found->second;
		return true;
	}
	std::vector<std::string> listPlayers() override { return {}; }
	void savePluginStorage(const std::string &, const std::string &) override {}
	bool loadPluginStorage(const std::string &, std::string &) override { return false; }
	std::vector<std::string> listPluginStorage() override { return {}; }

	std::map<std::string, std::string> players;
	std::map<std::string, std::string> in_save;
	bool grouping = false;
	bool failing = false;
	int writes = 0;
};

// What the map's save does with the store: one group, marked stored only
// when the group is.
bool save(PlayerStore &store, PlayerRecords &db)
{
	db.beginSave();
	store.writeRecords(db);
	try {
		db.endSave();
	} catch (MapDatabaseException &) {
		db.abortSave();
		return false;
	}
	store.recordsStored();
	return true;
}

} // namespace

TEST(PlayerStore, OnlyChangedRecordsAreSavedAndAFailedSaveLosesNothing)
{
	PlayerRecords db;
	db.players["Alice"] = "old";
	PlayerStore store;
	std::string bytes;
	ASSERT_TRUE(store.join(db, "Alice", bytes));
	EXPECT_EQ(bytes, "old");
	EXPECT_FALSE(store.join(db, "Bob", bytes));

	// Unchanged: nothing to write.
	store.keep("Alice", "old");
	EXPECT_EQ(store.waitingCount(), 0u);
	ASSERT_TRUE(save(store, db));
	EXPECT_EQ(db.writes, 0);

	store.keep("Alice", "new");
	store.keep("Bob", "first");
	db.failing = true;
	EXPECT_FALSE(save(store, db));
	EXPECT_EQ(db.players["Alice"], "old");
	EXPECT_EQ(store.waitingCount(), 2u) << "both wait for the next save";

	// Bob leaves while the storage is away, and comes back before it is:
	// he gets his newest record, not the stored one.
	store.leave("Bob");
	EXPECT_EQ(store.waitingCount(), 2u);
	ASSERT_TRUE(store.join(db, "Bob", bytes));
	EXPECT_EQ(bytes, "first");

	db.failing = false;
	ASSERT_TRUE(save(store, db));
	EXPECT_EQ(db.players["Alice"], "new");
	EXPECT_EQ(db.players["Bob"], "first");
	EXPECT_EQ(store.waitingCount(), 0u);
	db.writes = 0;
	store.keep("Alice", "new");
	store.keep("Bob", "first");
	ASSERT_TRUE(save(store, db));
	EXPECT_EQ(db.writes, 0) << "stored records are not written again";

	// A player leaving is written at once, on its own; when that fails,
	// with the next save.
	store.keep("Alice", "left");
	store.leave("Alice");
	db.failing = true;
	EXPECT_THROW(store.writeNow(db, "Alice"), MapDatabaseException);
	EXPECT_EQ(store.waitingCount(), 1u);
	db.failing = false;
	store.writeNow(db, "Alice");
	EXPECT_EQ(db.players["Alice"], "left");
	EXPECT_EQ(store.waitingCount(), 0u);
}

// The address forms a ban reads, and the one it keeps.
TEST(BanList, AddressesAreKeptInOneForm)
{
	struct Case {
		const char *text;
		const char *kept; // nullptr: not an address, a name
	};
	const Case cases[] = {
		{"127.0.0.1", "127.0.0.1"},
		{"2001:DB8:0:0::1", "2001:db8::1"},
		{"::ffff:10.0.0.7", "10.0.0.7"},
		{"::1", "::1"},
		{"10.0.0", nullptr},
		{"10.0.0.256", nullptr},
		{"Alice", nullptr},
		{"1.2.3.4 ", nullptr},
		{"", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		std::string kept;
		EXPECT_EQ(canonicalBanAddress(c.text, kept), c.kept != nullptr);
		if (c.kept) {
			EXPECT_EQ(kept, c.kept);
		}
	}
}

TEST(BanList, KeptInAFileThatReadsBack)
{
	ScratchDir dir;
	const std::string path = dir.path() + "/bans.txt";
	std::string error;
	BanList bans(path);
	ASSERT_TRUE(bans.load(error)) << "a missing file is an empty list";
	EXPECT_TRUE(bans.entries().empty());
	ASSERT_TRUE(bans.add("Big Bob", error));
	ASSERT_TRUE(bans.add("::ffff:10.0.0.7", error));
	ASSERT_TRUE(bans.add("Big Bob", error));
	EXPECT_EQ(readWholeFile(path), "Big Bob\n10.0.0.7\n");
	EXPECT_TRUE(bans.isNameBanned("Big Bob"));
	EXPECT_FALSE(bans.isNameBanned("big bob"));
	EXPECT_FALSE(bans.isNameBanned("10.0.0.7")) << "an address is no name";
	EXPECT_TRUE(bans.isAddressBanned(0x0a000007));
	EXPECT_FALSE(bans.isAddressBanned(0x0a000008));

	// Edited by hand: a Windows line end, an empty line, a second spelling.
	std::ofstream(path) << "Carol\r\n\n10.0.0.7\n0:0:0:0:0:ffff:a00:7\n";
	BanList reread(path);
	ASSERT_TRUE(reread.load(error));
	EXPECT_EQ(reread.entries(), (std::vector<std::string>{"Carol", "10.0.0.7"}));
	EXPECT_FALSE(reread.remove("Dave", error));
	EXPECT_EQ(error, "");
	ASSERT_TRUE(reread.remove("Carol", error));
	EXPECT_EQ(readWholeFile(path), "10.0.0.7\n");
}
