// A working copy of part of the map: a growing box of nodes with a flag byte
// per node, on which water pressure is computed and water flows before the
// result is written back to the map.
//
// A manipulator is private to the thread that made it; the map is read when
// the buffer grows (emerge) and written by blitBack, both under the server's
// environment lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "mapnode.h"
#include "utility.h"

class Map;
class MapBlock;

// A box of node positions, both corners included. The default box is
// empty: MinEdge (1,1,1), MaxEdge (0,0,0).
class VoxelArea
{
public:
	VoxelArea() : MinEdge(1, 1, 1), MaxEdge(0, 0, 0) {}
	VoxelArea(v3s16 min_edge, v3s16 max_edge) : MinEdge(min_edge), MaxEdge(max_edge) {}

	// Holds no node: on some axis MaxEdge lies below MinEdge.
	bool isEmpty() const
	{
		return MaxEdge.X < MinEdge.X || MaxEdge.Y < MinEdge.Y || MaxEdge.Z < MinEdge.Z;
	}
	v3s16 getExtent() const { return MaxEdge - MinEdge + v3s16(1, 1, 1); }
	s32 getVolume() const
	{
		if (isEmpty())
			return 0;
		v3s16 e = getExtent();
		return (s32)e.X * e.Y * e.Z;
	}
	bool contains(v3s16 p) const
	{
		return p.X >= MinEdge.X && p.Y >= MinEdge.Y && p.Z >= MinEdge.Z && p.X <= MaxEdge.X &&
		       p.Y <= MaxEdge.Y && p.Z <= MaxEdge.Z;
	}
	bool contains(const VoxelArea &a) const
	{
		return a.isEmpty() || (contains(a.MinEdge) && contains(a.MaxEdge));
	}
	bool operator==(const VoxelArea &other) const
	{
		return MinEdge == other.MinEdge && MaxEdge == other.MaxEdge;
	}

	// Grows the box to hold p (an empty box becomes exactly p).
	void addPoint(v3s16 p);
	// Grows the box to hold a (an empty box becomes a); an empty a changes
	// nothing.
	void addArea(const VoxelArea &a);

	// Index of p in an array over the box: X fastest, then Y, then Z.
	s32 index(v3s16 p) const
	{
		v3s16 e = getExtent();
		return ((s32)(p.Z - MinEdge.Z) * e.Y + (p.Y - MinEdge.Y)) * e.X + (p.X - MinEdge.X);
	}

	v3s16 MinEdge;
	v3s16 MaxEdge;
};

// The node was never filled in (new space from growing).
constexpr u8 VOXELFLAG_NOT_LOADED = 0x01;
// There is no such node in the map (its block is missing or a dummy).
constexpr u8 VOXELFLAG_INEXISTENT = 0x02;
// Flow: the node has already taken part in the current flow step.
constexpr u8 VOXELFLAG_FLOW_DONE = 0x04;
// Pressure search: the node has been visited.
constexpr u8 VOXELFLAG_SEARCHED = 0x08;
// Pressure spreading: the node's pressure has been set in this update.
constexpr u8 VOXELFLAG_PRESSURE_SET = 0x10;

// Who asks emerge for an area; it changes nothing.
enum VoxelEmergeCaller {
	EMERGE_PRESSURE_SEARCH = 1,
	EMERGE_PRESSURE_SPREAD = 2,
	EMERGE_AREA_UPDATE = 3,
	EMERGE_FLOW = 4,
};

// Positions where water may flow next (the value is always 1).
typedef std::map<v3s16, u8> ActiveNodes;

class VoxelManipulator
{
public:
	VoxelManipulator() = default;
	virtual ~VoxelManipulator() = default;
	VoxelManipulator(const VoxelManipulator &) = delete;
	VoxelManipulator &operator=(const VoxelManipulator &) = delete;

	// Empties the buffer.
	virtual void clear();

	// Makes area available: grows the buffer over it. Here, space that was
	// never filled in becomes VOXELFLAG_INEXISTENT; a map-backed
	// manipulator fills it from the map instead.
	virtual void emerge(VoxelArea area, s32 caller_id);

	// Grows the buffer to hold a, keeping the nodes and flags already
	// there; new space is air flagged VOXELFLAG_NOT_LOADED.
	void addArea(const VoxelArea &a);

