// Map blocks: cubes of 16 x 16 x 16 nodes, the unit in which the world is
// generated, lit, stored and sent; and NodeContainer, the interface of
// everything that holds nodes.
//
// A block has no lock of its own. Its callers serialize access to it: the
// server thread and the emerge thread touch blocks only while holding the
// server's environment lock.
#pragma once

#include <irrlicht/aabbox3d.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "mapblockobject.h"
#include "mapnode.h"
#include "utility.h"

// What nodeContainerId() answers for each kind of container.
constexpr u16 NODECONTAINER_ID_MAPBLOCK = 0;
constexpr u16 NODECONTAINER_ID_MAPSECTOR = 1;
constexpr u16 NODECONTAINER_ID_MAP = 2;
constexpr u16 NODECONTAINER_ID_MAPBLOCKPOINTERCACHE = 3;

class VoxelManipulator;

// Anything that holds nodes, addressed in its own node coordinates.
class NodeContainer
{
public:
	virtual ~NodeContainer() = default;

	// p can be read.
	virtual bool isValidPosition(v3s16 p) = 0;
	// Throws InvalidPositionException when p cannot be read.
	virtual MapNode getNode(v3s16 p) = 0;
	// getNode without the exception: false, n left alone, when p cannot be
	// read. For the lookups that often miss, at the edge of the loaded
	// world, where an exception per miss would cost more than the work.
	virtual bool tryGetNode(v3s16 p, MapNode &n);
	// Throws InvalidPositionException when p cannot be written.
	virtual void setNode(v3s16 p, const MapNode &n) = 0;
	// The kind of container: one of the NODECONTAINER_ID_ values.
	virtual u16 nodeContainerId() const = 0;
};

// A cube of 16x16x16 nodes at a block position. A dummy block has no node
// array yet: it stands in for a block that is known not to exist, until
// generation fills it through unDummify().
//
// Nodes are stored with x fastest, then y, then z; every byte format of the
// block walks them in that order.
class MapBlock final : public NodeContainer
{
public:
	// parent is the container that knows the neighbourhood (the map for
	// every block of a map), not owned; it may be null for a block on its
	// own, which then has no neighbourhood. The block starts changed.
	MapBlock(NodeContainer *parent, v3s16 pos, bool dummy = false);
	MapBlock(const MapBlock &) = delete;
	MapBlock &operator=(const MapBlock &) = delete;

	u16 nodeContainerId() const override { return NODECONTAINER_ID_MAPBLOCK; }
	NodeContainer *getParent() const { return m_parent; }

	// The block position, in block units.
	v3s16 getPos() const { return m_pos; }
	// The node position of the block's node (0,0,0).
	v3s16 getPosRelative() const { return m_pos * MAP_BLOCKSIZE; }
	// The node positions the block covers, both corners included.
	core::aabbox3d<s16> getBox() const;

	bool isDummy() const { return !m_data; }
	// A block on its own (no parent, no objects) with this block's nodes and
	// flags: all that serialize writes, for writing it away from the map and
	// its lock. Not for a dummy block. It has the bytes this block kept from
	// its last write, to write them again if they still fit.
	std::unique_ptr<MapBlock> copyForSerializing() const;
	// Takes over the version 11 bytes that copy kept from its last write,
	// where copy came from copyForSerializing of this block: the next write
	// of this block reuses them if its nodes are still the same.
	void keepBytesWrittenFor(MapBlock &copy);
	// Gives a dummy block its array of default nodes and marks it changed.
	// Only for a dummy block (a program error otherwise).
	void unDummify();

	// The block differs from what was last saved.
	bool getChangedFlag() const { return m_changed; }
	void setChangedFlag() { m_changed = true; }
	void resetChangedFlag() { m_changed = false; }

	// The block lies below the surface: when the block above is missing,
	// sunlight is not assumed to come from there.
	bool getIsUnderground() const { return m_is_underground; }
	void setIsUnderground(bool underground) { m_is_underground = underground; }

	// Some node has different day and night light, and the block is not all
	// air. Kept by updateDayNightDiff().
	bool getDayNightDiff() const { return m_day_night_differs; }

	/*
		Node access inside the block, p in block coordinates (0..15).
	*/

	// The block has its array and p lies inside it.
	bool isValidPosition(v3s16 p) override;
	// Throws InvalidPositionException for a dummy block or p outside.
	MapNode getNode(v3s16 p) override;
	bool tryGetNode(v3s16 p, MapNode &n) override;
	// Stores n and marks the block changed. Throws as getNode does.
	void setNode(v3s16 p, const MapNode &n) override;
	// The 4096 nodes in array order (z * 256 + y * 16 + x), null for a
	// dummy block: for passes that walk many nodes of the block at once.
	// Writing through it leaves the changed flag to the caller.
	MapNode *getNodeArray() { return m_data.get(); }

