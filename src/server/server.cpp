#include "server.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "protocol.h"
#include "inventory.h"
#include "player.h"
#include "ratelimitedlog.h"
#include "voxel.h"

// Peer time-out of the connection, in seconds.
static const float PEER_TIMEOUT = 30.0;
static const u32 MAX_PACKET_SIZE = 512;
// Largest message the server accepts.
static const u32 MAX_MESSAGE_SIZE = 10000;
// Room for the datagrams of a few hundred clients that arrive while the
// server thread is busy with one pass (the system's default holds a few
// hundred datagrams in all).
static const int SERVER_RECEIVE_BUFFER_BYTES = 4 << 20;
// Messages one pass handles at most, and the time it may spend on them, so
// that the periodic work (block sending, the world's step) still runs while
// a crowd sends. The connection queues what arrives meanwhile.
static const u32 MESSAGES_PER_PASS_MAX = 4096;
static const u64 MESSAGE_HANDLING_NS_MAX = 40 * 1000 * 1000;
// Messages are handled in batches of this long under one taking of the
// locks.
static const u64 MESSAGE_BATCH_NS_MAX = 5 * 1000 * 1000;

/*
	SimpleThread
*/

SimpleThread::~SimpleThread()
{
	stop();
}

void SimpleThread::setRun(bool run)
{
	MutexAutoLock lock(m_run_mutex);
	m_run = run;
}

bool SimpleThread::getRun()
{
	MutexAutoLock lock(m_run_mutex);
	return m_run;
}

void SimpleThread::joinFinished()
{
	if (m_thread.joinable())
		m_thread.join();
}

void SimpleThread::start()
{
	if (m_running)
		return;
	joinFinished();
	m_running = true;
	m_thread = std::thread([this]() {
		body();
		m_running = false;
	});
}

void SimpleThread::stop()
{
	setRun(false);
	while (m_running)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	joinFinished();
}

void Server::reportFatalException(const std::exception &e)
{
	dstream << std::endl
		<< getTimestamp() << ": An unhandled exception occurred: " << e.what()
		<< std::endl;
	m_failed = true;
}

void *ServerThread::body()
{
	DSTACK("virtual void* ServerThread::Thread()");
	try {
		while (getRun()) {
			try {
				m_server->runPass();
			} catch (SendFailedException &e) {
				// The socket refuses datagrams to some peer addresses (a
				// forged source port 0, say). Such a peer can never answer
				// and times out; until then the server goes on serving. A
				// socket that refuses datagrams to forged addresses fails
				// every send, so the line is rate-limited.
				limitedLine("send failed in the server thread", derr_server)
						<< "ServerThread: SendFailedException: what=" << e.what();
			}
		}
	} catch (std::exception &e) {
		m_server->reportFatalException(e);
	}
	return nullptr;
}

void Server::runPass()
{
	m_pass_stats.passes++;
	const u64 start = monotonicNs();
	const u64 sending_ns_before = m_pass_stats.block_sending_ns;
	const u64 blocks_before = m_pass_stats.blocks_sent;
	giveEnvironmentTurn();
	runPeriodicWork();
	m_con.flush();
	if (m_woken_before_pass)
		m_pass_stats.blocks_sent_after_wakeup += m_pass_stats.blocks_sent - blocks_before;
	m_woken_before_pass = false;
	const u64 periodic_end = monotonicNs();
	const u64 sending_ns_after_periodic = m_pass_stats.block_sending_ns;
	const u32 handled = receiveReadyMessages();
	const u64 end = monotonicNs();
	m_pass_stats.periodic_work_ns +=
			(periodic_end - start) - (sending_ns_after_periodic - sending_ns_before);
	// Less the blocks sent between the batches of messages.
	m_pass_stats.message_handling_ns += (end - periodic_end) -
			(m_pass_stats.block_sending_ns - sending_ns_after_periodic);
	recordPassTime(end - start);
	if (handled == 0)
		waitForWork();
}

