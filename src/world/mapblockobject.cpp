#include "mapblockobject.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <set>
#include <sstream>

#include "exceptions.h"
#include "inventory.h"
#include "map.h"
#include "mapblock.h"

// An assertion whose report states the check as `text`, for checks whose
// expression reads differently from what they ensure.
#define ASSERT_AS(expr, text) \
	((expr) ? (void)0 : assert_fail(text, __FILE__, __LINE__, __PRETTY_FUNCTION__))

namespace
{

// The s16 of the byte format: value x factor truncated toward zero, held to
// the s16 range so that no position or speed can overflow the cast (NaN
// gives 0).
s16 toFixed(f32 value, f32 factor)
{
	// The range is tested before the cast because casting an out-of-range float to an integer is
	// undefined. With factor 100 a position of 12.345 becomes 1234, and anything beyond about
	// 327.67 units is held at the limit.
	f32 scaled = value * factor;
	if (std::isnan(scaled))
		return 0;
	if (scaled >= 32767.0f)
		return 32767;
	if (scaled <= -32768.0f)
		return -32768;
	return (s16)scaled;
}

void putU16(std::ostream &os, u16 i)
{
	u8 buf[2];
	writeU16(buf, i);
	os.write((const char *)buf, 2);
}

void putS16(std::ostream &os, s16 i) { putU16(os, (u16)i); }

void putString(std::ostream &os, const std::string &s)
{
	// Longer texts cannot be told in a u16 length; nothing here makes them.
	u16 length = s.size() > 65535 ? 65535 : (u16)s.size();
	// The same cut length goes into the prefix and the write, so a reader stays aligned on the
	// data that follows.
	putU16(os, length);
	os.write(s.data(), length);
}

void getBytes(std::istream &is, char *dest, u32 count)
{
	is.read(dest, count);
	// A short read has to stop here; otherwise the callers would decode bytes that never came from
	// the stream.
	if ((u32)is.gcount() != count)
		throw SerializationError("MapBlockObject: no enough input data");
}

u16 getU16(std::istream &is)
{
	u8 buf[2];
	getBytes(is, (char *)buf, 2);
	return readU16(buf);
}

s16 getS16(std::istream &is) { return (s16)getU16(is); }

std::string getString(std::istream &is)
{
	u16 length = getU16(is);
	std::string s(length, '\0');
	if (length > 0)
		getBytes(is, &s[0], length);
	return s;
}

// A debug stack text in the form the guards take, cut to fit.
std::string stackText(const char *format, ...)
{
	char text[DEBUG_STACK_TEXT_SIZE];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	return text;
}

// Contents that objects pass through.
bool isPassable(u8 content)
{
	// Everything not listed is solid, so a new content blocks objects until it is added here.
	return content == CONTENT_WATER || content == CONTENT_TORCH || content == CONTENT_OCEAN ||
	       content == CONTENT_AIR;
}

ObjectBox translated(const ObjectBox &box, v3f offset)
{
	return ObjectBox(box.MinEdge + offset, box.MaxEdge + offset);
}

// Axis 0 is X, 1 is Y, 2 is Z.
const f32 &component(const v3f &v, int axis) { return axis == 0 ? v.X : axis == 1 ? v.Y : v.Z; }

// The writable twin of the one above: collideWithNode changes a single axis of the speed or
// position through the reference.
f32 &component(v3f &v, int axis) { return axis == 0 ? v.X : axis == 1 ? v.Y : v.Z; }

// The world position of a block's node (0,0,0), in world units.
v3f blockOrigin(MapBlock &block)
{
	// This is the centre of node (0,0,0), not its corner: collideWithNode lets a node reach BS / 2
	// to either side of its position.
	v3s16 origin = block.getPosRelative();
	return v3f(origin.X * BS, origin.Y * BS, origin.Z * BS);
}

// Tolerance of the collision: lets an object slide along walls and stand on
// the ground without catching on node edges.
constexpr f32 COLLISION_TOLERANCE = 1.5f;

} // namespace

/*
	MapBlockObject
*/

