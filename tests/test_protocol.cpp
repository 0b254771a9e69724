// The game messages byte for byte: each encoder against the bytes a peer
// sends, each decoder back to the same fields, and every cut of a message
// short of its layout refused without reading past the end.
#include <gtest/gtest.h>

#include <sstream>

#include "bytestring.h"
#include "mapblockobject.h"
#include "materials.h"
#include "protocol.h"

namespace
{

// The pointer leads into the string's own storage, so the string must outlive the call and stay
// unchanged. The callers pass named strings for this reason.
const u8 *at(const std::string &s)
{
	return reinterpret_cast<const u8 *>(s.data());
}

// Copies the first size bytes of a message into a buffer of exactly that
// size, so that the sanitizer sees any read past it.
std::vector<u8> cut(const std::string &message, size_t size)
{
	// The size must not exceed message.size(), or the end iterator would lie past the string.
	return std::vector<u8>(message.begin(), message.begin() + size);
}

// Every proper prefix of message, from 0 bytes up to size - 1, must fail
// to decode; shorter than `least` they must fail outright.
template <typename Decode> void expectEveryCutRefused(const std::string &message, Decode decode)
{
	// Starts at size 0, where the empty vector's data() may be null, so a decoder has to check the
	// size before it touches the pointer.
	for (size_t size = 0; size < message.size(); size++) {
		// The expectation is shared by many messages and sizes; the trace names the cut that
		// failed.
		SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
		std::vector<u8> prefix = cut(message, size);
		EXPECT_FALSE(decode(prefix.data(), (u32)size));
	}
}

} // namespace

TEST(Protocol, CommandNeedsTwoBytes)
{
	u16 command = 7;
	// A null pointer is fine as long as the size is 0: the size must be tested first.
	EXPECT_FALSE(decodeCommand(nullptr, 0, command));
	const std::string one = bytes({0x00});
	EXPECT_FALSE(decodeCommand(at(one), 1, command));
	// The high byte comes first: 0x00 0x28 is 0x0028, while the other order would give 0x2800.
	const std::string two = bytes({0x00, 0x28});
	ASSERT_TRUE(decodeCommand(at(two), 2, command));
	EXPECT_EQ(command, TOSERVER_CLICK_GROUND);
}

