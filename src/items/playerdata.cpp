#include "playerdata.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "exceptions.h"
#include "player.h"

namespace
{

// The shortest "%g" form that reads back as the same f32.
std::string floatText(f32 value)
{
	char text[32];
	for (int digits = 6; digits <= 9; digits++) {
		snprintf(text, sizeof(text), "%.*g", digits, (double)value);
		if (strtof(text, nullptr) == value)
			break;
	}
	return text;
}

bool readFloat(std::istream &is, f32 &value)
{
	std::string word;
	if (!(is >> word))
		return false;
	char *end = nullptr;
	value = strtof(word.c_str(), &end);
	return end == word.c_str() + word.size() && std::isfinite(value);
}

} // namespace

PlayerData playerDataOf(const Player &player)
{
	PlayerData data;
	data.position = player.getPosition();
	std::ostringstream inventory;
	player.inventory.serialize(inventory);
	data.inventory = inventory.str();
	return data;
}

std::string encodePlayerData(const PlayerData &data)
{
	return "position " + floatText(data.position.X) + " " + floatText(data.position.Y) + " " +
	       floatText(data.position.Z) + "\ninventory\n" + data.inventory;
}

bool decodePlayerData(const std::string &bytes, PlayerData &data)
{
	std::istringstream is(bytes);
	std::string line;
	if (!std::getline(is, line))
		return false;
	std::istringstream position(line);
	std::string word, rest;
	if (!(position >> word) || word != "position" || !readFloat(position, data.position.X) ||
			!readFloat(position, data.position.Y) || !readFloat(position, data.position.Z) ||
			position >> rest)
		return false;
	if (!std::getline(is, line) || line != "inventory")
		return false;
	const std::streampos inventory_start = is.tellg();
	try {
		Inventory inventory;
		inventory.deSerialize(is);
	} catch (SerializationError &) {
		return false;
	}
	const std::streampos inventory_end = is.tellg();
	if (inventory_end != std::streampos(-1) && (size_t)inventory_end != bytes.size())
		return false;
	data.inventory = bytes.substr((size_t)inventory_start);
	return true;
}

bool applyPlayerData(const PlayerData &data, Player &player, bool with_inventory)
{
	if (with_inventory) {
		Inventory stored;
		try {
			std::istringstream is(data.inventory);
			stored.deSerialize(is);
		} catch (SerializationError &) {
			return false;
		}
		for (const char *name : {"main", "craft", "craftresult"}) {
			const InventoryList *mine = player.inventory.getList(name);
			const InventoryList *kept = stored.getList(name);
			if (mine == nullptr || kept == nullptr || kept->getSize() != mine->getSize())
				return false;
		}
		for (const char *name : {"main", "craft", "craftresult"})
			*player.inventory.getList(name) = *stored.getList(name);
	}
	player.setPosition(data.position);
	return true;
}