u32 Server::receiveReadyMessages()
{
	const u64 start = monotonicNs();
	u32 handled = 0;
	bool more = true;
	bool bound_reached = false;
	while (more && !bound_reached) {
		// The locks are taken for a batch of messages, not for each one,
		// and let go between batches, when the emerge thread may have its
		// turn.
		giveEnvironmentTurn();
		{
			MutexAutoLock env_lock(m_env_mutex);
			MutexAutoLock con_lock(m_con_mutex);
			const u64 batch_start = monotonicNs();
			while ((more = receive())) {
				handled++;
				const u64 now = monotonicNs();
				bound_reached = handled == MESSAGES_PER_PASS_MAX ||
						now - start >= MESSAGE_HANDLING_NS_MAX;
				if (bound_reached || now - batch_start >= MESSAGE_BATCH_NS_MAX)
					break;
			}
		}
		sendBlocksBetweenPasses();
		// Without the server's locks: a flush may wait for room to send,
		// and the emerge thread need not wait with it.
		m_con.flush();
	}
	if (bound_reached)
		m_pass_stats.passes_at_message_bound++;
	m_pass_stats.messages_handled += handled;
	return handled;
}

void Server::giveEnvironmentTurn()
{
	if (m_env_waiters == 0)
		return;
	const u64 end = monotonicNs() + 2 * 1000 * 1000;
	while (m_env_waiters > 0 && monotonicNs() < end)
		std::this_thread::yield();
}

void Server::waitForWork()
{
	const u64 start = monotonicNs();
	const bool woken = m_wakeup.wait(m_idle_wait_ms);
	m_pass_stats.waiting_ns += monotonicNs() - start;
	// The connection wakes the thread for its messages, the emerge thread
	// and the server itself for blocks to send.
	const bool messages = m_con.hasEvents();
	if (messages)
		m_pass_stats.waits_ended_by_datagram++;
	if (woken && !messages) {
		m_pass_stats.waits_ended_by_wakeup++;
		m_woken_before_pass = true;
	}
	if (!woken && !messages)
		m_pass_stats.waits_timed_out++;
}

void Server::recordPassTime(u64 ns)
{
	m_pass_stats.last_pass_ns = ns;
	m_pass_seconds.observe(ns / 1e9);
	if (ns > m_pass_stats.longest_pass_ns)
		m_pass_stats.longest_pass_ns = ns;
}

std::vector<BlockSendState> Server::getBlockSendStates()
{
	MutexAutoLock lock(m_con_mutex);
	std::vector<BlockSendState> states;
	for (auto &entry : m_clients)
		states.push_back(entry.second->getSendState());
	return states;
}

/*
	Server life cycle
*/

// The endless ocean flows in shorter steps than other water.
static SimulationSettings simulationSettings(const ServerSettings &settings)
{
	SimulationSettings simulation;
	simulation.disable_water_climb = settings.play.disable_water_climb;
	simulation.water_flow_time_limit_ms = settings.generation.endless_water ? 50 : 250;
	simulation.object_interval = settings.objectdata_interval;
	return simulation;
}

Server::Server(const std::string &mapsavedir, const ServerSettings &settings)
	: m_settings(settings),
	  m_env(new ServerMap(mapsavedir, settings.heightmap, settings.generation, settings.storage),
			  dout_server),
	  m_simulation(m_env, simulationSettings(settings)),
	  m_bans(mapsavedir + "/bans.txt"),
	  m_con(con::PROTOCOL_ID, MAX_PACKET_SIZE, PEER_TIMEOUT, MAX_MESSAGE_SIZE, m_wakeup),
	  m_env_counts(m_env),
	  m_map_counts(static_cast<ServerMap &>(*m_env.getMap())),
	  m_thread(this),
	  m_emergethread(this)
{
	getServerMap().setSavedWithMap(&m_player_store);
	std::string error;
	if (!m_bans.load(error))
		throw MapDatabaseException("The bans cannot be read: " + error);
}

Server::~Server()
{
	stop();
	// Both threads have ended; the locks are still taken in their order.
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	// The environment's last save of the map writes them.
	keepPlayingPlayers();
	for (auto &entry : m_clients)
		m_env.removePlayer(entry.first);
	m_clients.clear();
}

