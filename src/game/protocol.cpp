#include "protocol.h"

#include <cstring>
#include <sstream>

#include "exceptions.h"
#include "mapblockobject.h"

namespace
{

// Appends big-endian fields to a message under construction.
class Writer
{
public:
	explicit Writer(u16 command, u32 reserve = 0)
	{
		m_out.reserve(2 + reserve);
		addU16(command);
	}
	// A part of a message, without the command.
	struct Part {
	};
	Writer(Part, u32 reserve) { m_out.reserve(reserve); }
	void addU8(u8 v) { m_out.push_back((char)v); }
	void addU16(u16 v) { put(v, 2); }
	void addS16(s16 v) { put((u16)v, 2); }
	void addS32(s32 v) { put((u32)v, 4); }
	void addV3S16(const v3s16 &v)
	{
		addS16(v.X);
		addS16(v.Y);
		addS16(v.Z);
	}
	void addV3S32(const v3s32 &v)
	{
		addS32(v.X);
		addS32(v.Y);
		addS32(v.Z);
	}
	void addBytes(const std::string &s) { m_out += s; }
	// A fixed field of size bytes: the first size bytes of s, zero-padded.
	void addField(const std::string &s, u32 size)
	{
		const u32 n = s.size() < size ? (u32)s.size() : size;
		m_out.append(s, 0, n);
		m_out.append(size - n, '\0');
	}
	std::string take() { return std::move(m_out); }

private:
	void put(u32 v, int bytes)
	{
		// Highest byte first: 0x1234 in two bytes goes out as 0x12, 0x34. Signed values come in as
		// their unsigned bit pattern, so -2 as s16 is sent as 0xff, 0xfe.
		for (int i = bytes - 1; i >= 0; i--)
			m_out.push_back((char)((v >> (8 * i)) & 0xff));
	}
	std::string m_out;
};

// Reads big-endian fields from a received message; every read checks that
// the field is there first and fails, reading nothing, when it is not.
class Reader
{
public:
	// The default offset passes over the command; 0 is for readers that want the command itself.
	Reader(const u8 *data, u32 size, u32 offset = 2)
		: m_data(data), m_size(size), m_offset(offset)
	{
	}
	// A message of 1 byte read from offset 2 has nothing left; the plain unsigned subtraction
	// would wrap to a huge number.
	u32 left() const { return m_offset <= m_size ? m_size - m_offset : 0; }
	bool has(u32 n) const { return left() >= n; }
	bool getU8(u8 &v) { return take(1, [&](const u8 *p) { v = readU8(p); }); }
	bool getU16(u16 &v) { return take(2, [&](const u8 *p) { v = readU16(p); }); }
	bool getS16(s16 &v) { return take(2, [&](const u8 *p) { v = readS16(p); }); }
	bool getS32(s32 &v) { return take(4, [&](const u8 *p) { v = readS32(p); }); }
	bool getV3S16(v3s16 &v)
	{
		return take(6, [&](const u8 *p) { v = readV3S16(p); });
	}
	bool getV3S32(v3s32 &v)
	{
		return take(12, [&](const u8 *p) { v = readV3S32(p); });
	}
	bool getBytes(u32 n, std::string &s)
	{
		return take(n, [&](const u8 *p) { s.assign((const char *)p, n); });
	}
	// The rest of the message.
	std::string rest()
	{
		// Has no check of its own: callers first make sure that the offset lies within the
		// message.
		std::string s((const char *)m_data + m_offset, left());
		m_offset = m_size;
		return s;
	}
	// Gives a bare pointer without a length, so callers test has() before reading there or pass
	// left() along with it.
	const u8 *here() const { return m_data + m_offset; }
	// Passes over n bytes, or the rest when fewer are left.
	void skip(u32 n) { m_offset += n < left() ? n : left(); }

private:
	template <typename F> bool take(u32 n, F read)
	{
		// On failure neither the offset nor the target changes, so another read can be tried from
		// the same place.
		if (!has(n))
			return false;
		read(m_data + m_offset);
		m_offset += n;
		return true;
	}
	const u8 *m_data;
	u32 m_size;
	u32 m_offset;
};

u16 clampedLength(size_t size)
{
	// Clamps instead of wrapping: a size of 65537 gives 65535, where a bare cast would give 1.
	return size > 0xffff ? 0xffff : (u16)size;
}

// A command followed by text that runs to the end of the message.
std::string encodeText(u16 command, const std::string &text)
{
	Writer w(command, (u32)text.size());
	w.addBytes(text);
	return w.take();
}

bool decodeText(const u8 *data, u32 size, std::string &text)
{
	// A message that is just a command is valid and means empty text.
	if (size < 2)
		return false;
	text = Reader(data, size).rest();
	return true;
}

// The chat layout, the same in both directions.
std::string encodeChat(u16 command, const std::wstring &text)
{
	const u16 length = clampedLength(text.size());
	Writer w(command, 2 + 2 * length);
	w.addU16(length);
	// Characters take two bytes on the wire, whatever the width of wchar_t.
	for (u32 i = 0; i < length; i++)
		w.addU16((u16)(text[i] & 0xffff));
	return w.take();
}

bool decodeChat(const u8 *data, u32 size, u16 &length, std::wstring &text)
{
	Reader r(data, size);
	text.clear();
	length = 0;
	if (!r.getU16(length))
		return false;
	u16 c;
	// Stops at the first missing character and still succeeds, with length left as announced. A
	// length of 5 followed by 7 bytes gives 3 characters, and the odd byte is ignored.
	for (u32 i = 0; i < length && r.getU16(c); i++)
		text += (wchar_t)c;
	return true;
}

// A zero-terminated name in a fixed field of size bytes, of at most max
// bytes.
std::string nameIn(const u8 *field, u32 max)
{
	// The bound matters when the field holds no zero; the caller guarantees that max bytes can be
	// read.
	return std::string((const char *)field, strnlen((const char *)field, max));
}

} // namespace