MapBlockObject::MapBlockObject(MapBlock *block, s16 id, v3f pos)
	: m_block(block), m_id(id), m_pos(pos)
{
}

MapBlockObject::~MapBlockObject() = default;

v3f MapBlockObject::getAbsolutePos()
{
	if (m_block == nullptr)
		return m_pos;
	return m_pos + blockOrigin(*m_block);
}

void MapBlockObject::setBlockChanged()
{
	// An object can be changed before a list has taken it: createObject calls setText on a sign
	// that has no block yet.
	if (m_block != nullptr)
		m_block->setChangedFlag();
}

void MapBlockObject::serializeHeader(std::ostream &os)
{
	// MapBlockObjectList::update reads these fields itself, in this order, before it knows the
	// class; the two must change together.
	putS16(os, m_id);
	putS16(os, toFixed(m_pos.X, 100));
	putS16(os, toFixed(m_pos.Y, 100));
	putS16(os, toFixed(m_pos.Z, 100));
	putU16(os, getTypeId());
}

/*
	MovingObject
*/

MovingObject::MovingObject(MapBlock *block, s16 id, v3f pos)
	: MapBlockObject(block, id, pos), m_speed(0, 0, 0), m_touching_ground(false),
	  m_oldpos(pos), m_showpos_counter(0), m_update_interval(0), m_since_update(0),
	  m_showpos(pos)
{
}

void MovingObject::serialize(std::ostream &os, u8 /*version*/)
{
	serializeHeader(os);
	putS16(os, toFixed(m_speed.X, 10));
	putS16(os, toFixed(m_speed.Y, 10));
	putS16(os, toFixed(m_speed.Z, 10));
}

void MovingObject::update(std::istream &is, u8 /*version*/)
{
	// Three statements fix the order of the reads, which the arguments of one constructor call
	// would not. The speed is assigned only after all three succeed, so a record cut short here
	// leaves the old one.
	f32 x = getS16(is) * 0.1f;
	f32 y = getS16(is) * 0.1f;
	f32 z = getS16(is) * 0.1f;
	m_speed = v3f(x, y, z);
}

void MovingObject::updatePos(v3f pos)
{
	// The next glide starts from where the object is shown now, not from its last true position,
	// so the picture does not jump.
	m_oldpos = m_showpos;
	m_pos = pos;
	// An interval that is unset or above one second is replaced by the measured time. Otherwise
	// one tenth of the new time is blended in: an interval of 0.2 and a measured 0.3 give 0.03 +
	// 0.18 = 0.21. The measured time grows only in simpleMove.
	if (m_update_interval < 0.001f || m_update_interval > 1.0f)
		m_update_interval = m_since_update;
	else
		m_update_interval = m_since_update * 0.1f + m_update_interval * 0.9f;
	m_showpos_counter = 0;
	m_since_update = 0;
}

bool MovingObject::serverStep(f32 /*dtime*/, u32 /*daynight_ratio*/)
{
	return false;
}

void MovingObject::clientStep(f32 /*dtime*/)
{
}

void MovingObject::simpleMove(f32 dtime)
{
	m_since_update += dtime;
	m_showpos_counter += dtime;
	f32 k = 1.0f;
	// Without a usable interval k stays 1 and the object is shown at m_pos. With an interval of
	// 0.2, 0.1 seconds after an update gives k = 0.5, halfway; 0.4 seconds would give 2 and is cut
	// to 1.5, so a late update lets the object run on by at most half the last distance.
	if (m_update_interval >= 0.001f) {
		k = m_showpos_counter / m_update_interval;
		if (k > 1.5f)
			k = 1.5f;
	}
	m_showpos = m_oldpos + (m_pos - m_oldpos) * k;
}