	// Copies the box of size nodes at from_pos of src, an array laid out
	// over src_area, to to_pos of the buffer, clearing the copied nodes'
	// flags. Both boxes must lie inside their arrays (program errors
	// otherwise).
	void copyFrom(const MapNode *src, const VoxelArea &src_area, v3s16 from_pos, v3s16 to_pos,
			v3s16 size);

	// Clears the flag bits in every node.
	void clearFlag(u8 flags);

	const VoxelArea &getArea() const { return m_area; }
	// Node and flags of p, which must lie inside the buffer.
	MapNode &getNodeRef(v3s16 p) { return m_data[index(p)]; }
	u8 getFlags(v3s16 p) const { return m_flags[index(p)]; }
	void setFlags(v3s16 p, u8 flags);

	// Writes the buffer layer by layer, one character per node.
	void print(std::ostream &o);

	/*
		Water. active_nodes collects the positions where water may flow
		next; pressure updates add to it and flowWater consumes it.
	*/

	// The pressure of the water node p, found by walking the water body
	// to a node of known pressure; -1 when there is none. highest_y is
	// raised to the highest water node visited.
	s32 getWaterPressure(v3s16 p, s16 &highest_y, s32 recur_count);

	// Sets the pressure pr at p and spreads it through the water around,
	// at most ten nodes deep, marking the places water may flow to.
	void spreadWaterPressure(v3s16 p, s32 pr, const VoxelArea &request_area,
			ActiveNodes &active_nodes, s32 recur_count);

	// Recomputes the pressure of the water in a and of the water bodies it
	// belongs to.
	void updateAreaWaterPressure(VoxelArea a, ActiveNodes &active_nodes,
			bool pressure_set_is_clear = false);

	// Lets water flow into removed_pos, which water may fill, and on into
	// the holes that opens; true when water moved into removed_pos.
	// stoptime (a getTimeMs value, or 0 for none) bounds the time: past it
	// ProcessingLimitException "flowWater stoptime reached" is thrown, and
	// what was done stays done. A flow nested more than 1000 steps deep
	// stops the same way, before it can exhaust the thread's stack.
	bool flowWater(v3s16 removed_pos, ActiveNodes &active_nodes, s32 recursion_depth,
			bool debugprint, u32 stoptime);

	// Lets water flow from the active nodes for at most timelimit ms; the
	// nodes not reached stay active for the next call. Between steps the
	// manipulator may write its buffer back (beforeFlowStep), which changes
	// nothing but the buffer's size.
	void flowWater(ActiveNodes &active_nodes, s32 recursion_depth, bool debugprint,
			u32 timelimit);

	// Set from the setting "disable_water_climb": water never moves up.
	bool m_disable_water_climb = false;

protected:
	// Called by the walk over the active nodes before the flow step from
	// p. A step reads and writes the buffer's nodes and nothing else it
	// keeps between steps, so a manipulator backed by a map may write its
	// buffer back and empty it here to keep the buffer near p. This one
	// keeps everything: it has nowhere to write to.
	virtual void beforeFlowStep(v3s16) {}

private:
	// The node at the index that at_index had before the nodes inserted
	// (in any order) were added; at_index is end() when the set was empty.
	static ActiveNodes::iterator nodeAtIndexAfterInserts(ActiveNodes &active_nodes,
			ActiveNodes::iterator at_index, const std::vector<v3s16> &inserted);
	// While flowWater walks the active nodes: where the positions the
	// pressure updates add to them are listed.
	std::vector<v3s16> *m_new_active_nodes = nullptr;

protected:
	s32 index(v3s16 p) const { return m_area.index(p); }
	u8 &flagsAt(v3s16 p) { return m_flags[index(p)]; }

	// Grows the buffer over p - (1,1,1) .. p + (1,1,1).
	void emergeAround(v3s16 p, s32 caller_id);
	// getWaterPressure, listing every node it marks searched when given a
	// list.
	s32 searchWaterPressure(v3s16 p, s16 &highest_y, s32 recur_count,
			std::vector<v3s16> *searched);

	// Clear VOXELFLAG_SEARCHED and VOXELFLAG_PRESSURE_SET, or
	// VOXELFLAG_FLOW_DONE, in the whole buffer. Both run for every flow
	// step, so they visit only the nodes listed as possibly marked when
	// that list is known to be complete.
	void clearPressureFlags();
	void clearFlowFlags();

