// The game server: it owns the connection to the clients, the world (through
// the environment), one RemoteClient per connected peer, the emerge queue
// and two threads. The server thread receives and handles client messages
// and runs the periodic work; the emerge thread loads or generates the
// blocks clients need. The main thread only hands in time through step()
// and asks for the player list.
//
// Locks, always in this order when more than one is held: the environment
// lock (environment, map, players), then the connection lock (connection
// and client table), then a RemoteClient's own locks. The emerge queue, the
// step time and the MutexedVariable members are leaves. The members and
// functions below carry the rules as attributes (threadsafety.h), which the
// clang build checks.
//
// The server thread is the only one that reads from the connection's
// socket. It waits for work without the connection lock, so the emerge
// thread can mark blocks unsent meanwhile and then wake it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "banlist.h"
#include "threadedconnection.h"
#include "counter.h"
#include "emerge.h"
#include "environment.h"
#include "map.h"
#include "metrics.h"
#include "playerinterest.h"
#include "playrules.h"
#include "player.h"
#include "playerstore.h"
#include "pluginhost.h"
#include "remoteclient.h"
#include "serverpassstats.h"
#include "serversettings.h"
#include "socket.h"
#include "utility.h"
#include "worldsimulation.h"

class Server;

// A thread with a run flag that its body polls. start() runs body() on a
// new std::thread; stop() clears the flag and waits until the body has
// returned.
class SimpleThread
{
public:
	SimpleThread() = default;
	virtual ~SimpleThread();
	SimpleThread(const SimpleThread &) = delete;
	SimpleThread &operator=(const SimpleThread &) = delete;

	void setRun(bool run) EXCLUDES(m_run_mutex);
	bool getRun() EXCLUDES(m_run_mutex);
	// Starts the body unless it is running. Caller: one owning thread.
	void start();
	// setRun(false), then waits (100 ms per look) until the body has ended.
	void stop();

protected:
	virtual void *body() = 0;

private:
	void joinFinished();

	Mutex m_run_mutex;
	bool m_run GUARDED_BY(m_run_mutex) = true;
	std::atomic<bool> m_running{false};
	std::thread m_thread;
};

class ServerThread : public SimpleThread
{
public:
	explicit ServerThread(Server *server) : m_server(server) {}
	~ServerThread() override { stop(); }

protected:
	void *body() override;

private:
	Server *m_server;
};

// Loads or generates the queued blocks. trigger() starts it, and wakes it
// when it waits for an empty queue: a block queued and triggered at any
// moment is taken at once, never left for the server's periodic trigger.
class EmergeThread : public SimpleThread, public EmergeTrigger
{
public:
	explicit EmergeThread(Server *server) : m_server(server) {}
	~EmergeThread() override { stop(); }
	void trigger() override EXCLUDES(m_trigger_mutex);

protected:
	void *body() override;

private:
	// What emerging one queued block came to.
	struct Emerged {
		std::unique_ptr<QueuedBlockEmerge> entry;
		bool storage_unavailable = false;
		// The blocks it changed, itself included.
		std::map<v3s16, MapBlock *> modified_blocks;
		// The blocks read from disk, unchanged.
		std::vector<v3s16> read_from_disk;
	};
	// One turn with the environment lock: queued blocks one after another,
	// emerged with their water and light, for up to EMERGE_TURN_NS; then
	// every client hears of what changed. False when the queue was empty.
	bool emergeTurn();
	// One queued block: emerge it and update water and light. The caller
	// holds the environment lock, under which it took map and simulation.
	void emergeOne(Emerged &emerged, ServerMap &map, WorldSimulation &simulation);
	// Marks what the turn changed unsent for every client and tells the
	// asking clients that their blocks are done. Takes the connection lock.
	void announce(std::vector<Emerged> &turn);
	// Waits until trigger() has been called since the last wait, or for a
	// tenth of a second, so that a stop is seen.
	void waitForTrigger() EXCLUDES(m_trigger_mutex);
	// Reports storage that cannot be reached, at most once in ten seconds:
	// every queued block meets it while it lasts.
	void reportUnavailableStorage(const MapStorageUnavailableException &e);

	Server *m_server;
	// When the last report was made (getTimeMs), 0 before the first.
	u32 m_storage_reported_ms = 0;
	Mutex m_trigger_mutex;
	std::condition_variable m_trigger_cv;
	bool m_triggered GUARDED_BY(m_trigger_mutex) = false;
};