void MovingObject::move(float dtime, v3f acceleration)
{
	char text[DEBUG_STACK_TEXT_SIZE];
	snprintf(text, sizeof(text),
			"%s: typeid=%i, pos=(%f,%f,%f), speed=(%f,%f,%f), dtime=%f, acc=(%f,%f,%f)",
			__PRETTY_FUNCTION__, getTypeId(), m_pos.X, m_pos.Y, m_pos.Z, m_speed.X,
			m_speed.Y, m_speed.Z, dtime, acceleration.X, acceleration.Y, acceleration.Z);
	DebugStacker stacker(text);

	v3f oldpos = m_pos;
	v3s16 oldpos_i = floatToInt(oldpos);
	// The block's own bounds count here, not the parent's: an object that has left the block rests
	// until the list has wrapped it into its new one.
	if (m_block == nullptr || !m_block->isValidPosition(oldpos_i))
		return;

	// Without a box the whole time is one step, and neither the speed limits below nor the ground
	// flag are touched.
	if (!m_collision_box) {
		m_speed += acceleration * dtime;
		m_pos += m_speed * dtime;
		return;
	}

	if (m_speed.getLength() > 10000)
		m_speed = v3f(0, 0, 0);
	// Shortens the vector but keeps its direction. The limit also bounds the work: at 200 units
	// per second a slice lasts 0.0025 seconds, so a step of 0.1 seconds takes about 40 slices.
	if (m_speed.getLength() > 200)
		m_speed.setLength(200);

	f32 speed = m_speed.getLength();
	// The time needed for half a world unit at the starting speed: 0.025 seconds at 20 units per
	// second. The other branch avoids dividing by a speed near zero.
	f32 slice = speed > 0.001f ? 0.5f / speed : 0.5f;
	v3f position = oldpos;
	f32 remaining = dtime;
	// Cleared once for the whole move; a single slice that finds ground is enough to set it.
	m_touching_ground = false;

	// The body runs at least once, so even a dtime of zero tests for ground. A rest of 0.001
	// seconds or less is dropped.
	do {
		f32 t = slice < remaining ? slice : remaining;
		m_speed += acceleration * t;
		position += m_speed * t;

		ObjectBox box = translated(*m_collision_box, position);
		// The old box belongs to the start of the whole move, not to the previous slice, which
		// matches the collision putting a stopped coordinate back to oldpos.
		ObjectBox old_box = translated(*m_collision_box, oldpos);

		// The same 36 nodes around the starting node are tested in every slice, with one layer
		// more above than below.
		for (s16 y = oldpos_i.Y - 1; y <= oldpos_i.Y + 2; y++)
			for (s16 z = oldpos_i.Z - 1; z <= oldpos_i.Z + 1; z++)
				for (s16 x = oldpos_i.X - 1; x <= oldpos_i.X + 1; x++)
					collideWithNode(v3s16(x, y, z), box, old_box, oldpos, position);

		remaining -= t;
	} while (remaining > 0.001f);

	m_pos = position;
}

// One node of a slice of move(): notes ground under the box and, for every
// axis on which the box ran into the node, stops the speed and puts that
// coordinate of position back to oldpos. box and old_box stay as they were
// at the start of the slice.
void MovingObject::collideWithNode(v3s16 node_p, const ObjectBox &box,
		const ObjectBox &old_box, v3f oldpos, v3f &position)
{
	// A node that cannot be read is solid.
	MapNode n;
	if (m_block->tryGetNodeParent(node_p, n) && isPassable(n.d))
		return;

	const f32 d = COLLISION_TOLERANCE;
	v3f node_min(node_p.X * BS - BS / 2, node_p.Y * BS - BS / 2, node_p.Z * BS - BS / 2);
	ObjectBox node_box(node_min, node_min + v3f(BS, BS, BS));

	if (std::fabs(node_box.MaxEdge.Y - box.MinEdge.Y) < d &&
			node_box.MaxEdge.X - d > box.MinEdge.X &&
			node_box.MinEdge.X + d < box.MaxEdge.X &&
			node_box.MaxEdge.Z - d > box.MinEdge.Z && node_box.MinEdge.Z + d < box.MaxEdge.Z)
		m_touching_ground = true;

	if (!box.intersectsWithBox(node_box))
		return;

	const int axes[3] = {2, 1, 0}; // Z, then Y, then X
	for (int axis : axes) {
		f32 s = component(m_speed, axis);
		f32 node_max = component(node_box.MaxEdge, axis);
		f32 node_min_a = component(node_box.MinEdge, axis);
		bool from_above = node_max > component(box.MinEdge, axis) &&
				  node_max <= component(old_box.MinEdge, axis) + d && s < 0;
		bool from_below = node_min_a < component(box.MaxEdge, axis) &&
				  node_min_a >= component(old_box.MaxEdge, axis) - d && s > 0;
		if (!from_above && !from_below)
			continue;

		bool overlaps = true;
		for (int other = 0; other < 3; other++) {
			if (other == axis)
				continue;
			if (!(component(node_box.MaxEdge, other) - d > component(box.MinEdge, other) &&
					    component(node_box.MinEdge, other) + d <
							    component(box.MaxEdge, other)))
				overlaps = false;
		}
		if (!overlaps)
			continue;

		component(m_speed, axis) = 0;
		component(position, axis) = component(oldpos, axis);
	}
}

