// The game protocol spoken over the connection: the command numbers and one
// struct per message, each with the encoder and the decoder that are the
// only code to know its byte layout.
//
// Every message starts with its command as a big-endian u16; the payload
// follows at offset 2. Multi-byte fields are big-endian, v3s16 and v3s32 are
// X, Y, Z in that order. Positions and speeds of players travel in world
// units times 100, angles in degrees times 100.
//
// encode() returns the whole message, command included. decode() takes the
// whole message as received (command included, not checked again: the
// caller dispatched on it) and returns whether it was whole and
// well-formed; it never reads past size. The messages that end in a text or
// a list with a length field are the exception: the server takes what such
// a message holds when it ends early, so their decoders read as far as the
// message goes and say so (cut()).
#pragma once

#include <string>
#include <vector>

#include "mapnode.h"
#include "player.h"
#include "utility.h"

enum ToClientCommand : u16 {
	TOCLIENT_INIT = 0x10,
	TOCLIENT_BLOCKDATA = 0x20,
	TOCLIENT_ADDNODE = 0x21,
	TOCLIENT_REMOVENODE = 0x22,
	TOCLIENT_PLAYERINFO = 0x24,
	TOCLIENT_INVENTORY = 0x27,
	TOCLIENT_OBJECTDATA = 0x28,
	TOCLIENT_TIME_OF_DAY = 0x29,
	TOCLIENT_CHAT_MESSAGE = 0x30,
};

enum ToServerCommand : u16 {
	TOSERVER_INIT = 0x10,
	TOSERVER_INIT2 = 0x11,
	TOSERVER_PLAYERPOS = 0x23,
	TOSERVER_GOTBLOCKS = 0x24,
	TOSERVER_DELETEDBLOCKS = 0x25,
	TOSERVER_CLICK_OBJECT = 0x27,
	TOSERVER_CLICK_GROUND = 0x28,
	TOSERVER_SIGNTEXT = 0x30,
	TOSERVER_INVENTORY_ACTION = 0x31,
	TOSERVER_CHAT_MESSAGE = 0x32,
};

// The command of a message; false when it is shorter than 2 bytes.
bool decodeCommand(const u8 *data, u32 size, u16 &command);

namespace toserver
{

// TOSERVER_INIT, 3 or 23 bytes:
//   0  u16     command
//   2  u8      max_version: the highest serialization version the client reads
//   3  20 B    name, zero-terminated and zero-padded (optional)
// The name field is PLAYERNAME_SIZE bytes and counts only when it is all
// there; its first 19 bytes at most, up to the first zero, are the name.
struct Init {
	u8 max_version = 0;
	bool has_name = true;
	// encode() writes its first 20 bytes, zero-padded.
	std::string name;
};
std::string encode(const Init &m);
// False when shorter than 3 bytes. A message of 3 to 22 bytes decodes with
// has_name false.
bool decode(const u8 *data, u32 size, Init &m);

// TOSERVER_INIT2, 2 bytes: the command alone; the client is ready for blocks.
struct Init2 {
};
std::string encode(const Init2 &m);
bool decode(const u8 *data, u32 size, Init2 &m);

// TOSERVER_PLAYERPOS, 34 bytes:
//   0  u16     command
//   2  v3s32   position, world units times 100
//  14  v3s32   speed, world units per second times 100
//  26  s32     pitch, degrees times 100
//  30  s32     yaw, degrees times 100
struct PlayerPos {
	v3s32 position_x100;
	v3s32 speed_x100;
	s32 pitch_x100 = 0;
	s32 yaw_x100 = 0;
};
std::string encode(const PlayerPos &m);
// False when shorter than 34 bytes.
bool decode(const u8 *data, u32 size, PlayerPos &m);

// TOSERVER_GOTBLOCKS and TOSERVER_DELETEDBLOCKS, 3 + 6 count bytes:
//   0       u16    command
//   2       u8     count
//   3 + 6i  v3s16  block position i, for i from 0 to count - 1
struct BlockList {
	u16 command = TOSERVER_GOTBLOCKS;
	// The count field as read; encode() writes blocks.size() (at most 255).
	u8 count = 0;
	std::vector<v3s16> blocks;