// Messages whose fields are plain numbers and positions: exact bytes out,
// the same fields back, and every cut refused.
TEST(Protocol, FixedMessagesToServerRoundTrip)
{
	toserver::ClickGround ground;
	ground.action = toserver::GROUND_DIGGING_COMPLETED;
	// The three coordinates differ, so swapped axes would show. The negative one checks the sign:
	// -2 goes out as 0xff 0xfe, and 300 as 0x01 0x2c.
	ground.p_under = v3s16(1, -2, 300);
	ground.p_over = v3s16(1, -1, 300);
	ground.item = 0x0102;
	// 17 bytes: command 2, action 1, the two positions 6 each, item 2.
	const std::string ground_bytes = bytes({0x00, 0x28, 0x03, 0x00, 0x01, 0xff, 0xfe, 0x01,
		0x2c, 0x00, 0x01, 0xff, 0xff, 0x01, 0x2c, 0x01, 0x02});
	EXPECT_EQ(encode(ground), ground_bytes);
	toserver::ClickGround ground_back;
	// An assertion that ends the test, since comparing the fields of a message that failed to
	// decode would only add noise.
	ASSERT_TRUE(decode(at(ground_bytes), (u32)ground_bytes.size(), ground_back));
	EXPECT_EQ(ground_back.action, ground.action);
	EXPECT_EQ(ground_back.p_under, ground.p_under);
	EXPECT_EQ(ground_back.p_over, ground.p_over);
	EXPECT_EQ(ground_back.item, ground.item);
	// The overload of decode is chosen by the type of its message argument, so each lambda names
	// its own type. It also makes a fresh message for each cut, so nothing carries over from the
	// one before.
	expectEveryCutRefused(ground_bytes, [](const u8 *d, u32 s) {
		toserver::ClickGround m;
		return decode(d, s, m);
	});

	toserver::ClickObject object;
	object.button = toserver::OBJECT_BUTTON_RIGHT;
	object.blockpos = v3s16(-1, 0, 2);
	object.object_id = -3;
	// 13 bytes: command 2, button 1, block position 6, object id 2 (-3 is 0xfffd), then two zero
	// bytes for which nothing was set above. The cuts to 11 and 12 bytes show that the decoder
	// still insists on them.
	const std::string object_bytes = bytes({0x00, 0x27, 0x01, 0xff, 0xff, 0x00, 0x00, 0x00,
		0x02, 0xff, 0xfd, 0x00, 0x00});
	EXPECT_EQ(encode(object), object_bytes);
	toserver::ClickObject object_back;
	ASSERT_TRUE(decode(at(object_bytes), (u32)object_bytes.size(), object_back));
	// Compared with the plain number, which pins the value that OBJECT_BUTTON_RIGHT has on the
	// wire.
	EXPECT_EQ(object_back.button, 1);
	EXPECT_EQ(object_back.blockpos, object.blockpos);
	EXPECT_EQ(object_back.object_id, -3);
	expectEveryCutRefused(object_bytes, [](const u8 *d, u32 s) {
		toserver::ClickObject m;
		return decode(d, s, m);
	});

	toserver::PlayerPos pos;
	pos.position_x100 = v3s32(100, -200, 0x01020304);
	pos.speed_x100 = v3s32(-1, 0, 1);
	// Both angles lie outside the 16-bit range and beyond a full turn in hundredths of a degree,
	// so a field narrowed to 16 bits or an angle wrapped on the way would not come back equal.
	// -36550 is 0xffff713a and 72050 is 0x00011972.
	pos.pitch_x100 = -36550;
	pos.yaw_x100 = 72050;
	// 34 bytes: command 2, position and speed 12 each, pitch and yaw 4 each. The z of 0x01020304
	// shows the order of all four bytes.
	const std::string pos_bytes = bytes({0x00, 0x23, 0x00, 0x00, 0x00, 0x64, 0xff, 0xff, 0xff,
		0x38, 0x01, 0x02, 0x03, 0x04, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00,
		0x00, 0x00, 0x01, 0xff, 0xff, 0x71, 0x3a, 0x00, 0x01, 0x19, 0x72});
	EXPECT_EQ(encode(pos), pos_bytes);
	toserver::PlayerPos pos_back;
	ASSERT_TRUE(decode(at(pos_bytes), (u32)pos_bytes.size(), pos_back));
	EXPECT_EQ(pos_back.position_x100, pos.position_x100);
	EXPECT_EQ(pos_back.speed_x100, pos.speed_x100);
	EXPECT_EQ(pos_back.pitch_x100, -36550);
	EXPECT_EQ(pos_back.yaw_x100, 72050);
	expectEveryCutRefused(pos_bytes, [](const u8 *d, u32 s) {
		toserver::PlayerPos m;
		return decode(d, s, m);
	});

	EXPECT_EQ(encode(toserver::Init2()), bytes({0x00, 0x11}));
	toserver::Init2 init2;
	const std::string init2_bytes = encode(init2);
	// The size argument bounds the read, not the string's length: the same bytes are accepted at 2
	// and refused at 1.
	EXPECT_TRUE(decode(at(init2_bytes), 2, init2));
	EXPECT_FALSE(decode(at(init2_bytes), 1, init2));
}

TEST(Protocol, FixedMessagesToClientRoundTrip)
{
	toclient::Init init;
	init.version = 11;
	init.start_position = v3s16(0, 12, -1);
	// 9 bytes: command 2, version 1, position 6. The command 0x10 also opens toserver::Init, so a
	// number identifies a message only together with its direction.
	const std::string init_bytes = bytes({0x00, 0x10, 0x0b, 0x00, 0x00, 0x00, 0x0c, 0xff, 0xff});
	EXPECT_EQ(encode(init), init_bytes);
	toclient::Init init_back;
	ASSERT_TRUE(decode(at(init_bytes), (u32)init_bytes.size(), init_back));
	EXPECT_EQ(init_back.version, 11);
	EXPECT_EQ(init_back.start_position, init.start_position);
	expectEveryCutRefused(init_bytes, [](const u8 *d, u32 s) {
		toclient::Init m;
		return decode(d, s, m);
	});

	toclient::RemoveNode removed;
	removed.pos = v3s16(5, 6, 7);
	const std::string removed_bytes = bytes({0x00, 0x22, 0x00, 0x05, 0x00, 0x06, 0x00, 0x07});
	EXPECT_EQ(encode(removed), removed_bytes);
	toclient::RemoveNode removed_back;
	ASSERT_TRUE(decode(at(removed_bytes), (u32)removed_bytes.size(), removed_back));
	EXPECT_EQ(removed_back.pos, removed.pos);
	expectEveryCutRefused(removed_bytes, [](const u8 *d, u32 s) {
		toclient::RemoveNode m;
		return decode(d, s, m);
	});

	toclient::TimeOfDay time;
	// 23999 is 0x5dbf; two different bytes show a swapped order.
	time.time = 23999;
	const std::string time_bytes = bytes({0x00, 0x29, 0x5d, 0xbf});
	EXPECT_EQ(encode(time), time_bytes);
	toclient::TimeOfDay time_back;
	ASSERT_TRUE(decode(at(time_bytes), (u32)time_bytes.size(), time_back));
	EXPECT_EQ(time_back.time, 23999);
	expectEveryCutRefused(time_bytes, [](const u8 *d, u32 s) {
		toclient::TimeOfDay m;
		return decode(d, s, m);
	});
}