/*
	SignObject
*/

SignObject::SignObject(MapBlock *block, s16 id, v3f pos)
	: MapBlockObject(block, id, pos), m_yaw(0)
{
	m_selection_box.reset(new ObjectBox(v3f(-4, -5, -4), v3f(4, 5, 4)));
}

void SignObject::serialize(std::ostream &os, u8 /*version*/)
{
	serializeHeader(os);
	putS16(os, toFixed(m_yaw, 10));
	putString(os, m_text);
}

void SignObject::update(std::istream &is, u8 /*version*/)
{
	// The fields are assigned directly, not through setText, so reading a record does not mark the
	// block changed.
	m_yaw = getS16(is) * 0.1f;
	m_text = getString(is);
}

void SignObject::setText(const std::string &text)
{
	m_text = text.substr(0, 50);
	setBlockChanged();
}

/*
	RatObject
*/

RatObject::RatObject(MapBlock *block, s16 id, v3f pos)
	: MovingObject(block, id, pos), m_yaw(0), m_jump_counter(0), m_turn_counter(0), m_age(0)
{
	m_collision_box.reset(new ObjectBox(v3f(-3, -2.5, -3), v3f(3, 2.5, 3)));
	m_selection_box.reset(new ObjectBox(v3f(-3, -2.5, -3), v3f(3, 2.5, 3)));
}

void RatObject::serialize(std::ostream &os, u8 version)
{
	MovingObject::serialize(os, version);
	// Follows the speed because update reads it there. The age and the counters are not written,
	// so they start from zero in a rat made from a record.
	putS16(os, toFixed(m_yaw, 10));
}

void RatObject::update(std::istream &is, u8 version)
{
	MovingObject::update(is, version);
	m_yaw = getS16(is) * 0.1f;
}

bool RatObject::serverStep(f32 dtime, u32 /*daynight_ratio*/)
{
	m_age += dtime;
	if (m_age > 60)
		return true;

	// Yaw is in degrees: 0 runs along +X, 90 along +Z. X and Z are set anew in every step, so a
	// wall stops the rat for one move only, while Y is left to gravity and jumps.
	f32 angle = m_yaw * (1.0f / 180.0f) * 3.14159f;
	m_speed.X = std::cos(angle) * 20;
	m_speed.Z = std::sin(angle) * 20;

	// Stuck means that the last move covered less than half of what 20 units per second would
	// give: with a dtime of 0.1, less than 1 unit instead of 2. The counter falls only while
	// stuck; it starts at zero, so the first jump comes at once and the next after about another
	// second of being stuck.
	if (m_touching_ground && dtime * 10 > m_oldpos.getDistanceFrom(m_pos)) {
		m_jump_counter -= dtime;
		if (m_jump_counter < 0) {
			m_jump_counter += 1;
			// Against the gravity below this rises about 50 x 50 / (2 x 98.1) = 12.7 world units.
			m_speed.Y = 50;
		}
	}

	m_turn_counter -= dtime;
	if (m_turn_counter < 0) {
		int r1 = rand();
		// The next turn is due after 0 to 2.97 seconds.
		m_turn_counter += (r1 % 100) * 0.01f * 3;
		int r2 = rand();
		// Turns by -180 to +178.2 degrees. The speed was already set above, so the new direction
		// shows from the next step.
		m_yaw = wrapDegrees(m_yaw + ((r2 % 200) - 100) * 1.8f);
	}

	// Must be taken before the move: the stuck test of the next step measures the distance from
	// here.
	m_oldpos = m_pos;
	// Gravity: 9.81 nodes per second squared.
	move(dtime, v3f(0, -98.1f, 0));
	return false;
}