bool decodeCommand(const u8 *data, u32 size, u16 &command)
{
	Reader r(data, size, 0);
	return r.getU16(command);
}

namespace toserver
{

std::string encode(const Init &m)
{
	Writer w(TOSERVER_INIT, 1 + PLAYERNAME_SIZE);
	w.addU8(m.max_version);
	// Without a name the message ends after the version byte, 3 bytes in all.
	if (m.has_name)
		w.addField(m.name, PLAYERNAME_SIZE);
	return w.take();
}

bool decode(const u8 *data, u32 size, Init &m)
{
	Reader r(data, size);
	if (!r.getU8(m.max_version))
		return false;
	// The name is optional, and a field that is not complete counts as absent: 10 bytes after the
	// version give no name.
	m.has_name = r.has(PLAYERNAME_SIZE);
	// The last byte of the field is never read, so a name filling it is cut to one byte less.
	m.name = m.has_name ? nameIn(r.here(), PLAYERNAME_SIZE - 1) : "";
	return true;
}

std::string encode(const Init2 &)
{
	return Writer(TOSERVER_INIT2).take();
}

bool decode(const u8 *, u32 size, Init2 &)
{
	// There is no payload to read, and bytes after the command are tolerated.
	return size >= 2;
}

std::string encode(const PlayerPos &m)
{
	Writer w(TOSERVER_PLAYERPOS, 32);
	w.addV3S32(m.position_x100);
	w.addV3S32(m.speed_x100);
	w.addS32(m.pitch_x100);
	w.addS32(m.yaw_x100);
	return w.take();
}

bool decode(const u8 *data, u32 size, PlayerPos &m)
{
	Reader r(data, size);
	// Checking the full 12 + 12 + 4 + 4 bytes first means that a short message leaves m untouched.
	return r.has(32) && r.getV3S32(m.position_x100) && r.getV3S32(m.speed_x100) &&
	       r.getS32(m.pitch_x100) && r.getS32(m.yaw_x100);
}

std::string encode(const BlockList &m)
{
	// The count is a single byte, so positions after the first 255 are dropped; a caller with more
	// has to send several messages.
	const u8 count = m.blocks.size() > 255 ? 255 : (u8)m.blocks.size();
	Writer w(m.command, 1 + 6 * count);
	w.addU8(count);
	for (u32 i = 0; i < count; i++)
		w.addV3S16(m.blocks[i]);
	return w.take();
}

bool decode(const u8 *data, u32 size, BlockList &m)
{
	// Starts at the command, because one layout serves both received and deleted blocks and the
	// command tells them apart.
	Reader r(data, size, 0);
	m.blocks.clear();
	m.count = 0;
	if (!r.getU16(m.command) || !r.getU8(m.count))
		return false;
	v3s16 p;
	// Fewer positions than announced are accepted; count keeps the announced number and blocks
	// holds what was there.
	for (u32 i = 0; i < m.count && r.getV3S16(p); i++)
		m.blocks.push_back(p);
	return true;
}

std::string encode(const ClickObject &m)
{
	Writer w(TOSERVER_CLICK_OBJECT, 11);
	w.addU8(m.button);
	w.addV3S16(m.blockpos);
	w.addS16(m.object_id);
	// Two filler bytes bring the payload to 1 + 6 + 2 + 2 = 11. The decoder requires them but does
	// not read them.
	w.addU16(0);
	return w.take();
}

bool decode(const u8 *data, u32 size, ClickObject &m)
{
	Reader r(data, size);
	return r.has(11) && r.getU8(m.button) && r.getV3S16(m.blockpos) && r.getS16(m.object_id);
}

std::string encode(const ClickGround &m)
{
	Writer w(TOSERVER_CLICK_GROUND, 15);
	w.addU8(m.action);
	w.addV3S16(m.p_under);
	w.addV3S16(m.p_over);
	w.addU16(m.item);
	return w.take();
}

bool decode(const u8 *data, u32 size, ClickGround &m)
{
	Reader r(data, size);
	return r.has(15) && r.getU8(m.action) && r.getV3S16(m.p_under) && r.getV3S16(m.p_over) &&
	       r.getU16(m.item);
}

std::string encode(const SignText &m)
{
	const u16 length = clampedLength(m.text.size());
	Writer w(TOSERVER_SIGNTEXT, 10 + length);
	w.addV3S16(m.blockpos);
	w.addS16(m.object_id);
	w.addU16(length);
	// Cut to the clamped length, so that the number sent and the bytes that follow agree.
	w.addBytes(m.text.substr(0, length));
	return w.take();
}

bool decode(const u8 *data, u32 size, SignText &m)
{
	Reader r(data, size);
	m.text.clear();
	m.length = 0;
	if (!r.has(10) || !r.getV3S16(m.blockpos) || !r.getS16(m.object_id) || !r.getU16(m.length))
		return false;
	// If the announced bytes are not all there, the text is what remains. Since a failed getBytes
	// consumes nothing, rest() starts at the text, and length still shows the announced size.
	if (!r.getBytes(m.length, m.text))
		m.text = r.rest();
	return true;
}

std::string encode(const InventoryAction &m)
{
	return encodeText(TOSERVER_INVENTORY_ACTION, m.text);
}

bool decode(const u8 *data, u32 size, InventoryAction &m)
{
	return decodeText(data, size, m.text);
}

std::string encode(const ChatMessage &m)
{
	return encodeChat(TOSERVER_CHAT_MESSAGE, m.text);
}

bool decode(const u8 *data, u32 size, ChatMessage &m)
{
	return decodeChat(data, size, m.length, m.text);
}

} // namespace toserver

