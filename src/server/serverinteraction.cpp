// The commands with which a joined player changes the world and its
// inventory: each is decoded, handed to the rules of play (with the plugins
// as their guard), and what the rules ask for is sent. All run inside
// processData with the environment lock and the connection lock held.
#include <sstream>

#include "crafting.h"
#include "playrules.h"
#include "protocol.h"
#include "server.h"

void Server::sendInventory(u16 peer_id)
{
	DSTACK(__PRETTY_FUNCTION__);
	Player *player = m_env.getPlayer(peer_id);
	if (player == nullptr)
		return;
	fillCraftResult(&player->inventory);
	std::ostringstream os(std::ios_base::binary);
	player->inventory.serialize(os);
	toclient::Inventory message;
	message.text = os.str();
	sendToPeer(peer_id, 0, encode(message), true);
}

PlayRules Server::playRules()
{
	return PlayRules(m_env, m_simulation.activeWaterNodes(), m_settings.play, &m_plugins);
}

bool Server::hearsOfNode(RemoteClient &client, v3s16 node)
{
	return client.mayHoldBlock(m_env, getNodeBlockPos(node));
}

void Server::sendOutcome(u16 peer_id, const PlayOutcome &outcome)
{
	noteMapChanges(outcome.modified_blocks);
	for (const v3s16 &p : outcome.removed_nodes) {
		toclient::RemoveNode removed;
		removed.pos = p;
		const std::string message = encode(removed);
		for (auto &entry : m_clients) {
			if (entry.first == peer_id)
				continue;
			if (entry.second->serialization_version == SER_FMT_VER_INVALID)
				continue;
			if (hearsOfNode(*entry.second, p))
				sendToPeer(entry.first, 0, message, true);
		}
	}
	RemoteClient *client = getClient(peer_id);
	if (outcome.built)
		client->m_time_from_building.set(0.0);
	for (const PlayOutcome::AddedNode &node : outcome.added_nodes) {
		toclient::AddNode added;
		added.pos = node.pos;
		added.node = node.node;
		const std::string message = encode(added, client->serialization_version);
		for (auto &entry : m_clients) {
			if (entry.second->initAnswered() && hearsOfNode(*entry.second, node.pos))
				sendToPeer(entry.first, 0, message, true);
		}
	}
	// A refused dig or placement puts the actor's own view right.
	for (const PlayOutcome::AddedNode &node : outcome.restored_for_actor) {
		toclient::AddNode restored;
		restored.pos = node.pos;
		restored.node = node.node;
		sendToPeer(peer_id, 0, encode(restored, client->serialization_version), true);
	}
	for (const v3s16 &p : outcome.removed_for_actor) {
		toclient::RemoveNode removed;
		removed.pos = p;
		sendToPeer(peer_id, 0, encode(removed), true);
	}
	if (outcome.inventory_changed)
		sendInventory(peer_id);
}

void Server::sendWorldChange(const PlayOutcome &outcome)
{
	for (const v3s16 &p : outcome.removed_nodes) {
		toclient::RemoveNode removed;
		removed.pos = p;
		const std::string message = encode(removed);
		for (auto &entry : m_clients) {
			if (entry.second->serialization_version != SER_FMT_VER_INVALID &&
					hearsOfNode(*entry.second, p))
				sendToPeer(entry.first, 0, message, true);
		}
	}
	for (const PlayOutcome::AddedNode &node : outcome.added_nodes) {
		toclient::AddNode added;
		added.pos = node.pos;
		added.node = node.node;
		for (auto &entry : m_clients) {
			const u8 version = entry.second->serialization_version;
			if (version != SER_FMT_VER_INVALID && hearsOfNode(*entry.second, node.pos))
				sendToPeer(entry.first, 0, encode(added, version), true);
		}
	}
}

void Server::handleClickObject(const u8 *data, u32 datasize, u16 peer_id, Player *player)
{
	toserver::ClickObject click;
	if (!decode(data, datasize, click))
		return;
	sendOutcome(peer_id, playRules().clickObject(*player, click));
}

void Server::handleClickGround(const u8 *data, u32 datasize, u16 peer_id, Player *player)
{
	toserver::ClickGround click;
	if (!decode(data, datasize, click))
		return;
	sendOutcome(peer_id, playRules().clickGround(*player, click));
}

void Server::handleSignText(const u8 *data, u32 datasize, u16 peer_id)
{
	// A length that passes the end of the message reads what is there.
	toserver::SignText sign;
	if (!decode(data, datasize, sign))
		return;
	sendOutcome(peer_id, playRules().signText(sign));
}

void Server::handleInventoryAction(const u8 *data, u32 datasize, u16 peer_id, Player *player)
{
	toserver::InventoryAction action;
	if (!decode(data, datasize, action))
		return;
	sendOutcome(peer_id, playRules().inventoryAction(*player, action));
}
