// Shared vocabulary of the whole server: scalar and vector types, big-endian
// byte helpers, the mutex-guarded value, the scope timer and small string,
// geometry and time helpers.
// Nothing here knows about the game; everything may be used from any thread
// unless its comment says otherwise.
#pragma once

#include <irrlicht/irrTypes.h>
#include <irrlicht/vector2d.h>
#include <irrlicht/vector3d.h>

#include <list>
#include <string>
#include <vector>

#include "debug.h"
#include "mutex.h"

using namespace irr;

typedef core::vector2d<s16> v2s16;
typedef core::vector3d<s16> v3s16;
typedef core::vector3d<s32> v3s32;
typedef core::vector3d<f32> v3f;
typedef core::vector2d<f32> v2f;

// Ordering for positions used as map keys: X first, then Y, then Z, each as
// a signed number. std::map<v3s16, ...> and std::set<v2s16> pick these up.
namespace std
{
template <> struct less<v3s16> {
	bool operator()(const v3s16 &a, const v3s16 &b) const
	{
		if (a.X != b.X)
			return a.X < b.X;
		if (a.Y != b.Y)
			return a.Y < b.Y;
		return a.Z < b.Z;
	}
};
template <> struct less<v2s16> {
	bool operator()(const v2s16 &a, const v2s16 &b) const
	{
		if (a.X != b.X)
			return a.X < b.X;
		return a.Y < b.Y;
	}
};
} // namespace std

// Width of one node in world units.
constexpr f32 BS = 10.0f;
// Edge of a map block in nodes.
constexpr s16 MAP_BLOCKSIZE = 16;

/*
	Byte-order helpers: big-endian, two's complement. They do no bounds
	checking; the caller has checked that the bytes are there.
*/

inline u8 readU8(const u8 *data) { return data[0]; }
inline void writeU8(u8 *data, u8 i) { data[0] = i; }

inline u16 readU16(const u8 *data)
{
	return (u16)(((u16)data[0] << 8) | (u16)data[1]);
}
inline void writeU16(u8 *data, u16 i)
{
	data[0] = (u8)(i >> 8);
	data[1] = (u8)(i & 0xff);
}

inline u32 readU32(const u8 *data)
{
	return ((u32)data[0] << 24) | ((u32)data[1] << 16) | ((u32)data[2] << 8) |
	       (u32)data[3];
}
inline void writeU32(u8 *data, u32 i)
{
	data[0] = (u8)(i >> 24);
	data[1] = (u8)((i >> 16) & 0xff);
	data[2] = (u8)((i >> 8) & 0xff);
	data[3] = (u8)(i & 0xff);
}

inline s16 readS16(const u8 *data) { return (s16)readU16(data); }
inline void writeS16(u8 *data, s16 i) { writeU16(data, (u16)i); }
inline s32 readS32(const u8 *data) { return (s32)readU32(data); }
inline void writeS32(u8 *data, s32 i) { writeU32(data, (u32)i); }

inline v3s16 readV3S16(const u8 *data)
{
	return v3s16(readS16(&data[0]), readS16(&data[2]), readS16(&data[4]));
}
inline void writeV3S16(u8 *data, v3s16 p)
{
	writeS16(&data[0], p.X);
	writeS16(&data[2], p.Y);
	writeS16(&data[4], p.Z);
}

inline v3s32 readV3S32(const u8 *data)
{
	return v3s32(readS32(&data[0]), readS32(&data[4]), readS32(&data[8]));
}
inline void writeV3S32(u8 *data, v3s32 p)
{
	writeS32(&data[0], p.X);
	writeS32(&data[4], p.Y);
	writeS32(&data[8], p.Z);
}

// A value with its own lock. update() changes it in place as one step.
template <typename T> class MutexedVariable
{
public:
	explicit MutexedVariable(const T &value) : m_value(value) {}

	T get() EXCLUDES(m_mutex)
	{
		MutexAutoLock lock(m_mutex);
		return m_value;
	}
	void set(const T &value) EXCLUDES(m_mutex)
	{
		MutexAutoLock lock(m_mutex);
		m_value = value;
	}
	// Calls change(value) with the lock held and returns what it returns;
	// change must not take other locks.
	template <typename Change> auto update(Change change) EXCLUDES(m_mutex)
	{
		MutexAutoLock lock(m_mutex);
		return change(m_value);
	}

private:
	Mutex m_mutex;
	T m_value GUARDED_BY(m_mutex);
};