// One line of the console's player list.
struct PlayerInfo {
	u16 id = 0;
	char name[PLAYERNAME_SIZE] = {};
	v3f position;
	Address address;
	f32 avg_rtt = 0;

	// id: "name" (x,y,z) address avg_rtt=t
	void printLine(std::ostream *s) const;
};

// Checksum over the ids of a player list; 1 for an empty list.
u32 PIChecksum(const std::list<PlayerInfo> &list);

// Hears which blocks' nodes changed in the loaded map (generated, loaded,
// dug, built, flowed over); called by the server's threads with their locks
// held, so it must only take note.
class MapChangeListener
{
public:
	virtual ~MapChangeListener() = default;
	virtual void blocksChanged(const std::vector<v3s16> &blocks) = 0;
};

class Server
{
public:
	// Creates the ServerMap in mapsavedir (loading it, or starting and
	// saving a new one: that may throw), the environment and the
	// connection, all to obey settings, and reads the bans (throws
	// MapDatabaseException when they cannot be read). No thread is started.
	Server(const std::string &mapsavedir, const ServerSettings &settings);
	// Stops the threads, removes the players and saves the map.
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// Binds the UDP port and starts the server thread. A bind failure
	// throws (SocketException). Caller: the main thread.
	void start(unsigned short port);
	// Ends both threads. Caller: the main thread.
	void stop();
	// Hands in dtime seconds (at most 2.0 per call) for the server thread.
	void step(float dtime) EXCLUDES(m_step_dtime_mutex);
	// The players with their peers' addresses, for the console.
	std::list<PlayerInfo> getPlayerInfo() EXCLUDES(m_env_mutex, m_con_mutex);

	/*
		For the operator: console commands and metrics. Any thread may call
		these.
	*/

	// The figures of the status line. Takes none of the environment and
	// connection locks: only counts kept as atomics, the map's own locks
	// and the leaf locks of the emerge queue, uptime and time of day.
	ServerStatus getStatus();
	// Every figure of the metrics endpoint; takes locks as getStatus().
	MetricsSnapshot getMetrics();
	// Sends "# Server: " and text, cut to what a chat message carries, to
	// every joined client.
	void sendServerChat(const std::wstring &text) EXCLUDES(m_con_mutex);
	// The outcome of one save of the changed map.
	struct MapSaveOutcome {
		// The save was stored whole; otherwise error says why not.
		bool saved = false;
		ServerMap::SaveCounts written;
		std::string error;
	};
	// Saves the changed parts of the map now, as the save interval does.
	// A save that fails is reported on the console and counted; everything
	// unsaved stays in memory for the next save.
	MapSaveOutcome saveChangedMap() EXCLUDES(m_env_mutex);
	// Loads the plugins of dir (none when it is empty). Caller: the main
	// thread, before start().
	void loadPlugins(const std::string &dir) EXCLUDES(m_env_mutex, m_con_mutex);
	// The console's "plugins": one line per plugin folder with its state.
	std::string pluginListing() EXCLUDES(m_env_mutex, m_con_mutex);
	// The console's "plugins reload".
	std::string reloadPlugins() EXCLUDES(m_env_mutex, m_con_mutex);
	// A console line "/command ...": false when no plugin registered the
	// command; reply is what it answered. Runs on the caller's thread under
	// both locks, so it never runs beside another callback.
	bool runPluginCommand(const std::string &line, std::string &reply)
			EXCLUDES(m_env_mutex, m_con_mutex);
	// Drops the peer of every player named name, as on a time-out: the
	// server thread removes it on its next pass, so its player leaves and
	// the others are told. False when no player has that name.
	bool kickPlayer(const std::string &name) EXCLUDES(m_env_mutex, m_con_mutex);
	// Bans entry (a player name, or an IPv4 or IPv6 address) from now on
	// and drops the peers it matches as kickPlayer does. False, with the
	// reason in error, when the ban cannot be kept on disk (it holds until
	// the server stops).
	bool ban(const std::string &entry, std::string &error) EXCLUDES(m_env_mutex, m_con_mutex);
	// Lifts the ban of entry. False when there was none (error "") or when
	// the change cannot be kept on disk (error says why).
	bool unban(const std::string &entry, std::string &error) EXCLUDES(m_env_mutex);
	// Every ban, in the order they were made.
	std::vector<std::string> bans() EXCLUDES(m_env_mutex);