	// The message ended before count positions.
	bool cut() const { return blocks.size() < count; }
};
std::string encode(const BlockList &m);
// False when shorter than 3 bytes. A message that ends before count
// positions is read as far as it goes (cut() then), for the server still
// handles the positions that are whole.
bool decode(const u8 *data, u32 size, BlockList &m);

// Buttons of TOSERVER_CLICK_OBJECT.
enum ObjectButton : u8 {
	OBJECT_BUTTON_LEFT = 0, // pick up
	OBJECT_BUTTON_RIGHT = 1,
};

// TOSERVER_CLICK_OBJECT, 13 bytes:
//   0  u16     command
//   2  u8      button
//   3  v3s16   blockpos: the block that holds the object
//   9  s16     object_id within that block
//  11  2 B     unused
struct ClickObject {
	u8 button = OBJECT_BUTTON_LEFT;
	v3s16 blockpos;
	s16 object_id = 0;
};
std::string encode(const ClickObject &m);
// False when shorter than 13 bytes.
bool decode(const u8 *data, u32 size, ClickObject &m);

// Actions of TOSERVER_CLICK_GROUND.
enum GroundAction : u8 {
	GROUND_START_DIGGING = 0,
	GROUND_PLACE = 1,
	GROUND_STOP_DIGGING = 2,
	GROUND_DIGGING_COMPLETED = 3,
};

// TOSERVER_CLICK_GROUND, 17 bytes:
//   0  u16     command
//   2  u8      action (a GroundAction; other values arrive too)
//   3  v3s16   p_under: the node pointed at
//   9  v3s16   p_over: the free node in front of the face pointed at
//  15  u16     item: the selected slot of the list "main"
struct ClickGround {
	u8 action = GROUND_START_DIGGING;
	v3s16 p_under, p_over;
	u16 item = 0;
};
std::string encode(const ClickGround &m);
// False when shorter than 17 bytes.
bool decode(const u8 *data, u32 size, ClickGround &m);

// TOSERVER_SIGNTEXT, 12 + length bytes:
//   0  u16     command
//   2  v3s16   blockpos
//   8  s16     object_id
//  10  u16     length of the text in bytes
//  12  length  text
struct SignText {
	v3s16 blockpos;
	s16 object_id = 0;
	// The length field as read; encode() writes text.size() (at most 65535).
	u16 length = 0;
	std::string text;

	// The message ended before length bytes of text.
	bool cut() const { return text.size() < length; }
};
std::string encode(const SignText &m);
// False when shorter than 12 bytes. A text that the end of the message cuts
// short is read as far as it goes (cut() then).
bool decode(const u8 *data, u32 size, SignText &m);

// TOSERVER_INVENTORY_ACTION, 2 + text bytes:
//   0  u16     command
//   2  rest    the action text, to the end of the message
struct InventoryAction {
	std::string text;
};
std::string encode(const InventoryAction &m);
// False when shorter than 2 bytes.
bool decode(const u8 *data, u32 size, InventoryAction &m);

// TOSERVER_CHAT_MESSAGE, 4 + 2 length bytes:
//   0       u16    command
//   2       u16    length in characters
//   4 + 2i  u16    character i (a code point below 65536)
struct ChatMessage {
	// The length field as read; encode() writes text.size() (at most 65535).
	u16 length = 0;
	std::wstring text;

	// The message ended before length characters.
	bool cut() const { return text.size() < length; }
};
std::string encode(const ChatMessage &m);
// False when shorter than 4 bytes. A text that the end of the message cuts
// short is read as far as it goes (cut() then); half a character is left out.
bool decode(const u8 *data, u32 size, ChatMessage &m);

} // namespace toserver