void Server::start(unsigned short port)
{
	DSTACK(__PRETTY_FUNCTION__);
	m_thread.stop();
	m_con.setUnverifiedPeersMax(m_settings.max_unverified_peers);
	const int granted = m_con.setReceiveBufferSize(SERVER_RECEIVE_BUFFER_BYTES);
	if (granted < SERVER_RECEIVE_BUFFER_BYTES) {
		dout_server << "Server: the system gives the socket a receive buffer of " << granted
			    << " bytes instead of " << SERVER_RECEIVE_BUFFER_BYTES
			    << "; raise net.core.rmem_max so that bursts of datagrams are not dropped"
			    << std::endl;
	}
	m_con.serve(port);
	m_thread.setRun(true);
	m_thread.start();
	dout_server << "Server started on port " << port << std::endl;
}

void Server::stop()
{
	DSTACK(__PRETTY_FUNCTION__);
	m_thread.setRun(false);
	m_emergethread.setRun(false);
	// The server thread may be waiting for work.
	m_wakeup.notify();
	m_thread.stop();
	m_emergethread.stop();
	m_con.stop();
	dout_server << "Server threads stopped" << std::endl;
}

void Server::step(float dtime)
{
	DSTACK(__PRETTY_FUNCTION__);
	if (dtime > 2.0)
		dtime = 2.0;
	MutexAutoLock lock(m_step_dtime_mutex);
	m_step_dtime += dtime;
}

ServerMap &Server::getServerMap()
{
	return static_cast<ServerMap &>(*m_env.getMap());
}

RemoteClient *Server::getClient(u16 peer_id)
{
	DSTACK(__PRETTY_FUNCTION__);
	auto it = m_clients.find(peer_id);
	ASSERT(it != m_clients.end());
	return it->second.get();
}

u32 Server::getDayNightRatio()
{
	u32 t = ((m_time_of_day.get() + 1500) % 24000) / 3000;
	if (t == 2 || t == 6)
		return 600;
	if (t < 2 || t > 6)
		return 300;
	return 1000;
}

/*
	Periodic work
*/

void Server::runPeriodicWork()
{
	DSTACK(__PRETTY_FUNCTION__);
	float dtime;
	{
		MutexAutoLock lock(m_step_dtime_mutex);
		dtime = m_step_dtime;
	}
	const u64 sending_start = monotonicNs();
	sendBlocks(dtime);
	m_pass_stats.block_sending_ns += monotonicNs() - sending_start;
	{
		MutexAutoLock lock(m_con_mutex);
		dropKickedPeers();
	}
	returnFreedMemory();
	sendPlayerInfosIfChanged();
	runPluginTimers();
	if (dtime < 0.001)
		return;
	{
		MutexAutoLock lock(m_step_dtime_mutex);
		m_step_dtime -= dtime;
	}
	m_uptime.update([dtime](float &uptime) { return uptime += dtime; });

	advanceTimeOfDay(dtime);

	m_time_of_day_send_timer -= dtime;
	if (m_time_of_day_send_timer < 0.0) {
		m_time_of_day_send_timer = m_settings.time_send_interval;
		sendTimeOfDayToAll();
	}

	runSimulationStep(dtime);
	// Between the long pieces of the pass too, blocks go out as room frees.
	sendBlocksBetweenPasses();

	m_print_info_timer += dtime;
	if (m_print_info_timer >= 30.0) {
		m_print_info_timer = 0;
		printClientReport();
	}

	m_emergethread_trigger_timer += dtime;
	if (m_emergethread_trigger_timer >= 2.0) {
		m_emergethread_trigger_timer = 0;
		m_emergethread.trigger();
	}

	m_savemap_timer += dtime;
	if (!m_save_round && m_savemap_timer >= m_settings.server_map_save_interval) {
		m_savemap_timer = 0;
		m_save_round.emplace();
	}
	if (m_save_round) {
		saveAndUnloadMap();
		sendBlocksBetweenPasses();
	}
}

void Server::sendPlayerInfosIfChanged()
{
	if (!m_player_list_changed)
		return;
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	sendPlayerInfos();
}

void Server::advanceTimeOfDay(float dtime)
{
	m_time_counter += dtime;
	// Time-of-day units per real second: 24000 a day over 86400 seconds.
	const f64 speed = m_settings.time_speed * 0.2777777777777778;
	const u32 units = (u32)(m_time_counter * speed);
	if (units == 0)
		return;
	m_time_counter -= units / speed;
	m_time_of_day.update([units](u32 &time) { return time = (time + units) % 24000; });
}