	// One pass of the server thread: the periodic work, then every message
	// that is ready (at most MESSAGES_PER_PASS_MAX, or for
	// MESSAGE_HANDLING_NS_MAX); a pass that found none then waits, up to the
	// idle wait, for a message or a wake-up.
	// Caller: the server thread.
	void runPass();
	// One pass of periodic work. Caller: the server thread.
	void runPeriodicWork();
	// Receives and handles one message or news of a peer that is ready;
	// false when none is. Caller: the server thread.
	bool receive() REQUIRES(m_env_mutex, m_con_mutex);
	// Handles one client message. Only con::InvalidIncomingDataException
	// leaves it.
	void processData(const u8 *data, u32 datasize, u16 peer_id)
			EXCLUDES(m_env_mutex, m_con_mutex);
	void processDataLocked(const u8 *data, u32 datasize, u16 peer_id)
			REQUIRES(m_env_mutex, m_con_mutex);

	// The RemoteClient of a connected peer; asking for a peer that has none
	// is a program error.
	RemoteClient *getClient(u16 peer_id) REQUIRES(m_con_mutex);

	// Game time of day, 0 to 23999.
	u32 getTimeOfDay() { return m_time_of_day.get(); }
	// Daylight factor of the current time of day: 300, 600 or 1000.
	u32 getDayNightRatio();

	/*
		For the web map: any thread.
	*/

	// Tells listener of every change from now on, or nobody for null. When
	// it returns, the listener set before is no longer called. Takes the
	// listener lock (a leaf).
	void setMapChangeListener(MapChangeListener *listener) EXCLUDES(m_map_listener_mutex);
	// The Ys of the loaded blocks (not placeholders) of the sector,
	// ascending. Takes the environment lock for the one sector.
	std::vector<s16> loadedBlockYs(v2s16 sector) EXCLUDES(m_env_mutex);
	// A copy of the loaded block at p, on its own; null when it is not
	// loaded or a placeholder. Takes the environment lock for the one block.
	std::unique_ptr<MapBlock> copyLoadedBlock(v3s16 p) EXCLUDES(m_env_mutex);

	// The server thread's counters; any thread may read them.
	const ServerPassStats &passStats() const { return m_pass_stats; }
	// Where each client's block sending stands, in peer id order.
	std::vector<BlockSendState> getBlockSendStates() EXCLUDES(m_con_mutex);
	// How long a pass without messages waits for a datagram or a wake-up
	// before the periodic work runs again: 30 ms unless set otherwise (tests
	// make it long to see that wake-ups alone drive the work). Any thread.
	void setIdleWaitMs(int ms) { m_idle_wait_ms = ms; }

	// True once a server thread has ended on an unexpected exception; the
	// owner then destroys the server and ends the program with a failure.
	bool hasFailed() const { return m_failed; }
	// Prints the exception and sets the failure flag. Caller: the thread
	// that caught it, which then returns.
	void reportFatalException(const std::exception &e);

private:
	friend class EmergeThread;
	friend class ServerPluginWorld;

	struct PeerChange {
		enum Type { PEER_ADDED = 0, PEER_REMOVED = 1 };
		Type type;
		u16 peer_id;
		bool timeout;
	};

	// The server thread's pass (server.cpp)
	u32 receiveReadyMessages();
	// The server thread takes the environment lock again and again, and
	// a lock does not queue its waiters: between its pieces of work it lets
	// a waiting emerge thread have the lock once, waiting at most 2 ms.
	void giveEnvironmentTurn() EXCLUDES(m_env_mutex);
	void waitForWork();
	void recordPassTime(u64 ns);

