// What the server keeps of a player between visits, stored by name in the
// world's backend: where the player stands and what it carries.
//
// Stored form, text in lines:
//   position <x> <y> <z>   world units (the player's feet), each number in
//                          the shortest form that reads back the same f32
//   inventory              then the lines of Inventory::serialize, up to
//                          and with its "end"
// Nothing may follow. The craft result is stored as it stands and made
// anew from the craft grid before the inventory is sent again.
#pragma once

#include <string>

#include "utility.h"

class Player;

struct PlayerData {
	v3f position;
	// Inventory::serialize's text of the player's inventory.
	std::string inventory;
};

// The data of player as it stands now.
PlayerData playerDataOf(const Player &player);

std::string encodePlayerData(const PlayerData &data);
// False, with data unspecified, when bytes is not the stored form: a line
// missing or out of order, a number that does not read or is not finite,
// an inventory that does not read, or bytes after it.
bool decodePlayerData(const std::string &bytes, PlayerData &data);

// Gives player the stored position and, with with_inventory, the stored
// items, list by list: each of the player's lists takes the stored list of
// its name and size. False, with the player left unchanged, when the
// inventory lacks one of the player's lists (or has it in another size)
// or does not read.
bool applyPlayerData(const PlayerData &data, Player &player, bool with_inventory);