// The node goes in the placer's version: 2 bytes before version 10, then
// 3 with the pressure byte (a torch's direction).
TEST(Protocol, AddNodeFollowsTheVersion)
{
	struct Case {
		u8 version;
		std::string bytes;
	};
	// Versions 10 and 9 sit on either side of the change, 11 and 2 further away. The message is 11
	// bytes with the pressure byte and 10 without it.
	const Case cases[] = {
		{11, bytes({0x00, 0x21, 0x00, 0x01, 0x00, 0x02, 0xff, 0xfd, 0x03, 0x20, 0x08})},
		{10, bytes({0x00, 0x21, 0x00, 0x01, 0x00, 0x02, 0xff, 0xfd, 0x03, 0x20, 0x08})},
		{9, bytes({0x00, 0x21, 0x00, 0x01, 0x00, 0x02, 0xff, 0xfd, 0x03, 0x20})},
		{2, bytes({0x00, 0x21, 0x00, 0x01, 0x00, 0x02, 0xff, 0xfd, 0x03, 0x20})},
	};
	for (const Case &c : cases) {
		// A u8 would be printed as a character, so it is widened to show the number.
		SCOPED_TRACE((int)c.version);
		toclient::AddNode added;
		added.pos = v3s16(1, 2, -3);
		added.node.d = CONTENT_TORCH;
		added.node.param = 0x20;
		added.node.pressure = 8;
		EXPECT_EQ(encode(added, c.version), c.bytes);
		toclient::AddNode back;
		// The message does not carry the version, so both sides must use the same one. The version
		// 9 bytes read as version 10 would be one byte short.
		ASSERT_TRUE(decode(at(c.bytes), (u32)c.bytes.size(), c.version, back));
		EXPECT_EQ(back.pos, added.pos);
		EXPECT_EQ(back.node.d, CONTENT_TORCH);
		EXPECT_EQ(back.node.param, 0x20);
		// Before version 10 the pressure is not sent, so there is nothing to compare it with.
		if (c.version >= 10) {
			EXPECT_EQ(back.node.pressure, 8);
		}
		const u8 version = c.version;
		// The helper passes only data and size, so the version comes in through the capture. For
		// versions 10 and 11 the cut to 10 bytes matters most: it would be a whole message in
		// version 9.
		expectEveryCutRefused(c.bytes, [version](const u8 *d, u32 s) {
			toclient::AddNode m;
			return decode(d, s, version, m);
		});
	}
}

