// Command numbers of the game protocol spoken over the connection. Every
// message starts with its command as a big-endian u16; the payload follows
// at offset 2. The payload layouts are described beside each number.
#pragma once

#include <irrlicht/irrTypes.h>

enum ToClientCommand : irr::u16 {
	// u8 deployed serialization version, v3s16 start node position.
	TOCLIENT_INIT = 0x10,
	// v3s16 block position, then the block in the client's version.
	TOCLIENT_BLOCKDATA = 0x20,
	// v3s16 node position, then the node in the placer's version.
	TOCLIENT_ADDNODE = 0x21,
	// v3s16 node position.
	TOCLIENT_REMOVENODE = 0x22,
	// Per player: u16 peer id, 20-byte zero-padded name.
	TOCLIENT_PLAYERINFO = 0x24,
	// The inventory in its text form, to the end of the message.
	TOCLIENT_INVENTORY = 0x27,
	// u16 player count, 34-byte player records, u16 block count, then
	// per block its position and object list.
	TOCLIENT_OBJECTDATA = 0x28,
	// u16 time of day, 0 to 23999.
	TOCLIENT_TIME_OF_DAY = 0x29,
	// u16 length, then that many u16 characters.
	TOCLIENT_CHAT_MESSAGE = 0x30,
};

enum ToServerCommand : irr::u16 {
	// u8 highest serialization version, 20-byte zero-terminated name.
	TOSERVER_INIT = 0x10,
	// Nothing: the client is ready for blocks.
	TOSERVER_INIT2 = 0x11,
	// v3s32 position x100, v3s32 speed x100, s32 pitch x100, s32 yaw x100.
	TOSERVER_PLAYERPOS = 0x23,
	// u8 count, then count v3s16 block positions.
	TOSERVER_GOTBLOCKS = 0x24,
	// u8 count, then count v3s16 block positions.
	TOSERVER_DELETEDBLOCKS = 0x25,
	// u8 button, v3s16 block position, s16 object id.
	TOSERVER_CLICK_OBJECT = 0x27,
	// u8 action, v3s16 node under, v3s16 node above, u16 item index.
	TOSERVER_CLICK_GROUND = 0x28,
	// v3s16 block position, s16 object id, u16 length, text bytes.
	TOSERVER_SIGNTEXT = 0x30,
	// The inventory action text, to the end of the message.
	TOSERVER_INVENTORY_ACTION = 0x31,
	// u16 length, then that many u16 characters.
	TOSERVER_CHAT_MESSAGE = 0x32,
};