	// Periodic work steps (server.cpp)
	// The player lists of the clients whose set of players near them
	// changed, when a player joined or left since the last ones went out:
	// at most one per client and pass however many peers came and went.
	void sendPlayerInfosIfChanged() EXCLUDES(m_env_mutex, m_con_mutex);
	void advanceTimeOfDay(float dtime);
	void sendTimeOfDayToAll();
	// One step of the world's simulation: the environment, water and the
	// objects of the blocks around the joined clients; then what changed
	// goes to the clients: blocks water changed marked unsent, and the
	// object data when the objects were stepped. Takes the environment
	// lock (and within it the connection lock to choose the active
	// blocks), then the connection lock.
	void runSimulationStep(float dtime) EXCLUDES(m_env_mutex, m_con_mutex);
	// The blocks whose objects step: every joined client's blocks within
	// active_object_range that it has been sent, client by client, nearest
	// first. Those not in memory are queued to be loaded from disk.
	std::vector<v3s16> activeObjectBlocks() REQUIRES(m_env_mutex, m_con_mutex);
	void printClientReport();
	// Saves the next slice of the save round; once the round is done,
	// unloads the sectors unused for a while. A slice that fails ends the
	// round and nothing is unloaded.
	void saveAndUnloadMap() EXCLUDES(m_env_mutex);
	// saveChangedMap for a caller that holds the environment lock.
	MapSaveOutcome saveChangedMapLocked() REQUIRES(m_env_mutex);
	// Runs save (a whole save or a slice); a failure is reported on the
	// console and counted, as every save of the changed map reports it.
	MapSaveOutcome runMapSave(const std::function<ServerMap::SaveCounts()> &save)
			REQUIRES(m_env_mutex);
	// Removes the peers kickPlayer asked for.
	void dropKickedPeers() REQUIRES(m_con_mutex);
	// Gives the memory that left players freed back to the system (glibc
	// keeps freed memory in its arenas otherwise): at most every ten
	// seconds, once peers were removed since the last time.
	void returnFreedMemory();
	// The connection's news of a peer, in the order it came.
	void handlePeerEvent(const con::ConnectionEvent &event) REQUIRES(m_env_mutex, m_con_mutex);
	void handlePeerChange(const PeerChange &c) REQUIRES(m_env_mutex, m_con_mutex);
	void addPeerPlayer(u16 peer_id) REQUIRES(m_env_mutex, m_con_mutex);
	void removePeerPlayer(u16 peer_id) REQUIRES(m_env_mutex, m_con_mutex);
	// Where a new player starts: above the ground of the origin.
	v3f startPosition() REQUIRES(m_env_mutex);
	// Gives a creative player's "main" its fixed items.
	void fillCreativeInventory(Player *player);

	// Players by name (serverplayers.cpp).
	// Admits the join of peer_id under name ("" for a join without one),
	// or refuses it: the peer is then removed and the refusal logged.
	// A repeated join under the same name is admitted as it stands; under
	// another name the player leaves as the old name and joins anew.
	bool admitJoin(u16 peer_id, const std::string &name, Player *player) REQUIRES(m_env_mutex, m_con_mutex);
	// Why a join under name is refused ("" when it is not).
	std::string joinRefusal(u16 peer_id, const std::string &name) REQUIRES(m_env_mutex, m_con_mutex);
	// Gives player what name has stored, or a new player's start. Why it
	// cannot ("" when it can).
	std::string startStoredPlayer(const std::string &name, Player *player,
			std::string &stored_inventory) REQUIRES(m_env_mutex, m_con_mutex);
	void refuseJoin(u16 peer_id, const std::string &name, const std::string &reason) REQUIRES(m_env_mutex, m_con_mutex);
	// peer_id's player leaves: what its name keeps is stored now, or with
	// the next save when that fails.
	void endSession(u16 peer_id) REQUIRES(m_env_mutex, m_con_mutex);
	// The record of the player of a session, as it stands now.
	std::string playerRecordOf(u16 peer_id, Player *player) REQUIRES(m_env_mutex);
	// Every named player's record, to be written with the next save
	// unless unchanged.
	void keepPlayingPlayers() REQUIRES(m_env_mutex);

	// Client protocol (serverprotocol.cpp).
	void dispatchCommand(u16 command, const u8 *data, u32 datasize, u16 peer_id,
			RemoteClient *client, Player *player) REQUIRES(m_env_mutex, m_con_mutex);
	void handleInit(const u8 *data, u32 datasize, u16 peer_id, RemoteClient *client) REQUIRES(m_env_mutex, m_con_mutex);
	void handleInit2(u16 peer_id, RemoteClient *client) REQUIRES(m_env_mutex, m_con_mutex);
	void handlePlayerPos(const u8 *data, u32 datasize, Player *player) REQUIRES(m_env_mutex, m_con_mutex);
	void handleBlockList(const u8 *data, u32 datasize, RemoteClient *client, bool got) REQUIRES(m_env_mutex, m_con_mutex);
	void handleChatMessage(const u8 *data, u32 datasize, u16 peer_id, Player *player) REQUIRES(m_env_mutex, m_con_mutex);
	std::wstring playerNameOf(u16 peer_id) REQUIRES(m_env_mutex);