void Server::sendTimeOfDayToAll()
{
	MutexAutoLock lock(m_con_mutex);
	for (auto &entry : m_clients) {
		if (entry.second->initAnswered())
			sendTimeOfDay(entry.first);
	}
}

void Server::runSimulationStep(float dtime)
{
	SimulationStepResult result;
	{
		MutexAutoLock env_lock(m_env_mutex);
		// Called by the step, with the environment lock held.
		result = m_simulation.step(dtime, getDayNightRatio(), [this]() REQUIRES(m_env_mutex) {
			MutexAutoLock con_lock(m_con_mutex);
			return activeObjectBlocks();
		});
	}
	sendBlocksBetweenPasses();
	if (!result.modified_blocks.empty()) {
		MutexAutoLock con_lock(m_con_mutex);
		setBlocksNotSentForAll(result.modified_blocks);
		// Sent on the next pass without waiting.
		m_wakeup.notify();
	}
	if (result.objects_stepped) {
		MutexAutoLock env_lock(m_env_mutex);
		MutexAutoLock con_lock(m_con_mutex);
		sendObjectData();
	}
}

void Server::setBlocksNotSentForAll(std::map<v3s16, MapBlock *> &blocks)
{
	if (blocks.empty())
		return;
	for (auto &entry : m_clients)
		entry.second->setBlocksNotSent(blocks);
	noteMapChanges(blocks);
}

void Server::printClientReport()
{
	MutexAutoLock lock(m_con_mutex);
	for (auto &entry : m_clients)
		entry.second->printInfo(std::cout);
}

void Server::saveAndUnloadMap()
{
	MutexAutoLock lock(m_env_mutex);
	ServerMap &map = getServerMap();
	ServerMap::SaveRound &round = *m_save_round;
	// The players' records go into the closing slice.
	if (round.sectors_done)
		keepPlayingPlayers();
	const bool saved = runMapSave([&map, &round]() {
		return map.saveSlice(round, ServerMap::PERIODIC_SAVE_SLICE);
	}).saved;
	if (saved && !round.done)
		return;
	m_save_round.reset();
	// A failed slice unloads nothing; after a round, a sector changed
	// since its slice stays in memory until a save stores it.
	if (!saved)
		return;
	u32 deleted = map.deleteUnusedSectors(m_settings.server_unload_unused_sectors_timeout,
			false, nullptr, Map::Unsaved::KEPT);
	if (deleted > 0) {
		m_block_changes++;
		dout_server << "Server: Unloaded " << deleted << " sectors from memory" << std::endl;
	}
}

/*
	Peers
*/

// Anyone can make a peer come and go, so the lines about peers coming and
// going are rate-limited.
void Server::returnFreedMemory()
{
	// Trimming walks the allocator's free lists: after a crowd has left,
	// not after each one who leaves.
	const f64 interval = 10.0;
	const f64 now = monotonicNs() / 1e9;
	if (!m_memory_freed_since_trim || now - m_last_trim_time < interval)
		return;
	m_memory_freed_since_trim = false;
	m_last_trim_time = now;
	malloc_trim(0);
}

void Server::handlePeerEvent(const con::ConnectionEvent &event)
{
	const bool added = event.type == con::ConnectionEvent::PEER_ADDED;
	if (added)
		limitedLine("peer added", event.peer_id, dout_server)
				<< "Server::peerAdded(): peer->id=" << event.peer_id;
	else
		limitedLine("peer deleted", event.peer_id, dout_server)
				<< "Server::deletingPeer(): peer->id=" << event.peer_id
				<< ", timeout=" << event.timeout;
	limitedLine("peer change", event.peer_id, dout_server)
			<< "Server: Handling peer change: "
			<< "id=" << event.peer_id << ", timeout=" << event.timeout;
	m_peer_count.add(added ? 1 : -1);
	if (!added)
		m_memory_freed_since_trim = true;
	handlePeerChange(PeerChange{added ? PeerChange::PEER_ADDED : PeerChange::PEER_REMOVED,
			event.peer_id, event.timeout});
}

void Server::handlePeerChange(const PeerChange &c)
{
	if (c.type == PeerChange::PEER_ADDED)
		addPeerPlayer(c.peer_id);
	else
		removePeerPlayer(c.peer_id);
}