namespace toclient
{

// TOCLIENT_INIT, 9 bytes:
//   0  u16     command
//   2  u8      version: the deployed serialization version
//   3  v3s16   start_position: the node the player starts in
struct Init {
	u8 version = 0;
	v3s16 start_position;
};
std::string encode(const Init &m);
// False when shorter than 9 bytes.
bool decode(const u8 *data, u32 size, Init &m);

// TOCLIENT_BLOCKDATA, 8 + block bytes:
//   0  u16     command
//   2  v3s16   pos: the block position
//   8  rest    block: the block serialized in the client's version
struct BlockData {
	v3s16 pos;
	std::string block;
};
std::string encode(const BlockData &m);
// False when shorter than 8 bytes.
bool decode(const u8 *data, u32 size, BlockData &m);

// TOCLIENT_ADDNODE, 8 + 2 or 3 bytes:
//   0  u16     command
//   2  v3s16   pos: the node position
//   8  2-3 B   node in the placer's serialization version
//              (MapNode::serialize: 2 bytes before version 10, else 3)
struct AddNode {
	v3s16 pos;
	MapNode node;
};
// Both throw VersionMismatchException for a version MapNode cannot write.
std::string encode(const AddNode &m, u8 version);
// False when shorter than the node of that version needs.
bool decode(const u8 *data, u32 size, u8 version, AddNode &m);

// TOCLIENT_REMOVENODE, 8 bytes:
//   0  u16     command
//   2  v3s16   pos: the node position
struct RemoveNode {
	v3s16 pos;
};
std::string encode(const RemoveNode &m);
// False when shorter than 8 bytes.
bool decode(const u8 *data, u32 size, RemoveNode &m);

// TOCLIENT_PLAYERINFO, 2 + 22 per player:
//   0        u16    command
//   2 + 22i  u16    peer id of player i
//   4 + 22i  20 B   name of player i, zero-terminated and zero-padded
struct PlayerList {
	struct Entry {
		u16 peer_id = 0;
		// encode() writes its first 19 bytes at most.
		std::string name;
	};
	std::vector<Entry> players;
};
std::string encode(const PlayerList &m);
// One player's record of TOCLIENT_PLAYERINFO (2 + 20 bytes), and the
// message of records so encoded, in their order: the bytes encode() gives.
// A server telling many clients of overlapping sets of players encodes
// each record once.
std::string encodeRecord(const PlayerList::Entry &player);
std::string encodePlayerList(const std::vector<const std::string *> &records);
// False when the players do not fill whole records.
bool decode(const u8 *data, u32 size, PlayerList &m);

// TOCLIENT_INVENTORY, 2 + text bytes:
//   0  u16     command
//   2  rest    the inventory in its text form
struct Inventory {
	std::string text;
};
std::string encode(const Inventory &m);
// False when shorter than 2 bytes.
bool decode(const u8 *data, u32 size, Inventory &m);

// TOCLIENT_OBJECTDATA, sent unreliably:
//   0             u16    command
//   2             u16    player count n
//   4 + 34i       u16    peer id of player i
//   6 + 34i       v3s32  position, world units times 100
//  18 + 34i       v3s32  speed, world units per second times 100
//  30 + 34i       s32    pitch, degrees times 100
//  34 + 34i       s32    yaw, degrees times 100
//   4 + 34n       u16    block count
//   6 + 34n       per block: v3s16 position (6 bytes), then the block's
//                 object list in the client's serialization version
//                 (MapBlockObjectList::serialize, which carries its own
//                 object count)
struct ObjectData {
	struct Player {
		u16 peer_id = 0;
		v3s32 position_x100;
		v3s32 speed_x100;
		s32 pitch_x100 = 0;
		s32 yaw_x100 = 0;
	};
	struct Block {
		v3s16 pos;
		// The serialized object list.
		std::string objects;
	};
	std::vector<Player> players;
	std::vector<Block> blocks;
};
std::string encode(const ObjectData &m);
// The size encode() gives, without building the message.
u32 encodedSize(const ObjectData &m);
// Bytes of one player record of TOCLIENT_OBJECTDATA.
constexpr u32 OBJECTDATA_PLAYER_RECORD_SIZE = 34;
// One player's record of TOCLIENT_OBJECTDATA, and the message of
// records so encoded and of blocks: the bytes encode() gives for those
// players and blocks.
std::string encodeRecord(const ObjectData::Player &player);
std::string encodeObjectData(const std::vector<const std::string *> &records,
		const std::vector<ObjectData::Block> &blocks);
// False when the message is cut short, has bytes after its last block, or
// holds an object list that does not read in version.
bool decode(const u8 *data, u32 size, u8 version, ObjectData &m);

// TOCLIENT_TIME_OF_DAY, 4 bytes:
//   0  u16     command
//   2  u16     time of day, 0 to 23999
struct TimeOfDay {
	u16 time = 0;
};
std::string encode(const TimeOfDay &m);
// False when shorter than 4 bytes.
bool decode(const u8 *data, u32 size, TimeOfDay &m);

// TOCLIENT_CHAT_MESSAGE, 4 + 2 length bytes:
//   0       u16    command
//   2       u16    length in characters
//   4 + 2i  u16    the low 16 bits of character i
struct ChatMessage {
	// The length field as read; encode() writes text.size() (at most 65535).
	u16 length = 0;
	std::wstring text;

	// The message ended before length characters.
	bool cut() const { return text.size() < length; }
};
std::string encode(const ChatMessage &m);
// False when shorter than 4 bytes. A text that the end of the message cuts
// short is read as far as it goes (cut() then); half a character is left out.
bool decode(const u8 *data, u32 size, ChatMessage &m);

} // namespace toclient