	// Interaction commands (serverinteraction.cpp), played by the rules of
	// play.
	void handleClickObject(const u8 *data, u32 datasize, u16 peer_id, Player *player) REQUIRES(m_env_mutex, m_con_mutex);
	void handleClickGround(const u8 *data, u32 datasize, u16 peer_id, Player *player) REQUIRES(m_env_mutex, m_con_mutex);
	void handleSignText(const u8 *data, u32 datasize, u16 peer_id) REQUIRES(m_env_mutex, m_con_mutex);
	void handleInventoryAction(const u8 *data, u32 datasize, u16 peer_id, Player *player) REQUIRES(m_env_mutex, m_con_mutex);
	// The rules on this server's world, under the settings of the moment.
	PlayRules playRules() REQUIRES(m_env_mutex);
	// Whether a client is told of a change of this node: only one that may
	// hold its block is (RemoteClient::mayHoldBlock).
	bool hearsOfNode(RemoteClient &client, v3s16 node) REQUIRES(m_env_mutex);
	// Sends what a rule played for peer_id asks for, in the order the
	// clients expect: node removals, node additions, the inventory. Each
	// change goes to the clients that hear of its node.
	void sendOutcome(u16 peer_id, const PlayOutcome &outcome) REQUIRES(m_env_mutex, m_con_mutex);
	// Sends a change that no client made (PlayRules::setNode): removals to
	// every joined client that hears of the node, additions to each in its
	// own version.
	void sendWorldChange(const PlayOutcome &outcome) REQUIRES(m_env_mutex, m_con_mutex);
	// Runs the plugins' timers that are due (serverplugins.cpp); takes both
	// locks only when a timer waits.
	void runPluginTimers() EXCLUDES(m_env_mutex, m_con_mutex);
	// The world the plugins see, for m_plugin_world (serverplugins.cpp).
	static std::unique_ptr<PluginWorld> newPluginWorld(Server &server);
	// Whether a plugin timer waits: an atomic that needs no lock.
	bool pluginTimersWait() const NO_THREAD_SAFETY_ANALYSIS { return m_plugins.hasTimers(); }

