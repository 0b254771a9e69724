// The queue of blocks waiting for the emerge thread.
#include <gtest/gtest.h>

#include "emerge.h"

TEST(BlockEmergeQueue, MergesRequestsForTheSamePosition)
{
	const v3s16 a(1, 2, 3), b(-4, 0, 7);
	BlockEmergeQueue queue;
	queue.addBlock(2, a, BLOCK_EMERGE_FLAG_FROMDISK);
	queue.addBlock(3, a, 0);
	queue.addBlock(2, b, 0);
	queue.addBlock(2, b, BLOCK_EMERGE_FLAG_FROMDISK);
	EXPECT_EQ(queue.size(), 2u);
	EXPECT_EQ(queue.peerItemCount(2), 2u);
	EXPECT_EQ(queue.peerItemCount(3), 1u);
	EXPECT_EQ(queue.peerItemCount(4), 0u);

	std::unique_ptr<QueuedBlockEmerge> first = queue.pop();
	ASSERT_TRUE(first);
	EXPECT_EQ(first->pos, a);
	// One peer that may generate is enough to allow generation.
	EXPECT_FALSE(first->onlyFromDisk());

	std::unique_ptr<QueuedBlockEmerge> second = queue.pop();
	ASSERT_TRUE(second);
	EXPECT_EQ(second->pos, b);
	// The later request of the same peer replaced its flags.
	EXPECT_EQ(second->peer_ids.size(), 1u);
	EXPECT_EQ(second->peer_ids[2], BLOCK_EMERGE_FLAG_FROMDISK);
	EXPECT_TRUE(second->onlyFromDisk());

	EXPECT_FALSE(queue.pop());
}

TEST(BlockEmergeQueue, PeerZeroAlwaysAppendsAndLoadsFromDiskOnly)
{
	const v3s16 p(0, -1, 0);
	BlockEmergeQueue queue;
	queue.addBlock(0, p, BLOCK_EMERGE_FLAG_FROMDISK);
	queue.addBlock(0, p, 0);
	EXPECT_EQ(queue.size(), 2u);
	for (int i = 0; i < 2; i++) {
		std::unique_ptr<QueuedBlockEmerge> entry = queue.pop();
		ASSERT_TRUE(entry);
		EXPECT_TRUE(entry->peer_ids.empty());
		EXPECT_TRUE(entry->onlyFromDisk());
	}
	// A peer's request joins the oldest entry of its position.
	queue.addBlock(0, p, 0);
	queue.addBlock(0, p, 0);
	queue.addBlock(5, p, 0);
	EXPECT_EQ(queue.size(), 2u);
	EXPECT_FALSE(queue.pop()->onlyFromDisk());
	EXPECT_TRUE(queue.pop()->onlyFromDisk());
}

TEST(BlockEmergeQueue, CountsEntriesNotFlags)
{
	BlockEmergeQueue queue;
	for (u16 peer = 2; peer <= 4; peer++)
		queue.addBlock(peer, v3s16(9, 9, 9), peer % 2);
	for (u16 peer = 2; peer <= 4; peer++)
		EXPECT_EQ(queue.peerItemCount(peer), 1u);
	EXPECT_EQ(queue.size(), 1u);
}

TEST(BlockEmergeQueue, KnowsWhatEachPeerWaitsForAsEntriesComeAndGo)
{
	const v3s16 a(1, 2, 3), b(-4, 0, 7), c(0, 0, 0);
	BlockEmergeQueue queue;
	queue.addBlock(0, a, 0);
	queue.addBlock(2, a, 0);
	queue.addBlock(3, b, 0);
	queue.addBlock(2, c, 0);
	struct Case {
		u16 peer;
		v3s16 pos;
		bool queued;
	};
	const Case before_pop[] = {
		{2, a, true}, {2, c, true}, {2, b, false}, {3, b, true}, {3, a, false}, {0, a, false},
	};
	for (const Case &k : before_pop)
		EXPECT_EQ(queue.isQueuedFor(k.peer, k.pos), k.queued) << k.peer;
	EXPECT_EQ(queue.peerItemCount(2), 2u);

	// a, with peer 2 among its peers, leaves; so does b, the only one of 3.
	EXPECT_EQ(queue.pop()->pos, a);
	EXPECT_EQ(queue.pop()->pos, b);
	EXPECT_FALSE(queue.isQueuedFor(2, a));
	EXPECT_TRUE(queue.isQueuedFor(2, c));
	EXPECT_EQ(queue.peerItemCount(2), 1u);
	EXPECT_EQ(queue.peerItemCount(3), 0u);
	// A new request for a position that left makes a new entry.
	queue.addBlock(3, a, 0);
	EXPECT_EQ(queue.size(), 2u);
	EXPECT_EQ(queue.pop()->pos, c);
	EXPECT_EQ(queue.pop()->pos, a);
	EXPECT_FALSE(queue.pop());
	EXPECT_EQ(queue.peerItemCount(3), 0u);
}