/*
	ItemObject
*/

ItemObject::ItemObject(MapBlock *block, s16 id, v3f pos) : MapBlockObject(block, id, pos)
{
	m_selection_box.reset(new ObjectBox(v3f(-3, -5, -3), v3f(3, 1, 3)));
}

void ItemObject::serialize(std::ostream &os, u8 /*version*/)
{
	serializeHeader(os);
	putString(os, m_itemstring);
}

void ItemObject::update(std::istream &is, u8 /*version*/)
{
	m_itemstring = getString(is);
}

void ItemObject::setItemString(const std::string &itemstring)
{
	m_itemstring = itemstring;
	setBlockChanged();
}

InventoryItem *ItemObject::createInventoryItem()
{
	try {
		std::istringstream is(m_itemstring, std::ios_base::binary);
		InventoryItem *item = InventoryItem::deSerialize(is);
		dstream << __PRETTY_FUNCTION__ << ": m_itemstring=\"" << m_itemstring
			<< "\" -> item=" << (const void *)item << std::endl;
		// Only a SerializationError turns into null; other exceptions pass on to the caller.
		return item;
	} catch (SerializationError &) {
		dstream << __PRETTY_FUNCTION__ << ": serialization error: "
			<< "m_itemstring=\"" << m_itemstring << "\"" << std::endl;
		return nullptr;
	}
}

/*
	The object an object item stands for
*/

MapBlockObject *createObject(const MapBlockObjectItem &item, v3f pos, f32 player_yaw,
	f32 /*player_pitch*/)
{
	const std::string inventorystring = item.getInventoryString();
	std::string name = inventorystring.substr(0, inventorystring.find(' '));
	if (name == "Sign") {
		std::string text;
		if (inventorystring.size() > 5)
			text = inventorystring.substr(5);
		text = text.substr(0, text.find('|')).substr(0, 50);
		SignObject *sign = new SignObject(nullptr, -1, pos);
		sign->setText(text);
		sign->setYaw(-player_yaw);
		return sign;
	}
	if (name == "Rat")
		return new RatObject(nullptr, -1, pos);
	if (name == "ItemObj") {
		dstream << __PRETTY_FUNCTION__ << ": WARNING: Ignoring ItemObj "
			<< "because an item-object should never be inside "
			<< "an object-item." << std::endl;
		return nullptr;
	}
	return nullptr;
}

/*
	MapBlockObjectList
*/

MapBlockObjectList::MapBlockObjectList(MapBlock *block) : m_block(block)
{
}

MapBlockObjectList::~MapBlockObjectList()
{
	clear();
}

s16 MapBlockObjectList::getFreeId()
{
	// Counted in s32 because with every id taken the count reaches 32768, which an s16 cannot
	// hold. Negative ids are skipped by starting at 0; with ids 0, 1 and 3 in use the loop stops
	// at 2.
	s32 id = 0;
	for (auto it = m_objects.lower_bound(0); it != m_objects.end() && it->first == id; ++it)
		id++;
	if (id > 32767)
		throw ContainerFullException("MapBlockObjectList doesn't fit more objects");
	return (s16)id;
}

void MapBlockObjectList::add(std::unique_ptr<MapBlockObject> object)
{
	// The mutex is not recursive, so insert and getFreeId, which run under this lock, must not
	// take it themselves.
	MutexAutoLock lock(m_mutex);
	insert(std::move(object));
}

void MapBlockObjectList::insert(std::unique_ptr<MapBlockObject> object)
{
	if (!object) {
		dstream << "MapBlockObjectList::add(): NULL object" << std::endl;
		return;
	}
	if (object->m_id == -1)
		object->m_id = getFreeId();
	if (m_objects.find(object->m_id) != m_objects.end()) {
		dstream << "MapBlockObjectList::add(): object with same id already exists"
			<< std::endl;
		throw AlreadyExistsException("MapBlockObjectList already has given id");
	}
	object->m_block = m_block;
	s16 id = object->m_id;
	m_objects[id] = std::move(object);
}