	// Sending (serverprotocol.cpp, serverinteraction.cpp, serverblocks.cpp).
	void sendChatMessage(u16 peer_id, const std::wstring &message) REQUIRES(m_con_mutex);
	void broadcastChatMessage(const std::wstring &message) REQUIRES(m_con_mutex);
	// Which players each client hears of (serverinterest.cpp).
	class PlayerRecords;
	// Builds m_interest from where the players stand now; the players in
	// the environment's order, with their records.
	PlayerRecords buildPlayerInterest() REQUIRES(m_env_mutex, m_con_mutex);
	// What makes a client's player list go out again.
	enum class ListChange {
		ALWAYS,
		// The set of players near it changed.
		ANY_PLAYER,
		// The set of joined players near it changed.
		JOINED_PLAYER,
	};
	// Sends the client the players near it when change says so, or when one
	// of them has joined since the last lists went out; true when sent.
	bool sendPlayerList(u16 peer_id, RemoteClient *client, PlayerRecords &records,
			ListChange change) REQUIRES(m_env_mutex, m_con_mutex);
	// Whether a player that left since the last lists went out stood near
	// the player of peer_id (as m_interest was last built).
	bool aPlayerLeftNear(u16 peer_id) const REQUIRES(m_env_mutex, m_con_mutex);
	// The joining client's first list, right away.
	void sendPlayerListTo(u16 peer_id, RemoteClient *client) REQUIRES(m_env_mutex, m_con_mutex);
	// sendPlayerList for every client whose TOSERVER_INIT was answered.
	void sendPlayerLists(PlayerRecords &records, ListChange change) REQUIRES(m_env_mutex, m_con_mutex);
	void sendPlayerInfos() REQUIRES(m_env_mutex, m_con_mutex);
	void sendInventory(u16 peer_id) REQUIRES(m_env_mutex, m_con_mutex);
	void sendTimeOfDay(u16 peer_id) REQUIRES(m_con_mutex);
	// Chooses and copies the blocks, then sends them without the
	// environment lock.
	void sendBlocks(float dtime) EXCLUDES(m_env_mutex, m_con_mutex);
	// Sends what the backlog holds as far as the server-wide limit lets it,
	// between the server thread's pieces of work (its batches of messages,
	// the simulation step, the save): with a thousand clients a pass takes
	// tens of milliseconds, and the room of the blocks delivered meanwhile
	// would wait for it.
	void sendBlocksBetweenPasses() EXCLUDES(m_env_mutex, m_con_mutex);
	// The object data of every joined client: the players near it and the
	// objects of the blocks around it, as the last simulation step left
	// them.
	void sendObjectData() REQUIRES(m_env_mutex, m_con_mutex);
	// A block chosen for a client, copied for serializing without locks.
	struct OutgoingBlock {
		u16 peer_id;
		u8 version;
		std::unique_ptr<MapBlock> copy;
	};
	// Writes the chosen blocks and sends them.
	void writeBlocks(std::vector<OutgoingBlock> outgoing) EXCLUDES(m_env_mutex, m_con_mutex);
	// Blocks go to clients on this channel.
	static constexpr u8 BLOCK_CHANNEL = 1;
	// What the connection knows of a client's link, for its block sending.
	struct BlockLink {
		// It loses enough to have more blocks in flight (LOSSY_LINK_LOSS_RATE).
		bool lossy = false;
		// Reliable packets on the block channel are waiting for their
		// acknowledgement: blocks in flight still cost the server sending.
		bool delivering = false;
	};
	// The links of those clients that have a peer.
	std::map<u16, BlockLink> blockLinks(const std::vector<u16> &peer_ids) REQUIRES(m_con_mutex);
	// The block searches of every joined client within the limits; each
	// chosen block is recorded as sent, the rest wait in the backlog.
	std::vector<OutgoingBlock> chooseBlocksToSend(float dtime) EXCLUDES(m_env_mutex, m_con_mutex);
	// The blocks in flight that count against the server-wide limit, of the
	// clients the backlog counts (only they can have any).
	s32 countBlocksInFlight() REQUIRES(m_env_mutex, m_con_mutex);
	// The next blocks of the backlog while total_sending is below the
	// server-wide limit, each recorded as sent; with recheck, only those
	// their client's search would still choose.
	std::vector<OutgoingBlock> takeFromBacklog(s32 total_sending, bool recheck)
			REQUIRES(m_env_mutex, m_con_mutex);
	// Gives the blocks of the map the bytes their copies were written as in
	// the last pass, for the next write of an unchanged block (to another
	// client, or to disk).
	void keepBytesOfWrittenCopies() REQUIRES(m_env_mutex);
	// TOCLIENT_BLOCKDATA of block in serialization version ver.
	static std::string blockDataMessage(MapBlock &block, u8 ver);
	// What the clients' block searches and object collection work on.
	ClientWorld clientWorld() REQUIRES(m_env_mutex);
	// Sends unless the peer has just left; its removal is already queued.
	void sendToPeer(u16 peer_id, u8 channel, const std::string &message, bool reliable)
			REQUIRES(m_con_mutex);
	// Marks the blocks unsent to every client and tells the map change
	// listener of them.
	void setBlocksNotSentForAll(std::map<v3s16, MapBlock *> &blocks) REQUIRES(m_con_mutex);
	// Tells the map change listener of the blocks. Any other lock may be
	// held.
	void noteMapChanges(const std::map<v3s16, MapBlock *> &blocks)
			EXCLUDES(m_map_listener_mutex);

	ServerMap &getServerMap() REQUIRES(m_env_mutex);

	const ServerSettings m_settings;

	float m_print_info_timer = 0;
	float m_emergethread_trigger_timer = 0;
	float m_savemap_timer = 0;
	// The periodic save's round, a slice each pass while it lasts (none
	// between rounds). Server thread only.
	std::optional<ServerMap::SaveRound> m_save_round;

	Mutex m_env_mutex ACQUIRED_BEFORE(m_con_mutex);
	// Threads other than the server thread waiting for the environment
	// lock (the emerge thread); see giveEnvironmentTurn.
	std::atomic<int> m_env_waiters{0};
	// Saved with the map, so it outlives the environment's last save.
	PlayerStore m_player_store GUARDED_BY(m_env_mutex);
	Environment m_env GUARDED_BY(m_env_mutex);
	// Moves the world on.
	WorldSimulation m_simulation GUARDED_BY(m_env_mutex);
	// A join the server admitted, from its TOSERVER_INIT until the peer
	// leaves.
	struct PlayerSession {
		// What the player is stored under; "" for a join without a name.
		std::string name;
		// The stored inventory text, kept as it was while creative mode
		// gives the player its fixed items instead.
		std::string stored_inventory;
	};
	// By peer id.
	std::map<u16, PlayerSession> m_sessions GUARDED_BY(m_env_mutex);
	BanList m_bans GUARDED_BY(m_env_mutex);