// The name field is 20 bytes; the server reads at most 19 of them, and a
// message without the whole field carries no name at all.
TEST(Protocol, InitName)
{
	struct Case {
		const char *what;
		std::string message;
		u8 version;
		bool has_name;
		std::string name;
	};
	// 23 bytes: command 2, version 1 and a name field filled to its last byte, with no zero to
	// stop a reader.
	const std::string full_field = bytes({0x00, 0x10, 0x14}) + std::string(20, 'n');
	// An incomplete name field is not a failure here, unlike a cut in the fixed messages: 22 bytes
	// decode with has_name false. An empty name and a missing one both give "", and only has_name
	// tells them apart. The first entry is used again below as the encoder's expected output, so
	// it must stay first.
	const Case cases[] = {
		{"short name", bytes({0x00, 0x10, 0x0b, 'D', 'a', 'n', 'a'}) + std::string(16, '\0'),
				11, true, "Dana"},
		{"20 bytes without a zero", full_field, 20, true, std::string(19, 'n')},
		{"empty name", bytes({0x00, 0x10, 0x0b}) + std::string(20, '\0'), 11, true, ""},
		{"field cut at 22 bytes", full_field.substr(0, 22), 20, false, ""},
		{"version only", bytes({0x00, 0x10, 0x02}), 2, false, ""},
		{"bytes after the field", full_field + "xyz", 20, true, std::string(19, 'n')},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Copied at full length for an exact buffer, so that searching the 20 n's for a zero
		// beyond the field would be caught.
		std::vector<u8> buffer = cut(c.message, c.message.size());
		toserver::Init m;
		ASSERT_TRUE(decode(buffer.data(), (u32)buffer.size(), m));
		EXPECT_EQ(m.max_version, c.version);
		EXPECT_EQ(m.has_name, c.has_name);
		EXPECT_EQ(m.name, c.name);
	}
	toserver::Init m;
	const std::string two = bytes({0x00, 0x10});
	// The version byte is the least the decoder needs; with the command alone it fails.
	EXPECT_FALSE(decode(at(two), 2, m));

	// The encoder writes the whole field, zero-padded, or none.
	toserver::Init init;
	// has_name is left as constructed, and the field is written, so a new message sends its name
	// unless told otherwise.
	init.max_version = 11;
	init.name = "Dana";
	EXPECT_EQ(encode(init), cases[0].message);
	// Of 25 characters the encoder writes 20 and leaves no room for a zero; the reader then keeps
	// 19. PlayerList differs: its encoder already cuts to 19 and ends the field with a zero.
	init.name = std::string(25, 'n');
	init.max_version = 20;
	EXPECT_EQ(encode(init), full_field);
	// The flag decides, not the text: name still holds 25 characters and none is written.
	init.has_name = false;
	EXPECT_EQ(encode(init), bytes({0x00, 0x10, 0x14}));
}

