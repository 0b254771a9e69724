// The small things that live inside one map block and travel with it through
// storage and transfer (signs, rats, items lying on the ground), and the
// per-block list that owns them.
//
// Positions are in world units (BS per node) relative to the origin of the
// object's block. Objects are owned by their block's list; nothing else
// deletes them. All of this runs under the server's environment lock; the
// list's own mutex guards its map in the operations that say so. The map's
// locks come before a list's: nothing calls into the map or into another
// list while it holds a list's mutex.
#pragma once

#include "utility.h"

#include <irrlicht/aabbox3d.h>

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

class MapBlock;
class InventoryItem;
class MapBlockObjectItem;

typedef core::aabbox3d<f32> ObjectBox;

// Type ids in the byte format; 0 and 1 name no class.
enum MapBlockObjectType : u16 {
	MAPBLOCKOBJECT_TYPE_SIGN = 2,
	MAPBLOCKOBJECT_TYPE_RAT = 3,
	MAPBLOCKOBJECT_TYPE_ITEM = 4,
};

/*
	Byte format of one object, the same in every serialization version:
	id (s16), position (three s16, world units x 100, truncated), type id
	(u16), then the class's own part. The list reads the common header and
	hands the rest of the record to update().
*/
class MapBlockObject
{
public:
	// Made without a list: block none and id -1 until a list adds it.
	MapBlockObject(MapBlock *block, s16 id, v3f pos);
	virtual ~MapBlockObject();
	MapBlockObject(const MapBlockObject &) = delete;
	MapBlockObject &operator=(const MapBlockObject &) = delete;

	// Where the object is shown, relative to its block.
	virtual v3f getRelativeShowPos() { return m_pos; }
	virtual u16 getTypeId() const = 0;
	// Writes the whole record: the common header, then the own part.
	virtual void serialize(std::ostream &os, u8 version) = 0;
	// Reads the own part of a record (what follows the common header).
	// Throws SerializationError when the stream ends early.
	virtual void update(std::istream &is, u8 version) = 0;
	// What a player gets when picking the object up, as the inventory
	// string of an object item.
	virtual std::string getInventoryString() { return "None"; }
	// A new position from outside (a record, a client).
	virtual void updatePos(v3f pos) { m_pos = pos; }
	// One server step; true asks the list to delete the object.
	virtual bool serverStep(f32 /*dtime*/, u32 /*daynight_ratio*/) { return false; }
	// A text to show beside the object.
	virtual std::string infoText() { return ""; }

	// The position in world units: relative position plus the block's origin.
	v3f getAbsolutePos();
	// Marks the object's block as changed, so it is saved.
	void setBlockChanged();

	s16 getId() const { return m_id; }
	MapBlock *getBlock() const { return m_block; }
	v3f getPos() const { return m_pos; }
	const ObjectBox *getCollisionBox() const { return m_collision_box.get(); }
	const ObjectBox *getSelectionBox() const { return m_selection_box.get(); }

protected:
	void serializeHeader(std::ostream &os);

	// Objects without a collision box do not collide.
	std::unique_ptr<ObjectBox> m_collision_box;
	std::unique_ptr<ObjectBox> m_selection_box;
	MapBlock *m_block;
	s16 m_id;
	v3f m_pos;

	// The list sets the block and the id when it takes the object and moves
	// it between blocks.
	friend class MapBlockObjectList;
};

// An object with a speed, moved by sliced collision against the map's nodes.
// Own part of the record: speed (three s16, units per second x 10).
class MovingObject : public MapBlockObject
{
public:
	MovingObject(MapBlock *block, s16 id, v3f pos);

	v3f getRelativeShowPos() override { return m_showpos; }
	void serialize(std::ostream &os, u8 version) override;
	void update(std::istream &is, u8 version) override;
	// Takes the position and smooths the interval between updates.
	void updatePos(v3f pos) override;
	bool serverStep(f32 dtime, u32 daynight_ratio) override;
	virtual void clientStep(f32 dtime);

	// Integrates acceleration and speed for dtime seconds. With a collision
	// box the motion is cut in slices of at most half a world unit and
	// stopped per axis by every solid node around the starting node; nodes
	// that cannot be read count as solid. Does nothing while the object's
	// node position is outside its block (or it has no block).
	void move(float dtime, v3f acceleration);
	// Moves the shown position from the old towards the new position.
	void simpleMove(f32 dtime);

	v3f getSpeed() const { return m_speed; }
	void setSpeed(v3f speed) { m_speed = speed; }
	bool isTouchingGround() const { return m_touching_ground; }

protected:
	v3f m_speed;
	bool m_touching_ground;
	v3f m_oldpos;
	f32 m_showpos_counter;
	f32 m_update_interval;
	f32 m_since_update;
	v3f m_showpos;

private:
	void collideWithNode(v3s16 node_p, const ObjectBox &box, const ObjectBox &old_box,
			v3f oldpos, v3f &position);
};

// A sign with up to 50 characters of text. Own part: yaw (s16, degrees x
// 10), text length (u16), the text.
class SignObject : public MapBlockObject
{
public:
	SignObject(MapBlock *block, s16 id, v3f pos);

	u16 getTypeId() const override { return MAPBLOCKOBJECT_TYPE_SIGN; }
	void serialize(std::ostream &os, u8 version) override;
	void update(std::istream &is, u8 version) override;
	std::string getInventoryString() override { return "Sign " + m_text; }
	std::string infoText() override { return "\"" + m_text + "\""; }

	// Keeps the first 50 characters and marks the block changed.
	void setText(const std::string &text);
	std::string getText() const { return m_text; }
	void setYaw(f32 yaw) { m_yaw = yaw; }
	f32 getYaw() const { return m_yaw; }

private:
	std::string m_text;
	f32 m_yaw;
};