	// Ends the server thread's wait when the connection has queued
	// messages, the emerge thread has finished a block, or the server
	// thread itself left sending work for its next pass.
	WakeupSignal m_wakeup;
	// On a thread of its own; any thread may use it, without the
	// connection lock.
	con::ThreadedConnection m_con;

	Mutex m_con_mutex;
	std::map<u16, std::unique_ptr<RemoteClient>> m_clients GUARDED_BY(m_con_mutex);

	// The parts of the world that any thread may use without the
	// environment lock, bound once by the constructor: counts kept as
	// atomics, and the map's counts under its own locks.
	const Environment &m_env_counts;
	ServerMap &m_map_counts;

	// The plugins and the world they see. Used under the environment lock
	// and then the connection lock.
	std::unique_ptr<PluginWorld> m_plugin_world{newPluginWorld(*this)};
	PluginHost m_plugins GUARDED_BY(m_env_mutex){*m_plugin_world, derr_server, dstream};

	Mutex m_step_dtime_mutex;
	float m_step_dtime GUARDED_BY(m_step_dtime_mutex) = 0;

	std::atomic<int> m_idle_wait_ms{30};
	ServerPassStats m_pass_stats;
	// The block copies the last pass wrote for sending, until the next pass
	// hands their bytes to the map's blocks; server thread only.
	std::vector<OutgoingBlock> m_written_copies;
	// Counts the changes of which blocks the map holds that no client's
	// sets show: unloaded sectors, a new player's origin sector. (Blocks
	// read from disk reach the clients near them through blocksRead.) (What the
	// emerge thread finishes reaches the clients through setBlocksNotSent
	// and emergeDone.) A client's search that found nothing runs again once
	// it moves.
	std::atomic<u32> m_block_changes{0};
	// The last wait ended by a wake-up; touched by the server thread only.
	bool m_woken_before_pass = false;
	// What block sending knows between its passes: the blocks the clients'
	// searches found that the server-wide limit held back, nearest first,
	// and the clients whose blocks count against that limit. Between the
	// server thread's pieces of work the next of them go out as room
	// frees, each one only if its client's search would still choose it.
	// Server thread only.
	struct BlockBacklog {
		std::vector<PrioritySortedBlockTransfer> waiting;
		size_t next = 0;
		std::set<u16> counted;
	};
	BlockBacklog m_block_backlog;

	ServerThread m_thread;
	EmergeThread m_emergethread;
	BlockEmergeQueue m_emerge_queue;

	MutexedVariable<u32> m_time_of_day{8000};
	float m_time_counter = 0;
	float m_time_of_day_send_timer = 0;
	MutexedVariable<float> m_uptime{0};

	// A player joined or left since the last player lists went out. Server
	// thread only.
	bool m_player_list_changed = false;
	// The players that joined since then: those who heard of them get their
	// names anew. Server thread only.
	std::vector<u16> m_players_named;
	// The players that left since then, where they stood: those near them
	// get a list without them, whether or not their last one named them.
	// Server thread only.
	std::vector<PlayerPlace> m_players_left;
	// Which players each client hears of, as of the last build; the server
	// thread builds and reads it.
	PlayerInterest m_interest GUARDED_BY(m_env_mutex);

	// Peers were removed since the memory was last trimmed, and when that
	// was (monotonic seconds). Server thread only.
	bool m_memory_freed_since_trim = false;
	f64 m_last_trim_time = -1e9;

	// Peers kickPlayer asked to drop.
	std::vector<u16> m_kicked_peers GUARDED_BY(m_con_mutex);

	// Figures for the operator, readable without any lock.
	Gauge m_peer_count;
	Counter m_chat_message_count;
	Counter m_save_failures;
	// The work time of each pass (the waits left out).
	DurationHistogram m_pass_seconds;

	std::atomic<bool> m_failed{false};

	Mutex m_map_listener_mutex;
	MapChangeListener *m_map_listener GUARDED_BY(m_map_listener_mutex) = nullptr;
};