MapBlockObject *MapBlockObjectList::get(s16 id)
{
	// Takes no lock because update calls it while holding the mutex.
	auto it = m_objects.find(id);
	return it == m_objects.end() ? nullptr : it->second.get();
}

void MapBlockObjectList::remove(s16 id)
{
	MutexAutoLock lock(m_mutex);
	m_objects.erase(id);
}

void MapBlockObjectList::clear()
{
	MutexAutoLock lock(m_mutex);
	m_objects.clear();
}

void MapBlockObjectList::serialize(std::ostream &os, u8 version)
{
	MutexAutoLock lock(m_mutex);
	putU16(os, (u16)m_objects.size());
	for (auto &entry : m_objects)
		entry.second->serialize(os, version);
}

std::unique_ptr<MapBlockObject> MapBlockObjectList::makeObject(u16 type_id, s16 id, v3f pos)
{
	switch (type_id) {
	case MAPBLOCKOBJECT_TYPE_SIGN:
		return std::unique_ptr<MapBlockObject>(new SignObject(m_block, id, pos));
	case MAPBLOCKOBJECT_TYPE_RAT:
		return std::unique_ptr<MapBlockObject>(new RatObject(m_block, id, pos));
	case MAPBLOCKOBJECT_TYPE_ITEM:
		return std::unique_ptr<MapBlockObject>(new ItemObject(m_block, id, pos));
	}
	// A record carries no length of its own part, so after an unknown type the start of the next
	// record cannot be found and reading has to end.
	throw SerializationError("MapBlockObjectList::update(): Unknown MapBlockObject type");
}

void MapBlockObjectList::update(std::istream &is, u8 version)
{
	MutexAutoLock lock(m_mutex);

	// Starts with every id held now; each record read strikes its own off, and what is left at the
	// end is deleted.
	std::set<s16> absent;
	for (auto &entry : m_objects)
		absent.insert(entry.first);

	u16 count = getU16(is);
	for (u16 i = 0; i < count; i++) {
		s16 id = getS16(is);
		f32 x = getS16(is) * 0.01f;
		f32 y = getS16(is) * 0.01f;
		f32 z = getS16(is) * 0.01f;
		v3f pos(x, y, z);
		u16 type_id = getU16(is);

		MapBlockObject *object = get(id);
		// Keeping the object preserves what the record does not hold, such as a rat's age, and
		// updatePos lets a moving object glide to its new place. An object of another type under
		// the same id is replaced.
		if (object != nullptr && object->getTypeId() == type_id) {
			object->updatePos(pos);
		} else {
			m_objects.erase(id);
			std::unique_ptr<MapBlockObject> made = makeObject(type_id, id, pos);
			object = made.get();
			// Moving the unique_ptr does not move the object, so the raw pointer stays good for
			// the update below.
			m_objects[id] = std::move(made);
		}
		object->update(is, version);
		absent.erase(id);
	}

	for (s16 id : absent)
		m_objects.erase(id);
}

std::vector<MapBlockObject *> MapBlockObjectList::listObjects(bool only_outside)
{
	MutexAutoLock lock(m_mutex);
	std::vector<MapBlockObject *> objects;
	for (auto &entry : m_objects) {
		MapBlockObject *object = entry.second.get();
		if (!only_outside || !m_block->isValidPosition(floatToInt(object->m_pos)))
			objects.push_back(object);
	}
	return objects;
}