// A rat that runs about, turns at random, jumps when stuck and dies 60
// seconds after it was made or loaded. Own part: speed as MovingObject,
// then yaw (s16, degrees x 10).
class RatObject : public MovingObject
{
public:
	// A new rat faces +X (yaw 0) and turns on its first step.
	RatObject(MapBlock *block, s16 id, v3f pos);

	u16 getTypeId() const override { return MAPBLOCKOBJECT_TYPE_RAT; }
	void serialize(std::ostream &os, u8 version) override;
	void update(std::istream &is, u8 version) override;
	std::string getInventoryString() override { return "Rat "; }
	// Runs, jumps and turns (drawing two numbers from rand() when it turns),
	// then moves under gravity; true once its age passes 60 seconds.
	bool serverStep(f32 dtime, u32 daynight_ratio) override;

	void setYaw(f32 yaw) { m_yaw = yaw; }
	f32 getYaw() const { return m_yaw; }
	f32 getAge() const { return m_age; }

private:
	f32 m_yaw;
	f32 m_jump_counter;
	f32 m_turn_counter;
	f32 m_age;
};

// An inventory item lying on the ground, kept in its inventory text form.
// Own part: length (u16), the item string.
class ItemObject : public MapBlockObject
{
public:
	ItemObject(MapBlock *block, s16 id, v3f pos);

	u16 getTypeId() const override { return MAPBLOCKOBJECT_TYPE_ITEM; }
	void serialize(std::ostream &os, u8 version) override;
	void update(std::istream &is, u8 version) override;
	std::string getInventoryString() override { return "ItemObj " + m_itemstring; }
	std::string infoText() override { return "\"" + m_itemstring + "\""; }

	// Stores the string and marks the block changed.
	void setItemString(const std::string &itemstring);
	std::string getItemString() const { return m_itemstring; }
	// A new item read from the item string, owned by the caller; null (and
	// a line on dstream) when the string cannot be read.
	InventoryItem *createInventoryItem();

private:
	std::string m_itemstring;
};

// The object an object item stands for, at pos and facing the player, owned
// by the caller; null when the item's string names no object that may be
// placed ("Sign <text>" and "Rat" may).
MapBlockObject *createObject(const MapBlockObjectItem &item, v3f pos, f32 player_yaw,
	f32 player_pitch);

// An object found near a point, with its distance; sorts nearest first.
struct DistanceSortedObject {
	MapBlockObject *obj;
	f32 d;

	bool operator<(const DistanceSortedObject &other) const { return d < other.d; }
};

/*
	The objects of one block by id. Invariant: every object in the list has
	m_id equal to its key and m_block equal to the list's block.

	Record of a list, the same in every serialization version: count (u16),
	then each object's record in ascending id order.

	add, remove, clear, serialize and update hold the list's mutex for their
	whole run; step holds it only to look at the list and to take objects
	out, never while an object steps or moves to another block; get,
	getCount, getFreeId and getObjects take no lock. Every caller also holds
	the server's environment lock.
*/
class MapBlockObjectList
{
public:
	// An empty list of that block.
	explicit MapBlockObjectList(MapBlock *block);
	~MapBlockObjectList();
	MapBlockObjectList(const MapBlockObjectList &) = delete;
	MapBlockObjectList &operator=(const MapBlockObjectList &) = delete;

	// The smallest id from 0 upwards not in use. Throws
	// ContainerFullException when 0 to 32767 are all taken.
	s16 getFreeId();
	// Takes the object. Id -1 gets getFreeId(); another id is kept. A null
	// object is ignored with a line on dstream. Throws
	// AlreadyExistsException for an id in use and ContainerFullException
	// for a full list; the object is then deleted and the list unchanged.
	void add(std::unique_ptr<MapBlockObject> object);
	// The object with that id, or null. The list keeps ownership.
	MapBlockObject *get(s16 id);
	u32 getCount() const { return (u32)m_objects.size(); }
	// Deletes the object with that id; an absent id changes nothing.
	void remove(s16 id);
	// Deletes every object.
	void clear();

	void serialize(std::ostream &os, u8 version);
	// Makes the list equal to a record: objects of a known id and type take
	// the record's values, new ones are made, the ones absent from the
	// record are deleted. Throws SerializationError for an unknown type or
	// a record cut short; the objects read before stay, no deletion happens.
	void update(std::istream &is, u8 version);

	// Steps every object (on the server: serverStep, deleting those that ask
	// for it), then on the server moves objects that left the block into
	// the neighbouring block's list when that block is loaded.
	void step(float dtime, bool server, u32 daynight_ratio) EXCLUDES(m_mutex);

	// Appends every object shown at most max_d world units from origin
	// (relative to the block), in id order; the caller sorts.
	void getObjects(v3f origin, f32 max_d, std::vector<DistanceSortedObject> &dest);

private:
	// Moves an object that left the block into its new block's list. False
	// when it moved; true when it stays (no map, new block not loaded or
	// full, or the same block).
	bool wrapObject(MapBlockObject *object) EXCLUDES(m_mutex);
	void wrapObjectsOutside() EXCLUDES(m_mutex);
	// The objects in id order; with only_outside those whose position lies
	// outside the block.
	std::vector<MapBlockObject *> listObjects(bool only_outside) EXCLUDES(m_mutex);
	void insert(std::unique_ptr<MapBlockObject> object);
	std::unique_ptr<MapBlockObject> makeObject(u16 type_id, s16 id, v3f pos);

	Mutex m_mutex;
	std::map<s16, std::unique_ptr<MapBlockObject>> m_objects;
	MapBlock *m_block;
};