	/*
		Node access that reaches through the parent for positions outside
		the block (every position, for a dummy block). p is still in block
		coordinates; the parent is asked at p + getPosRelative().
	*/

	bool isValidPositionParent(v3s16 p);
	// Throws InvalidPositionException when neither has the node.
	MapNode getNodeParent(v3s16 p);
	// getNodeParent without the exception: false, n left alone, when
	// neither has the node.
	bool tryGetNodeParent(v3s16 p, MapNode &n);
	// Inside the block stores n without marking the block changed.
	// Throws InvalidPositionException when neither has the node.
	void setNodeParent(v3s16 p, const MapNode &n);
	// A CONTENT_IGNORE node when neither has the node.
	MapNode getNodeParentNoEx(v3s16 p);

	/*
		Light and summaries
	*/

	// Recomputes getDayNightDiff().
	void updateDayNightDiff();

	// The light of a face between nodes a and b at a day-night ratio (0 is
	// night, 1000 day): the brighter blend, dimmed twice for faces along X
	// or looking down and once for faces along Z.
	static u8 getFaceLight(u32 daynight_ratio, MapNode a, MapNode b, v3s16 face_dir);

	// The y of the topmost ground node (is_ground_content) of column
	// (p2d.X, p2d.Y) counting down from the top: -2 when that is the top
	// node itself, -1 when the column has none, -3 for a dummy block or a
	// column outside 0..15.
	s16 getGroundLevel(v2s16 p2d);

	// Copies the whole node array into v at getPosRelative(); that box must
	// already be in v's buffer, and the block must not be a dummy.
	void copyTo(VoxelManipulator &v);

	/*
		Objects
	*/

	// Adds the object to m_objects, which gives it its id, and marks the
	// block changed. Throws AlreadyExistsException or
	// ContainerFullException as MapBlockObjectList::add, deleting the object.
	void addObject(std::unique_ptr<MapBlockObject> object);

	// Steps the objects (server: true on the server), then, while the block
	// has different day and night light and no objects, counts down the
	// spawn timer: when it runs out, a rat may appear on a dark patch of
	// ground (drawing from rand()). Marks the block changed in every case.
	void stepObjects(f32 dtime, bool server, u32 daynight_ratio);

	// The objects standing in the block; the list lives and dies with it.
	MapBlockObjectList m_objects{this};

	/*
		Byte format
	*/

	// Writes the block in serialization version `version` (2..11).
	// Throws VersionMismatchException for other versions and
	// SerializationError for a dummy block. Keeps the version 11 bytes it
	// wrote, to write them again while they still fit the nodes: for
	// locking, writing a block is a change to it.
	void serialize(std::ostream &os, u8 version);

	// Reads what serialize wrote in `version`, leaving is just after the
	// block's data. Only for a block with its array (a program error
	// otherwise). Throws VersionMismatchException for unsupported versions
	// and SerializationError for short or malformed data, in which case the
	// block is left as it was. Before version 11 the day-night flag, and
	// before version 10 the pressures, keep their values.
	void deSerialize(std::istream &is, u8 version);

	// The whole node array, for readers that walk every node of a block:
	// MAP_BLOCKSIZE^3 nodes, node p at nodeIndex(p); null for a dummy block.
	const MapNode *nodes() const { return m_data.get(); }
	static u32 nodeIndex(v3s16 p) { return (u32)(p.Z * 256 + p.Y * 16 + p.X); }

private:

	void serializeUncompressed(std::ostream &os, u8 version);
	void serializeRunLength(std::ostream &os, u8 version);
	void serializeZlib(std::ostream &os);
	void deSerializeUncompressed(std::istream &is, u8 version);
	void deSerializeRunLength(std::istream &is, u8 version);
	void deSerializeZlib(std::istream &is);
	// m_kept_zlib_bytes is exactly what serializeZlib would write for these
	// flags and the block's nodes separated into arrays.
	bool keptZlibBytesMatch(u8 flags, const u8 *arrays);
	void spawnRatAbove(v2s16 p2d, u32 daynight_ratio);

	NodeContainer *m_parent;
	v3s16 m_pos;
	// MAP_BLOCKSIZE^3 nodes; none for a dummy block.
	std::unique_ptr<MapNode[]> m_data;
	bool m_changed = true;
	bool m_is_underground = false;
	bool m_day_night_differs = false;
	// Seconds until the next rat spawn attempt; below -999: not started.
	f32 m_spawn_timer = -10000;
	// The bytes version 11 last wrote (flags byte and zlib stream), empty
	// until then: a block is often written again unchanged, sent to several
	// clients and saved. Only serializeZlib's own compression fills it
	// (bytes read from elsewhere may be another valid stream of the same
	// nodes), and they are checked against the nodes before every reuse,
	// so no change of the nodes, by whatever path, can make them stale.
	std::string m_kept_zlib_bytes;
};
