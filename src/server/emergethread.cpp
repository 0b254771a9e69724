// The emerge thread: loads or generates the blocks that block sending asked
// for, brings their water pressure and light up to date and marks whatever
// changed as unsent for every client.
#include "server.h"

void EmergeThread::trigger()
{
	{
		MutexAutoLock lock(m_trigger_mutex);
		m_triggered = true;
	}
	m_trigger_cv.notify_one();
	setRun(true);
	start();
}

void EmergeThread::waitForTrigger()
{
	MutexAutoLock lock(m_trigger_mutex);
	if (!m_triggered)
		lock.waitFor(m_trigger_cv, std::chrono::milliseconds(100));
	m_triggered = false;
}

// How long one turn with the environment lock may go on taking blocks: the
// server thread lets the emerge thread in between its pieces of work, so a
// turn takes several blocks rather than one, and about as long as the
// server thread's batches of messages, so that both move on.
static const u64 EMERGE_TURN_NS = 2 * 1000 * 1000;

void *EmergeThread::body()
{
	DSTACK("virtual void* EmergeThread::Thread()");
	try {
		while (getRun()) {
			if (!emergeTurn())
				waitForTrigger();
		}
	} catch (std::exception &e) {
		m_server->reportFatalException(e);
	}
	return nullptr;
}

bool EmergeThread::emergeTurn()
{
	std::vector<Emerged> turn;
	std::unique_ptr<QueuedBlockEmerge> entry = m_server->m_emerge_queue.pop();
	if (!entry)
		return false;
	{
		// The server thread lets a waiter in between its pieces of work.
		m_server->m_env_waiters++;
		MutexAutoLock env_lock(m_server->m_env_mutex);
		m_server->m_env_waiters--;
		ServerMap &map = m_server->getServerMap();
		WorldSimulation &simulation = m_server->m_simulation;
		const u64 start = monotonicNs();
		while (entry) {
			turn.emplace_back();
			turn.back().entry = std::move(entry);
			emergeOne(turn.back(), map, simulation);
			if (monotonicNs() - start >= EMERGE_TURN_NS)
				break;
			entry = m_server->m_emerge_queue.pop();
		}
	}
	announce(turn);
	return true;
}

void EmergeThread::emergeOne(Emerged &emerged, ServerMap &map, WorldSimulation &simulation)
{
	const QueuedBlockEmerge &entry = *emerged.entry;
	const bool only_from_disk = entry.onlyFromDisk();
	MapBlock *block = nullptr;
	std::map<v3s16, MapBlock *> &modified_blocks = emerged.modified_blocks;
	std::map<v3s16, MapBlock *> changed_blocks;
	std::map<v3s16, MapBlock *> lighting_invalidated_blocks;
	try {
		block = map.emergeBlock(entry.pos, only_from_disk, changed_blocks,
				lighting_invalidated_blocks);
		if (block->isDummy())
			block = nullptr;
	} catch (InvalidPositionException &) {
		block = nullptr;
	} catch (MapStorageUnavailableException &e) {
		// The block is neither loaded nor generated over what storage
		// holds; it is asked for again once the client wants it.
		reportUnavailableStorage(e);
		block = nullptr;
		emerged.storage_unavailable = true;
	}
	// Blocks read from disk come into the map unchanged, so no client
	// hears of them as changed: the clients near them are told that their
	// searches may find them (announce).
	emerged.read_from_disk = map.takeBlocksRead();
	if (block != nullptr) {
		simulation.updateBlockWaterPressure(block, modified_blocks);
		for (auto &changed : changed_blocks)
			simulation.updateBlockWaterPressure(changed.second, modified_blocks);
		for (auto &changed : changed_blocks)
			modified_blocks[changed.first] = changed.second;
		map.updateLighting(lighting_invalidated_blocks, modified_blocks);
		modified_blocks[entry.pos] = block;
	}
}

void EmergeThread::announce(std::vector<Emerged> &turn)
{
	bool storage_unavailable = false;
	std::map<v3s16, MapBlock *> modified_blocks;
	for (const Emerged &emerged : turn)
		modified_blocks.insert(emerged.modified_blocks.begin(), emerged.modified_blocks.end());
	{
		MutexAutoLock con_lock(m_server->m_con_mutex);
		m_server->setBlocksNotSentForAll(modified_blocks);
		std::vector<v3s16> read_from_disk;
		for (const Emerged &emerged : turn)
			read_from_disk.insert(read_from_disk.end(), emerged.read_from_disk.begin(),
					emerged.read_from_disk.end());
		if (!read_from_disk.empty()) {
			for (auto &client : m_server->m_clients)
				client.second->blocksRead(read_from_disk);
		}
		for (Emerged &emerged : turn) {
			for (const auto &peer : emerged.entry->peer_ids) {
				auto client = m_server->m_clients.find(peer.first);
				if (client != m_server->m_clients.end())
					client->second->emergeDone();
			}
			storage_unavailable = storage_unavailable || emerged.storage_unavailable;
		}
	}
	// The server thread sends what is new, or searches on past a block that
	// could not be had, at once instead of after its idle wait. While
	// storage cannot be reached it asks again after its idle wait only, so
	// that the two threads do not spin on the failing block.
	if (!storage_unavailable)
		m_server->m_wakeup.notify();
}

void EmergeThread::reportUnavailableStorage(const MapStorageUnavailableException &e)
{
	u32 now = getTimeMs();
	if (m_storage_reported_ms != 0 && now - m_storage_reported_ms < 10000)
		return;
	m_storage_reported_ms = now == 0 ? 1 : now;
	dout_server << getTimestamp() << ": EmergeThread: map storage unavailable, blocks wait: "
		    << e.what() << std::endl;
}