namespace toclient
{

std::string encode(const Init &m)
{
	Writer w(TOCLIENT_INIT, 7);
	w.addU8(m.version);
	w.addV3S16(m.start_position);
	return w.take();
}

bool decode(const u8 *data, u32 size, Init &m)
{
	Reader r(data, size);
	return r.has(7) && r.getU8(m.version) && r.getV3S16(m.start_position);
}

std::string encode(const BlockData &m)
{
	Writer w(TOCLIENT_BLOCKDATA, 6 + (u32)m.block.size());
	w.addV3S16(m.pos);
	w.addBytes(m.block);
	return w.take();
}

bool decode(const u8 *data, u32 size, BlockData &m)
{
	Reader r(data, size);
	if (!r.getV3S16(m.pos))
		return false;
	// The block is kept as raw bytes and may be empty; decoding it is left to the receiver, who
	// knows the version.
	m.block = r.rest();
	return true;
}

std::string encode(const AddNode &m, u8 version)
{
	const u32 node_size = MapNode::serializedLength(version);
	Writer w(TOCLIENT_ADDNODE, 6 + node_size);
	w.addV3S16(m.pos);
	// serializedLength must not exceed these 3 bytes for any version passed in.
	u8 node[3];
	m.node.serialize(node, version);
	w.addBytes(std::string((const char *)node, node_size));
	return w.take();
}

bool decode(const u8 *data, u32 size, u8 version, AddNode &m)
{
	Reader r(data, size);
	const u32 node_size = MapNode::serializedLength(version);
	// deSerialize gets no length, so the whole node has to be known to be present beforehand.
	if (!r.has(6 + node_size) || !r.getV3S16(m.pos))
		return false;
	m.node.deSerialize(r.here(), version);
	return true;
}

std::string encode(const RemoveNode &m)
{
	Writer w(TOCLIENT_REMOVENODE, 6);
	w.addV3S16(m.pos);
	return w.take();
}

bool decode(const u8 *data, u32 size, RemoveNode &m)
{
	Reader r(data, size);
	return r.getV3S16(m.pos);
}

// The records of a message, for the encoders of encoded records.
static std::vector<const std::string *> pointersTo(const std::vector<std::string> &records)
{
	std::vector<const std::string *> pointers;
	for (const std::string &record : records)
		pointers.push_back(&record);
	return pointers;
}

std::string encodeRecord(const PlayerList::Entry &player)
{
	Writer w(Writer::Part{}, 2 + PLAYERNAME_SIZE);
	w.addU16(player.peer_id);
	w.addField(player.name.substr(0, PLAYERNAME_SIZE - 1), PLAYERNAME_SIZE);
	return w.take();
}

std::string encodePlayerList(const std::vector<const std::string *> &records)
{
	Writer w(TOCLIENT_PLAYERINFO, (2 + PLAYERNAME_SIZE) * (u32)records.size());
	for (const std::string *record : records)
		w.addBytes(*record);
	return w.take();
}

std::string encode(const PlayerList &m)
{
	std::vector<std::string> records;
	for (const PlayerList::Entry &player : m.players)
		records.push_back(encodeRecord(player));
	return encodePlayerList(pointersTo(records));
}

bool decode(const u8 *data, u32 size, PlayerList &m)
{
	Reader r(data, size);
	m.players.clear();
	// The payload must be whole records of 22 bytes: 44 is two players, 45 is refused and 0 is an
	// empty list. The size test is needed because a message shorter than its command also has
	// nothing left.
	if (size < 2 || r.left() % (2 + PLAYERNAME_SIZE) != 0)
		return false;
	while (r.has(2 + PLAYERNAME_SIZE)) {
		PlayerList::Entry player;
		r.getU16(player.peer_id);
		// Searches the whole field, so a name without a terminating zero is accepted at full
		// length.
		player.name = nameIn(r.here(), PLAYERNAME_SIZE);
		r.skip(PLAYERNAME_SIZE);
		m.players.push_back(player);
	}
	return true;
}

std::string encode(const Inventory &m)
{
	return encodeText(TOCLIENT_INVENTORY, m.text);
}

bool decode(const u8 *data, u32 size, Inventory &m)
{
	return decodeText(data, size, m.text);
}


u32 encodedSize(const ObjectData &m)
{
	u32 size = 2 + 2 + OBJECTDATA_PLAYER_RECORD_SIZE * (u32)m.players.size() + 2;
	for (const ObjectData::Block &block : m.blocks)
		size += 6 + (u32)block.objects.size();
	return size;
}

std::string encodeRecord(const ObjectData::Player &player)
{
	Writer w(Writer::Part{}, OBJECTDATA_PLAYER_RECORD_SIZE);
	w.addU16(player.peer_id);
	w.addV3S32(player.position_x100);
	w.addV3S32(player.speed_x100);
	w.addS32(player.pitch_x100);
	w.addS32(player.yaw_x100);
	return w.take();
}

std::string encodeObjectData(const std::vector<const std::string *> &records,
		const std::vector<ObjectData::Block> &blocks)
{
	u32 size = 2 + OBJECTDATA_PLAYER_RECORD_SIZE * (u32)records.size() + 2;
	for (const ObjectData::Block &block : blocks)
		size += 6 + (u32)block.objects.size();
	Writer w(TOCLIENT_OBJECTDATA, size);
	w.addU16((u16)records.size());
	for (const std::string *record : records)
		w.addBytes(*record);
	w.addU16((u16)blocks.size());
	for (const ObjectData::Block &block : blocks) {
		w.addV3S16(block.pos);
		w.addBytes(block.objects);
	}
	return w.take();
}

std::string encode(const ObjectData &m)
{
	std::vector<std::string> records;
	for (const ObjectData::Player &player : m.players)
		records.push_back(encodeRecord(player));
	return encodeObjectData(pointersTo(records), m.blocks);
}

// The length of the object list at the start of data: a list of no block
// reads it, as a client would.
static bool objectListLength(const u8 *data, u32 size, u8 version, u32 &length)
{
	// The list carries no byte length in the message, so its end is found by parsing it from a
	// copy of the remaining bytes.
	std::istringstream is(std::string((const char *)data, size), std::ios_base::binary);
	try {
		MapBlockObjectList list(nullptr);
		list.update(is, version);
	} catch (BaseException &) {
		return false;
	}
	// tellg gives -1 once the stream has failed, which catches a list that ran out of data without
	// throwing.
	const std::streamoff end = is.tellg();
	if (end < 0)
		return false;
	length = (u32)end;
	return true;
}

bool decode(const u8 *data, u32 size, u8 version, ObjectData &m)
{
	Reader r(data, size);
	m.players.clear();
	m.blocks.clear();
	u16 player_count;
	if (!r.getU16(player_count))
		return false;
	for (u32 i = 0; i < player_count; i++) {
		ObjectData::Player player;
		if (!r.has(OBJECTDATA_PLAYER_RECORD_SIZE))
			return false;
		r.getU16(player.peer_id);
		r.getV3S32(player.position_x100);
		r.getV3S32(player.speed_x100);
		r.getS32(player.pitch_x100);
		r.getS32(player.yaw_x100);
		m.players.push_back(player);
	}
	u16 block_count;
	if (!r.getU16(block_count))
		return false;
	for (u32 i = 0; i < block_count; i++) {
		ObjectData::Block block;
		u32 length;
		if (!r.getV3S16(block.pos) || !objectListLength(r.here(), r.left(), version, length))
			return false;
		r.getBytes(length, block.objects);
		m.blocks.push_back(block);
	}
	return r.left() == 0;
}

std::string encode(const TimeOfDay &m)
{
	Writer w(TOCLIENT_TIME_OF_DAY, 2);
	w.addU16(m.time);
	return w.take();
}

bool decode(const u8 *data, u32 size, TimeOfDay &m)
{
	Reader r(data, size);
	// Any u16 is accepted here; the range of the time is for the caller to check.
	return r.getU16(m.time);
}

std::string encode(const ChatMessage &m)
{
	return encodeChat(TOCLIENT_CHAT_MESSAGE, m.text);
}

bool decode(const u8 *data, u32 size, ChatMessage &m)
{
	return decodeChat(data, size, m.length, m.text);
}

} // namespace toclient