// The wall clock in milliseconds, wrapping; only differences are meaningful.
u32 getTimeMs();
// The monotonic clock from an arbitrary start, for intervals and deadlines
// that must not jump when the wall clock is set.
u64 monotonicNs();
u64 monotonicMs();
f64 monotonicSeconds();
// The local time of day as "%H:%M:%S".
std::string getTimestamp();

// A position as messages name it: "(x,y,z)", "(x,y)".
std::string positionText(v3s16 pos);
std::string positionText(v2s16 pos);

// Measures how long a scope takes. With an accumulator the elapsed time is
// added to it; without one, unless stopped quietly, "<name> took <n>ms" is
// printed on standard output.
class TimeTaker
{
public:
	explicit TimeTaker(const char *name, u32 *result = nullptr);
	~TimeTaker() { stop(false); }
	// Returns the elapsed milliseconds; 0 when already stopped.
	u32 stop(bool quiet = false);

private:
	const char *m_name;
	u32 m_time1;
	bool m_running;
	u32 *m_result;
};

/*
	String helpers
*/
std::string trim(const std::string &s);
std::string lowercase(const std::string &s);
// True for "y", "yes" and "true" in any case, with surrounding blanks.
bool is_yes(const std::string &s);
// Conversions under the C library's current character-type locale; a
// failed conversion gives the empty string.
std::wstring narrow_to_wide(const std::string &s);
std::string wide_to_narrow(const std::wstring &w);
// Text from outside (the console, a plugin) as chat text: narrow_to_wide,
// or byte by byte when it does not decode in the locale.
std::wstring chatTextOf(const std::string &bytes);
// Chat text as bytes: wide_to_narrow, or character by character (those
// past 255 as '?') when it does not encode in the locale.
std::string bytesOfChatText(const std::wstring &text);

/*
	Geometry helpers
*/

// The 26 unit neighbour directions: 6 faces, 12 edges, 8 corners.
extern const v3s16 g_26dirs[26];

// Appends every position whose largest absolute component is exactly d, in
// the fixed order that the block sending relies on (top face first for d=1;
// side walls from the middle layer outwards, then bottom and top for d>=2).
void getFacePositions(std::list<v3s16> &list, u16 d);

inline s16 getContainerPos(s16 p, s16 d)
{
	return (p >= 0 ? p : p - d + 1) / d;
}
inline v3s16 getNodeBlockPos(v3s16 p)
{
	return v3s16(getContainerPos(p.X, MAP_BLOCKSIZE), getContainerPos(p.Y, MAP_BLOCKSIZE),
			getContainerPos(p.Z, MAP_BLOCKSIZE));
}
inline v2s16 getNodeSectorPos(v2s16 p)
{
	return v2s16(getContainerPos(p.X, MAP_BLOCKSIZE), getContainerPos(p.Y, MAP_BLOCKSIZE));
}

// True when 0 <= p.X < d and 0 <= p.Y < d.
inline bool isInArea(v2s16 p, s16 d)
{
	return p.X >= 0 && p.X < d && p.Y >= 0 && p.Y < d;
}
// True when every component is in 0 .. d-1.
inline bool isInArea(v3s16 p, s16 d)
{
	return p.X >= 0 && p.X < d && p.Y >= 0 && p.Y < d && p.Z >= 0 && p.Z < d;
}

// Bits 0/1: X positive/negative, 2/3: Y, 4/5: Z.
u8 packDir(v3s16 v);

// An angle brought into the open range -360 .. 360.
f32 wrapDegrees(f32 f);

// The node position whose cube contains world position v.
inline v3s16 floatToInt(v3f v)
{
	// Clamped, so that a position from outside can never overflow the cast.
	auto axis = [](f32 f) -> s16 {
		f32 n = (f + (f > 0 ? BS / 2 : -BS / 2)) / BS;
		if (!(n > -32768.0f))
			return -32768;
		if (n > 32767.0f)
			return 32767;
		return (s16)n;
	};
	return v3s16(axis(v.X), axis(v.Y), axis(v.Z));
}
// The centre of node p in world units.
inline v3f intToFloat(v3s16 p)
{
	return v3f(p.X * BS, p.Y * BS, p.Z * BS);
}