void MapBlockObjectList::step(float dtime, bool server, u32 daynight_ratio)
{
	DSTACK(__PRETTY_FUNCTION__);
	// Stepping reads the map, whose locks come before the list's: the list
	// is looked at under its lock, and the objects are stepped without it.
	// Nothing but this step adds or removes objects meanwhile (every user
	// of the list holds the environment lock).
	std::vector<s16> to_delete;
	{
		DebugStacker stacker(stackText("%s: stepping objects", __PRETTY_FUNCTION__).c_str());
		for (MapBlockObject *object : listObjects(false)) {
			DebugStacker object_stacker(stackText("%s: stepping object type %i",
					__PRETTY_FUNCTION__, object->getTypeId()).c_str());
			if (server && object->serverStep(dtime, daynight_ratio))
				to_delete.push_back(object->m_id);
		}
	}

	{
		DebugStacker stacker(stackText("%s: deleting objects", __PRETTY_FUNCTION__).c_str());
		MutexAutoLock lock(m_mutex);
		for (s16 id : to_delete)
			m_objects.erase(id);
	}

	if (server) {
		DebugStacker stacker(stackText("%s: object wrap loop", __PRETTY_FUNCTION__).c_str());
		wrapObjectsOutside();
	}
}

// Walks the objects in id order and wraps each one whose node position is
// outside the block; after a move the walk starts again from the first.
void MapBlockObjectList::wrapObjectsOutside()
{
	for (MapBlockObject *object : listObjects(true))
		wrapObject(object);
}

bool MapBlockObjectList::wrapObject(MapBlockObject *object)
{
	DSTACK(__PRETTY_FUNCTION__);

	ASSERT(object->m_block == m_block);
	NodeContainer *parent = m_block->getParent();
	if (parent == nullptr || parent->nodeContainerId() != NODECONTAINER_ID_MAP) {
		dstream << "WARNING: Wrapping object not possible: "
			<< "MapBlock's parent is not map" << std::endl;
		return true;
	}
	Map *map = static_cast<Map *>(parent);

	// In s32, so that a block at the edge of the world cannot wrap around.
	v3s16 old_blockpos = m_block->getPos();
	v3s16 offset = floatToInt(object->m_pos);
	v3s32 node_p(old_blockpos.X * MAP_BLOCKSIZE + offset.X,
			old_blockpos.Y * MAP_BLOCKSIZE + offset.Y,
			old_blockpos.Z * MAP_BLOCKSIZE + offset.Z);
	auto block_of = [](s32 n) -> s16 {
		return (s16)((n >= 0 ? n : n - MAP_BLOCKSIZE + 1) / MAP_BLOCKSIZE);
	};
	v3s16 new_blockpos(block_of(node_p.X), block_of(node_p.Y), block_of(node_p.Z));

	MapBlock *new_block = map->getBlockNoCreateNoEx(new_blockpos);
	if (new_block == nullptr)
		return true;
	if (new_block == m_block) {
		dstream << "WARNING: Wrapping object not possible: newblock == oldblock"
			<< std::endl;
		return true;
	}

	try {
		new_block->m_objects.getFreeId();
	} catch (ContainerFullException &) {
		dstream << "WARNING: Wrapping object not possible: "
			<< "the new block has no room for it" << std::endl;
		return true;
	}

	std::unique_ptr<MapBlockObject> taken;
	{
		MutexAutoLock lock(m_mutex);
		auto found = m_objects.find(object->m_id);
		ASSERT_AS(found != m_objects.end(), "m_objects.find(object->m_id) != __null");
		ASSERT_AS(found->second.get() == object, "m_objects[object->m_id] == object");
		taken = std::move(found->second);
		m_objects.erase(found);
	}
	// Through the world position: the old block's origin added, then the
	// new one's taken off.
	taken->m_pos = taken->getAbsolutePos() - blockOrigin(*new_block);
	taken->m_id = -1;
	taken->m_block = nullptr;
	new_block->m_objects.add(std::move(taken));
	new_block->setChangedFlag();
	return false;
}

void MapBlockObjectList::getObjects(v3f origin, f32 max_d,
		std::vector<DistanceSortedObject> &dest)
{
	for (auto &entry : m_objects) {
		MapBlockObject *object = entry.second.get();
		// Measured to the shown position, which for moving objects can differ from m_pos. The
		// pointers handed out stay owned by the list and end with their objects.
		f32 d = (object->getRelativeShowPos() - origin).getLength();
		if (d <= max_d)
			dest.push_back(DistanceSortedObject{object, d});
	}
}