// A creative player's "main": a pick, one of each placeable material and a
// sign.
void Server::fillCreativeInventory(Player *player)
{
	InventoryList *main = player->inventory.getList("main");
	if (main == nullptr)
		return;
	main->addItem(new ToolItem("STPick", 32000));
	for (u16 content = 0; content <= 12; content++) {
		if (content == CONTENT_OCEAN)
			continue;
		main->addItem(new MaterialItem((u8)content, 1));
	}
	main->addItem(new MapBlockObjectItem("Sign Example text"));
}

void Server::addPeerPlayer(u16 peer_id)
{
	// A peer id can be reused only after its removal was handled, so an
	// entry left here would be a program error.
	ASSERT(m_clients.count(peer_id) == 0);
	m_clients[peer_id] = std::make_unique<RemoteClient>(peer_id, m_settings.client);

	Player *player = new ServerRemotePlayer();
	player->peer_id = peer_id;
	// The start position emerges the origin sector: a change of the map
	// that no client hears of, when the sector was not there yet.
	const bool origin_loaded = getServerMap().getSectorNoGenerateNoEx(v2s16(0, 0)) != nullptr;
	player->setPosition(startPosition());
	m_env.addPlayer(player);
	if (!origin_loaded)
		m_block_changes++;
	if (m_settings.play.creative_mode)
		fillCreativeInventory(player);
}

v3f Server::startPosition()
{
	ServerMap &map = getServerMap();
	map.emergeSector(v2s16(0, 0));
	// The origin sector always has heights; a stored one that lost them
	// counts as ground at 0.
	f32 groundheight = map.getGroundHeight(v2s16(0, 0), false);
	if (groundheight < 0)
		groundheight = 0;
	return v3f(0, BS * (s32)(groundheight + 1), 0);
}

void Server::removePeerPlayer(u16 peer_id)
{
	// Only a client whose joining was announced is announced leaving.
	const bool joined = getClient(peer_id)->serialization_version != SER_FMT_VER_INVALID;
	std::wstring message = L"*** " + playerNameOf(peer_id) + L" left game";
	Player *player = m_env.getPlayer(peer_id);
	const std::string name = player != nullptr ? player->getName() : "";
	if (player != nullptr)
		m_players_left.push_back(
				{peer_id, getNodeBlockPos(floatToInt(player->getPosition()))});
	endSession(peer_id);
	m_env.removePlayer(peer_id);
	m_clients.erase(peer_id);
	m_player_list_changed = true;
	if (joined) {
		broadcastChatMessage(message);
		if (player != nullptr)
			m_plugins.left(name);
	}
}

/*
	Player list for the console
*/

std::list<PlayerInfo> Server::getPlayerInfo()
{
	DSTACK(__PRETTY_FUNCTION__);
	MutexAutoLock env_lock(m_env_mutex);
	MutexAutoLock con_lock(m_con_mutex);
	std::list<PlayerInfo> list;
	for (Player *player : m_env.getPlayers()) {
		PlayerInfo info;
		std::optional<con::PeerStatus> peer = m_con.peerStatus(player->peer_id);
		if (peer) {
			info.id = player->peer_id;
			info.address = peer->address;
			info.avg_rtt = peer->avg_rtt;
		} else {
			info.address = Address(0, 0, 0, 0, 0);
		}
		const char *name = player->getName();
		size_t length = strnlen(name, PLAYERNAME_SIZE - 1);
		std::memcpy(info.name, name, length);
		info.name[length] = 0;
		info.position = player->getPosition();
		list.push_back(info);
	}
	return list;
}

void PlayerInfo::printLine(std::ostream *s) const
{
	(*s) << id << ": \"" << name << "\" (" << position.X << "," << position.Y << ","
	     << position.Z << ") ";
	address.print(s);
	(*s) << " avg_rtt=" << avg_rtt << std::endl;
}

u32 PIChecksum(const std::list<PlayerInfo> &list)
{
	u32 checksum = 1;
	u32 multiplier = 10;
	for (const PlayerInfo &info : list) {
		checksum += multiplier * (info.id + 1);
		checksum ^= 0x435aafcd;
		multiplier *= 10;
	}
	return checksum;
}