	VoxelArea m_area;
	std::unique_ptr<MapNode[]> m_data;
	std::unique_ptr<u8[]> m_flags;

	// Every position where the pressure flags may be set, complete while
	// m_pressure_marks_listed; likewise for VOXELFLAG_FLOW_DONE.
	std::vector<v3s16> m_pressure_marks;
	bool m_pressure_marks_listed = true;
	std::vector<v3s16> m_flow_marks;
	bool m_flow_marks_listed = true;
};

// A manipulator that fills itself block by block from a map and writes the
// changed nodes back.
class MapVoxelManipulator : public VoxelManipulator
{
public:
	// The walk over the active nodes keeps its buffer within this many
	// blocks on each side unless told otherwise: 4 x 4 x 4 blocks are a
	// megabyte with the flags, which a growth copies at most, while a pond
	// or a stretch of river fits and its steps write nothing back between
	// them.
	static constexpr s16 DEFAULT_FLOW_BUFFER_SIDE = 4;

	// map is not owned and must outlive the manipulator.
	explicit MapVoxelManipulator(Map *map) : m_map(map) {}
	// Flags changed the blocks that writeBackAndEmpty left different from
	// what they were and no blitBack reported, so that the map's nodes
	// are saved.
	~MapVoxelManipulator() override;

	void clear() override;

	// Grows the buffer over whole blocks and copies each block in once;
	// the nodes of missing and dummy blocks become VOXELFLAG_INEXISTENT.
	void emerge(VoxelArea area, s32 caller_id) override;

	// Stores every loaded node that differs from the map's. Adds to
	// modified_blocks, and flags changed, each block that now differs from
	// what it was before this manipulator first wrote to it (here or in a
	// writeBackAndEmpty since the last blitBack).
	void blitBack(std::map<v3s16, MapBlock *> &modified_blocks);

	// Stores every loaded node that differs from the map's and empties the
	// buffer. The blocks this changes are neither flagged nor reported
	// yet: the next blitBack does that, for those that then differ from
	// what they were, as if the buffer had held them all along.
	void writeBackAndEmpty();

	// The walk over the active nodes writes the buffer back and empties it
	// before a step that would grow it past blocks blocks on a side (0: no
	// bound). A step may still grow it further on its own.
	void setFlowBufferSide(s16 blocks) { m_flow_buffer_side = blocks; }

protected:
	void beforeFlowStep(v3s16 p) override;

private:
	// A block written by writeBackAndEmpty and not yet reported, with its
	// nodes as they were before the first write.
	struct WrittenBlock {
		MapBlock *block;
		std::unique_ptr<MapNode[]> original;
	};

	// Every block that area touches is already copied in or marked
	// missing; false when that is not known cheaply.
	bool isLoaded(const VoxelArea &area) const;
	// Stores the part of the buffer in the block at blockpos; the block
	// when that changed it, else null. A block changed while keep_original
	// is first kept in m_written_blocks as it was.
	MapBlock *blitBackBlock(v3s16 blockpos, bool keep_original);
	// Calls visit with the position of every block the buffer reaches into.
	void forEachBlockOfBuffer(const std::function<void(v3s16)> &visit);
	static bool differsFromOriginal(const WrittenBlock &written);

	Map *m_map;
	// Blocks already copied in or marked missing.
	std::map<v3s16, bool> m_loaded_blocks;
	// Blocks written by writeBackAndEmpty since the last blitBack.
	std::map<v3s16, WrittenBlock> m_written_blocks;
	s16 m_flow_buffer_side = DEFAULT_FLOW_BUFFER_SIDE;
};

// The map block holds a water or ocean node (a dummy holds none).
bool blockHoldsLiquid(const MapBlock &block);

// The water step for a block that was generated or that generation
// changed: recomputes the pressure of the water in the block at blockpos
// of map and of the water bodies it belongs to, adds the places where
// water may flow next to active_nodes, and writes the changed nodes back,
// adding the blocks they lie in to modified_blocks. A block without water,
// or none at blockpos, changes nothing and is not copied at all.
void updateBlockWaterPressure(Map *map, v3s16 blockpos, ActiveNodes &active_nodes,
		bool disable_water_climb, std::map<v3s16, MapBlock *> &modified_blocks);