// A block list whose count announces more positions than it carries still
// yields the positions that are whole: the server handles those first.
TEST(Protocol, BlockLists)
{
	toserver::BlockList list;
	// One type serves two commands, so the sender picks the number. Left unset, it is 0x24, as the
	// last check of this test shows.
	list.command = TOSERVER_DELETEDBLOCKS;
	list.blocks = {v3s16(0, 0, 0), v3s16(-1, 2, 3)};
	// 15 bytes: command 2, count 1, then 6 for each of the two positions.
	const std::string list_bytes = bytes({0x00, 0x25, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
		0xff, 0xff, 0x00, 0x02, 0x00, 0x03});
	EXPECT_EQ(encode(list), list_bytes);

	// `read` is what decode returns and `cut` what the message reports afterwards; `count` is the
	// announced number, `positions` the number really read.
	struct Case {
		size_t size;
		bool read;
		bool cut;
		u8 count;
		size_t positions;
	};
	// With n bytes, (n - 3) / 6 positions are whole: 14 gives 1, 9 still gives 1 and 8 gives 0. At
	// 2 bytes the count itself is missing, so decode fails and the list stays empty.
	const Case cases[] = {
		{15, true, false, 2, 2},
		{14, true, true, 2, 1},
		{9, true, true, 2, 1},
		{8, true, true, 2, 0},
		{3, true, true, 2, 0},
		{2, false, false, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		std::vector<u8> buffer = cut(list_bytes, c.size);
		toserver::BlockList back;
		// A true result does not mean the list is complete; a caller that needs all positions has
		// to ask cut() too.
		EXPECT_EQ(decode(buffer.data(), (u32)c.size, back), c.read);
		EXPECT_EQ(back.cut(), c.cut);
		EXPECT_EQ(back.count, c.count);
		ASSERT_EQ(back.blocks.size(), c.positions);
		for (size_t i = 0; i < c.positions; i++)
			EXPECT_EQ(back.blocks[i], list.blocks[i]);
	}

	toserver::BlockList got;
	got.blocks = {v3s16(7, 7, 7)};
	EXPECT_EQ(encode(got), bytes({0x00, 0x24, 0x01, 0x00, 0x07, 0x00, 0x07, 0x00, 0x07}));
}

// Texts with a length field: a length that promises more than the message
// holds reads what is there and reports the message as cut.
TEST(Protocol, TextsWithALength)
{
	toserver::ChatMessage chat;
	// One character of one byte, one above 0x7f and one that needs both bytes of its 16 bits.
	chat.text = L"h\x00e9\x20ac";
	// The length counts characters, not bytes: 3 for the 6 bytes of text that follow.
	const std::string chat_bytes = bytes({0x00, 0x32, 0x00, 0x03, 0x00, 'h', 0x00, 0xe9, 0x20,
		0xac});
	EXPECT_EQ(encode(chat), chat_bytes);
	toclient::ChatMessage to_client;
	to_client.text = chat.text;
	// The two directions share one layout and differ only in the command number.
	std::string to_client_bytes = chat_bytes;
	to_client_bytes[1] = 0x30;
	EXPECT_EQ(encode(to_client), to_client_bytes);
	// Characters beyond 16 bits keep their low 16 bits.
	to_client.text = std::wstring(1, (wchar_t)0x1f600);
	// 0x1f600 goes out as 0xf600, still as a single character, so the length stays 1.
	EXPECT_EQ(encode(to_client), bytes({0x00, 0x30, 0x00, 0x01, 0xf6, 0x00}));

	struct ChatCase {
		size_t size;
		bool read;
		bool cut;
		u16 length;
		std::wstring text;
	};
	// The text starts at byte 4, and a half character is dropped: 9 bytes hold two and a half, so
	// two are read. The length keeps the announced 3. At 3 bytes the length field itself is
	// incomplete and decode fails.
	const ChatCase chat_cases[] = {
		{10, true, false, 3, L"h\x00e9\x20ac"},
		{9, true, true, 3, L"h\x00e9"},
		{6, true, true, 3, L"h"},
		{5, true, true, 3, L""},
		{4, true, true, 3, L""},
		{3, false, false, 0, L""},
	};
	for (const ChatCase &c : chat_cases) {
		SCOPED_TRACE(c.size);
		std::vector<u8> buffer = cut(chat_bytes, c.size);
		toserver::ChatMessage server_side;
		EXPECT_EQ(decode(buffer.data(), (u32)c.size, server_side), c.read);
		EXPECT_EQ(server_side.cut(), c.cut);
		EXPECT_EQ(server_side.length, c.length);
		EXPECT_EQ(server_side.text, c.text);
		toclient::ChatMessage client_side;
		// These bytes carry the command 0x32 of the other direction and are still read, so decode
		// does not check the number. The caller has to choose the right message type beforehand.
		EXPECT_EQ(decode(buffer.data(), (u32)c.size, client_side), c.read);
		EXPECT_EQ(client_side.cut(), c.cut);
		EXPECT_EQ(client_side.text, c.text);
	}

	toserver::SignText sign;
	sign.blockpos = v3s16(0, -1, 0);
	sign.object_id = 2;
	sign.text = "Hi!";
	// 15 bytes: command 2, block position 6, object id 2, length 2, then the text at one byte per
	// character.
	const std::string sign_bytes = bytes({0x00, 0x30, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00,
		0x02, 0x00, 0x03, 'H', 'i', '!'});
	EXPECT_EQ(encode(sign), sign_bytes);
	struct SignCase {
		size_t size;
		bool read;
		bool cut;
		std::string text;
	};
	// The fixed part ends at 12 bytes. From there on any cut is read with the text that is left;
	// below it decode fails.
	const SignCase sign_cases[] = {
		{15, true, false, "Hi!"},
		{14, true, true, "Hi"},
		{12, true, true, ""},
		{11, false, false, ""},
		{2, false, false, ""},
	};
	for (const SignCase &c : sign_cases) {
		SCOPED_TRACE(c.size);
		std::vector<u8> buffer = cut(sign_bytes, c.size);
		toserver::SignText back;
		EXPECT_EQ(decode(buffer.data(), (u32)c.size, back), c.read);
		EXPECT_EQ(back.cut(), c.cut);
		EXPECT_EQ(back.text, c.text);
		// Only with the whole fixed part present are these fields known to be filled.
		if (c.size >= 12) {
			EXPECT_EQ(back.blockpos, sign.blockpos);
			EXPECT_EQ(back.object_id, 2);
			EXPECT_EQ(back.length, 3);
		}
	}
}

// Texts that run to the end of the message.
TEST(Protocol, TextsToTheEnd)
{
	toserver::InventoryAction action;
	// No length is sent with this text, so a shorter message is simply a shorter text and cannot
	// be recognised as cut. Only the command is required.
	action.text = "Move 1 main 0 craft 4";
	const std::string action_bytes = bytes({0x00, 0x31}) + action.text;
	EXPECT_EQ(encode(action), action_bytes);
	toserver::InventoryAction action_back;
	ASSERT_TRUE(decode(at(action_bytes), (u32)action_bytes.size(), action_back));
	EXPECT_EQ(action_back.text, action.text);
	// action_back still holds the text from the decode above, so this also shows that decoding
	// replaces the text and does not append to it.
	ASSERT_TRUE(decode(at(action_bytes), 2, action_back));
	EXPECT_EQ(action_back.text, "");
	EXPECT_FALSE(decode(at(action_bytes), 1, action_back));

	toclient::Inventory inventory;
	inventory.text = "List main 1\nEmpty\nend\n";
	const std::string inventory_bytes = bytes({0x00, 0x27}) + inventory.text;
	EXPECT_EQ(encode(inventory), inventory_bytes);
	toclient::Inventory inventory_back;
	ASSERT_TRUE(decode(at(inventory_bytes), (u32)inventory_bytes.size(), inventory_back));
	EXPECT_EQ(inventory_back.text, inventory.text);
	EXPECT_FALSE(decode(at(inventory_bytes), 1, inventory_back));

	toclient::BlockData block;
	block.pos = v3s16(1, -1, 0);
	// Block data is binary: the zero in the middle must not end it.
	block.block = bytes({0x02, 0x00, 0xff});
	const std::string block_bytes = bytes({0x00, 0x20, 0x00, 0x01, 0xff, 0xff, 0x00, 0x00, 0x02,
		0x00, 0xff});
	EXPECT_EQ(encode(block), block_bytes);
	toclient::BlockData block_back;
	ASSERT_TRUE(decode(at(block_bytes), (u32)block_bytes.size(), block_back));
	EXPECT_EQ(block_back.pos, block.pos);
	EXPECT_EQ(block_back.block, block.block);
	// Only the 8 bytes of command and position are cut. The data after them has no length to be
	// held against, so a cut there would go unnoticed.
	expectEveryCutRefused(block_bytes.substr(0, 8), [](const u8 *d, u32 s) {
		toclient::BlockData m;
		return decode(d, s, m);
	});
}

// Names are zero-padded to their 20-byte field and cut to 19 bytes.
TEST(Protocol, PlayerList)
{
	toclient::PlayerList none;
	// There is no count in the message: an empty list is the command alone.
	EXPECT_EQ(encode(none), bytes({0x00, 0x24}));

	toclient::PlayerList list;
	list.players = {{2, "Alice"}, {0x0102, std::string(25, 'z')}};
	// 46 bytes: command 2, then 22 per player, a peer id of 2 and a name of 20.
	const std::string list_bytes = bytes({0x00, 0x24, 0x00, 0x02, 'A', 'l', 'i', 'c', 'e'}) +
		std::string(15, '\0') + bytes({0x01, 0x02}) + std::string(19, 'z') + std::string(1, '\0');
	EXPECT_EQ(encode(list), list_bytes);
	toclient::PlayerList back;
	ASSERT_TRUE(decode(at(list_bytes), (u32)list_bytes.size(), back));
	ASSERT_EQ(back.players.size(), 2u);
	EXPECT_EQ(back.players[0].peer_id, 2);
	EXPECT_EQ(back.players[0].name, "Alice");
	EXPECT_EQ(back.players[1].peer_id, 0x0102);
	EXPECT_EQ(back.players[1].name, std::string(19, 'z'));

	// Only whole records: 2, 24 and 46 bytes decode, nothing in between.
	for (size_t size = 0; size < list_bytes.size(); size++) {
		SCOPED_TRACE(size);
		std::vector<u8> buffer = cut(list_bytes, size);
		toclient::PlayerList m;
		// The number of players follows from the size, (size - 2) / 22, so a remainder means a
		// broken record. The full 46 bytes were decoded above, which is why the loop stops short
		// of them.
		EXPECT_EQ(decode(buffer.data(), (u32)size, m), size == 2 || size == 24);
	}
}

class ObjectDataTest : public testing::Test
{
protected:
	// Runs once, before the first test of this fixture.
	static void SetUpTestSuite() { initializeMaterialProperties(); }

	// The record of a list holding one sign.
	static std::string signList(const std::string &text)
	{
		// The bytes come from the list's own serializer, so the tests do not repeat the layout of
		// objects.
		MapBlockObjectList list(nullptr);
		auto sign = std::make_unique<SignObject>(nullptr, 0, v3f(10, 20, 30));
		sign->setText(text);
		list.add(std::move(sign));
		std::ostringstream os(std::ios_base::binary);
		// The version must match the 11 that the tests hand to decode, which has to read these
		// objects.
		list.serialize(os, 11);
		return os.str();
	}
};

TEST_F(ObjectDataTest, RoundTrip)
{
	toclient::ObjectData m;
	toclient::ObjectData::Player player;
	player.peer_id = 2;
	player.position_x100 = v3s32(1, -2, 3);
	player.speed_x100 = v3s32(0, 0, -1);
	player.pitch_x100 = -100;
	player.yaw_x100 = 18000;
	m.players.push_back(player);
	m.blocks.push_back({v3s16(0, 0, 0), signList("Hello")});
	// A sign without text still makes an object, the shortest of its kind.
	m.blocks.push_back({v3s16(0, -1, 0), signList("")});

	const std::string message = encode(m);
	// 46 bytes: command 2, player count 2, one player of 34 (peer id 2, position and speed 12
	// each, pitch and yaw 4 each), block count 2, and the first block's position of 6. Pitch -100
	// is 0xffffff9c and yaw 18000 is 0x4650.
	const std::string head = bytes({0x00, 0x28, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
		0xff, 0xff, 0xff, 0xfe, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
		0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x9c, 0x00, 0x00, 0x46, 0x50, 0x00, 0x02,
		0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
	// No length stands between a block's position and its objects, or after them. The decoder
	// finds the next block only by reading through the objects, which is why it needs the version.
	EXPECT_EQ(message, head + m.blocks[0].objects + bytes({0x00, 0x00, 0xff, 0xff, 0x00, 0x00}) +
			m.blocks[1].objects);
	// The size worked out in advance must agree with what encode really writes.
	EXPECT_EQ(encodedSize(m), message.size());

	toclient::ObjectData back;
	ASSERT_TRUE(decode(at(message), (u32)message.size(), 11, back));
	ASSERT_EQ(back.players.size(), 1u);
	EXPECT_EQ(back.players[0].peer_id, 2);
	EXPECT_EQ(back.players[0].position_x100, player.position_x100);
	EXPECT_EQ(back.players[0].speed_x100, player.speed_x100);
	EXPECT_EQ(back.players[0].pitch_x100, -100);
	EXPECT_EQ(back.players[0].yaw_x100, 18000);
	ASSERT_EQ(back.blocks.size(), 2u);
	EXPECT_EQ(back.blocks[0].pos, v3s16(0, 0, 0));
	EXPECT_EQ(back.blocks[0].objects, m.blocks[0].objects);
	EXPECT_EQ(back.blocks[1].pos, v3s16(0, -1, 0));
	EXPECT_EQ(back.blocks[1].objects, m.blocks[1].objects);

	expectEveryCutRefused(message, [](const u8 *d, u32 s) {
		toclient::ObjectData data;
		return decode(d, s, 11, data);
	});
	// Bytes after the last block are no part of any record.
	const std::string longer = message + bytes({0x00});
	// Stricter than toserver::Init, which ignores bytes after its name field.
	EXPECT_FALSE(decode(at(longer), (u32)longer.size(), 11, back));
}

TEST_F(ObjectDataTest, EmptyAndMalformed)
{
	toclient::ObjectData empty;
	// Both counts are written even when they are zero.
	const std::string empty_bytes = bytes({0x00, 0x28, 0x00, 0x00, 0x00, 0x00});
	EXPECT_EQ(encode(empty), empty_bytes);
	EXPECT_EQ(encodedSize(empty), 6u);
	toclient::ObjectData back;
	EXPECT_TRUE(decode(at(empty_bytes), 6, 11, back));

	// An object of a type no list knows.
	const std::string unknown_type = bytes({0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
		0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x63});
	// No player and one block, whose list holds the unknown object: a single bad object refuses
	// the whole message.
	EXPECT_FALSE(decode(at(unknown_type), (u32)unknown_type.size(), 11, back));
}
