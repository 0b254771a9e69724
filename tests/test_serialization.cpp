#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exceptions.h"
#include "serialization.h"

namespace
{

std::vector<u8> bytesOf(const std::string &s)
{
	return std::vector<u8>(s.begin(), s.end());
}

std::string compressed(const std::vector<u8> &bytes, u8 version)
{
	std::ostringstream os(std::ios::binary);
	compress(bytes, os, version);
	return os.str();
}

// Reads from the start of data and ignores whatever follows the coded part, so callers may append
// a tail. A SerializationError passes through to the caller, and output written before it is lost.
std::vector<u8> decompressed(const std::string &data, u8 version)
{
	std::istringstream is(data, std::ios::binary);
	std::ostringstream os(std::ios::binary);
	decompress(is, os, version);
	return bytesOf(os.str());
}

// A block-like array: long runs, a few odd bytes, and a noisy stretch.
std::vector<u8> terrainLikeBytes(u32 size)
{
	// For size 12288, bytes 0 to 6143 are 0 and the rest 254, except at multiples of 97. The noisy
	// stretch then overwrites 4096 to 4395, where neighbours differ by 31 and so never form a run.
	// The pattern depends on size: a shorter array is not a prefix of a longer one.
	std::vector<u8> bytes(size);
	for (u32 i = 0; i < size; i++)
		bytes[i] = i < size / 2 ? 0 : (i % 97 == 0 ? (u8)i : 254);
	for (u32 i = size / 3; i < size / 3 + 300 && i < size; i++)
		bytes[i] = (u8)(i * 31 + 7);
	return bytes;
}

// A stream of bytes that can be read but never stepped back into.
class NoPutbackBuffer : public std::streambuf
{
public:
	// No get area is ever set up, so the stream must call the virtual functions for every read,
	// and every step back ends in pbackfail, which refuses.
	explicit NoPutbackBuffer(const std::string &data) : m_data(data) {}

protected:
	std::streamsize showmanyc() override
	{
		return m_pos < m_data.size() ? (std::streamsize)(m_data.size() - m_pos) : -1;
	}
	// Peeks without moving, while uflow consumes. The conversion through to_int_type keeps a 0xff
	// byte distinct from end of file, which matters for compressed data.
	int_type underflow() override
	{
		return m_pos < m_data.size() ? traits_type::to_int_type(m_data[m_pos]) : traits_type::eof();
	}
	int_type uflow() override
	{
		return m_pos < m_data.size() ? traits_type::to_int_type(m_data[m_pos++]) : traits_type::eof();
	}
	// Gives fewer than n bytes at the end, as the stream contract allows; the reader learns the
	// real number from gcount.
	std::streamsize xsgetn(char *s, std::streamsize n) override
	{
		std::streamsize count = std::min(n, (std::streamsize)(m_data.size() - m_pos));
		m_data.copy(s, (size_t)count, m_pos);
		m_pos += (size_t)count;
		return count;
	}
	int_type pbackfail(int_type) override { return traits_type::eof(); }

private:
	std::string m_data;
	size_t m_pos = 0;
};

} // namespace

TEST(SerializationVersions, SupportedRange)
{
	struct Case { u8 version; bool supported; };
	// Covers both edges of the range, 2 and 11, with their outside neighbours 1 and 12, and the
	// ends of u8.
	const Case cases[] = {
		{0, false}, {1, false}, {2, true}, {10, true}, {11, true}, {12, false}, {255, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE((int)c.version);
		EXPECT_EQ(ser_ver_supported(c.version), c.supported);
	}
}

TEST(RunLengthCode, ExactBytes)
{
	struct Case { const char *name; std::vector<u8> input; std::vector<u8> output; };
	std::vector<u8> run300(300, 9);
	std::vector<u8> run256(256, 3);
	// The code is a four-byte big-endian size followed by pairs of run length minus one and value.
	// 300 is 1 * 256 + 44; its first pair, 255, covers 256 bytes and its second, 43, the remaining
	// 44.
	const Case cases[] = {
		{"mixed", {1, 5, 5, 1}, {0, 0, 0, 4, 0, 1, 1, 5, 0, 1}},
		{"single byte", {7}, {0, 0, 0, 1, 0, 7}},
		{"300 equal", run300, {0, 0, 1, 44, 255, 9, 43, 9}},
		{"256 equal fit one pair", run256, {0, 0, 1, 0, 255, 3}},
		{"empty", {}, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(bytesOf(compressed(c.input, 10)), c.output);
		// Empty input codes to no bytes at all, and decoding no bytes throws because the size
		// field is absent, so this one case has no way back. The others decode the literal bytes,
		// which tests the reader independently of the writer.
		if (!c.input.empty()) {
			EXPECT_EQ(decompressed(std::string(c.output.begin(), c.output.end()), 10), c.input);
		}
	}
}

TEST(RunLengthCode, RoundTripsLongData)
{
	std::vector<u8> bytes = terrainLikeBytes(12288);
	for (u8 version : {2, 4, 7, 10}) {
		SCOPED_TRACE((int)version);
		EXPECT_EQ(decompressed(compressed(bytes, version), version), bytes);
	}
}

TEST(RunLengthCode, TruncatedInputIsRefused)
{
	const std::vector<std::vector<u8>> cases = {
		{0, 0, 0, 5, 1, 7},       // size 5, but the one pair gives only 2
		{0, 0, 0, 4, 0, 1, 1},    // pair cut in half
		{0, 0, 0},                // size cut short
		{},                       // nothing at all
		{0, 0, 0, 0, 0, 1},       // size 0 is never reached by a pair
	};
	for (const std::vector<u8> &input : cases) {
		SCOPED_TRACE(testing::PrintToString(input));
		try {
			decompressed(std::string(input.begin(), input.end()), 10);
			ADD_FAILURE() << "no exception";
		} catch (SerializationError &e) {
			EXPECT_STREQ(e.what(), "decompress: stream ended halfway");
		}
	}
}

TEST(RunLengthCode, LeavesStreamAfterTheData)
{
	// The run-length code has no end mark: the reader stops once the pairs add up to the stored
	// size. Reading one pair too many would eat the next size field or the final x.
	std::string data = compressed({1, 2, 3}, 10) + compressed({4, 4}, 10) + "x";
	std::istringstream is(data, std::ios::binary);
	std::ostringstream first(std::ios::binary), second(std::ios::binary);
	decompress(is, first, 10);
	decompress(is, second, 10);
	EXPECT_EQ(bytesOf(first.str()), (std::vector<u8>{1, 2, 3}));
	EXPECT_EQ(bytesOf(second.str()), (std::vector<u8>{4, 4}));
	EXPECT_EQ(is.get(), 'x');
}

TEST(Zlib, EmptyInputWritesNothing)
{
	EXPECT_EQ(compressed({}, 11), "");
	EXPECT_TRUE(decompressed("", 11).empty());
}

TEST(Zlib, WritesAStandardZlibStream)
{
	std::vector<u8> bytes = terrainLikeBytes(12288);
	std::string data = compressed(bytes, 11);
	// The 10 spare bytes let a stream that is too long show up as a wrong length instead of a
	// buffer error. On entry length holds the room, on return the bytes written.
	std::vector<u8> inflated(bytes.size() + 10);
	uLongf length = (uLongf)inflated.size();
	ASSERT_EQ(uncompress(inflated.data(), &length, (const Bytef *)data.data(), (uLong)data.size()),
			Z_OK);
	inflated.resize(length);
	EXPECT_EQ(inflated, bytes);
	EXPECT_EQ(decompressed(data, 11), bytes);

	// At the default level the bytes are exactly zlib's own.
	std::vector<u8> reference(compressBound((uLong)bytes.size()));
	uLongf reference_length = (uLongf)reference.size();
	ASSERT_EQ(compress2(reference.data(), &reference_length, bytes.data(), (uLong)bytes.size(),
			Z_DEFAULT_COMPRESSION), Z_OK);
	EXPECT_EQ(bytesOf(data), std::vector<u8>(reference.begin(), reference.begin() + reference_length));
}

TEST(Zlib, LargerThanOnePiece)
{
	// Incompressible bytes make the stream longer than one 16384-byte piece.
	std::vector<u8> bytes(70000);
	u32 state = 12345;
	for (u8 &b : bytes) {
		// The low bits of this generator repeat with short periods, so the byte is taken from bit
		// 16 upwards; otherwise deflate could find patterns and shrink the data.
		state = state * 1103515245 + 12345;
		b = (u8)(state >> 16);
	}
	std::string data = compressed(bytes, 11);
	// More than 32768 bytes means at least three pieces, so a middle piece is handled as well as
	// the first and last.
	ASSERT_GT(data.size(), 16384u * 2);
	EXPECT_EQ(decompressed(data + "tail", 11), bytes);
}

TEST(Zlib, LeavesStreamJustAfterTheZlibStream)
{
	std::string data = compressed({1, 2, 3}, 11) + compressed({9, 9, 9, 9}, 11) + "next";
	std::istringstream is(data, std::ios::binary);
	std::ostringstream first(std::ios::binary), second(std::ios::binary);
	// The second call starts wherever the first left the stream, so a single byte too many or too
	// few would break its header.
	decompressZlib(is, first);
	decompressZlib(is, second);
	EXPECT_EQ(bytesOf(first.str()), (std::vector<u8>{1, 2, 3}));
	EXPECT_EQ(bytesOf(second.str()), (std::vector<u8>{9, 9, 9, 9}));
	std::string rest;
	is >> rest;
	EXPECT_EQ(rest, "next");
}

TEST(Zlib, LeavesFileStreamJustAfterTheZlibStream)
{
	// Block files are read straight from file streams, whose buffer is
	// smaller than the input piece.
	std::string tail(40000, 'a');
	// Only the first tail byte is b, so getting it back proves the exact position; a reader that
	// stood further on would see an a.
	tail[0] = 'b';
	std::string data = compressed({5, 6, 7}, 11) + tail;
	std::string path = testing::TempDir() + "zlib_trailing_data";
	{
		// The inner scope closes the writer, which flushes all bytes to disk before the reader
		// opens the same path.
		std::ofstream file(path, std::ios::binary);
		file << data;
	}
	std::ifstream file(path, std::ios::binary);
	std::ostringstream os(std::ios::binary);
	decompressZlib(file, os);
	EXPECT_EQ(bytesOf(os.str()), (std::vector<u8>{5, 6, 7}));
	EXPECT_EQ(file.get(), 'b');
	std::remove(path.c_str());
}

// Running out of input is no error for the zlib code, unlike the run-length code: the call returns
// normally and its output is a proper prefix of the original.
TEST(Zlib, CutShortStreamGivesWhatItHad)
{
	std::vector<u8> bytes = terrainLikeBytes(12288);
	std::string data = compressed(bytes, 11);
	std::vector<u8> out = decompressed(data.substr(0, data.size() / 2), 11);
	EXPECT_LT(out.size(), bytes.size());
	EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));
}

TEST(Zlib, MalformedDataIsRefused)
{
	std::string data = compressed(terrainLikeBytes(4096), 11);
	// The zlib header is the first two bytes, so these changes leave it valid and the failure
	// comes from the deflate data. The text input already fails at the header.
	data[5] = (char)(data[5] ^ 0xff);
	data[6] = (char)(data[6] ^ 0x55);
	const std::string cases[] = {"not a zlib stream", data};
	for (const std::string &input : cases) {
		try {
			decompressed(input, 11);
			ADD_FAILURE() << "no exception";
		} catch (SerializationError &e) {
			EXPECT_STREQ(e.what(), "compressZlib: inflate failed");
		}
	}
}

TEST(Zlib, StreamThatCannotStepBackIsRefused)
{
	// The bytes read past the zlib stream cannot be handed back.
	NoPutbackBuffer buffer(compressed({1, 2, 3}, 11) + "tail");
	std::istream is(&buffer);
	std::ostringstream os(std::ios::binary);
	testing::internal::CaptureStderr();
	try {
		decompressZlib(is, os);
		ADD_FAILURE() << "no exception";
	} catch (SerializationError &e) {
		EXPECT_STREQ(e.what(), "compressZlib: unget failed");
	}
	std::string report = testing::internal::GetCapturedStderr();
	EXPECT_NE(report.find("unget #0 failed\n"), std::string::npos) << report;
	// A failed unget sets badbit, and fail() is true for badbit too, hence both ones.
	EXPECT_NE(report.find("fail=1 bad=1\n"), std::string::npos) << report;
}

TEST(Zlib, ErrorCodesAreReportedInWords)
{
	struct Case { int code; const char *text; };
	const Case cases[] = {
		{Z_VERSION_ERROR, "zerr: zlib version mismatch!\n"},
		{Z_MEM_ERROR, "zerr: out of memory\n"},
		{Z_DATA_ERROR, "zerr: invalid or incomplete deflate data\n"},
		{Z_STREAM_ERROR, "zerr: invalid compression level\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.code);
		testing::internal::CaptureStderr();
		zerr(c.code);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
	}
	testing::internal::CaptureStderr();
	// Z_NEED_DICT has no wording of its own in the table above, so this checks the general report,
	// which includes the number. The rfind from position 0 tests for a prefix.
	zerr(Z_NEED_DICT);
	std::string other = testing::internal::GetCapturedStderr();
	EXPECT_EQ(other.rfind("zerr: ", 0), 0u) << other;
	EXPECT_NE(other.find("return value = 2\n"), std::string::npos) << other;
}

TEST(DecompressExactly, AcceptsOnlyTheExactSize)
{
	struct Case { u32 actual; u32 wanted; bool accepted; };
	const Case cases[] = {
		{4096, 4096, true}, {4095, 4096, false}, {4097, 4096, false}, {100000, 4096, false},
	};
	for (u8 version : {10, 11}) {
		for (const Case &c : cases) {
			SCOPED_TRACE(testing::Message() << (int)version << ": " << c.actual);
			std::vector<u8> bytes = terrainLikeBytes(c.actual);
			std::string data = compressed(bytes, version);
			std::istringstream is(data, std::ios::binary);
			// A guard byte behind the destination shows any write past it.
			std::vector<u8> dest(c.wanted + 1, 0xab);
			EXPECT_EQ(decompressExactly(is, dest.data(), c.wanted, version), c.accepted);
			EXPECT_EQ(dest[c.wanted], 0xab);
			// Even a refused size leaves the part that fits in the destination: with 100000 actual
			// and 4096 wanted, the first 4096 bytes must still match.
			u32 common = std::min(c.actual, c.wanted);
			EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + common, bytes.begin()));
		}
	}
}

namespace
{

// Seeded bytes of every kind a stream meets: runs of a few values, noise,
// or a mix, so that deflate takes its stored, fixed and dynamic paths.
std::vector<u8> seededBytes(u32 &state, u32 size)
{
	// The state is the caller's, so successive calls continue one sequence and a seed reproduces a
	// whole run.
	auto next = [&state]() {
		state = state * 1103515245 + 12345;
		return state >> 16;
	};
	const u32 kind = next() % 3;
	std::vector<u8> bytes(size);
	u8 value = 0;
	for (u32 i = 0; i < size; i++) {
		// Kind 1 draws a new value for every byte. The other kinds change it about once in 64
		// bytes, giving long runs, and kind 0 further limits the values to 0 to 3.
		if (kind == 1 || next() % 64 == 0)
			value = (u8)next();
		bytes[i] = kind == 0 ? (u8)(value % 4) : value;
	}
	return bytes;
}

// What a fresh zlib stream at the default level makes of the bytes.
std::string freshStreamBytes(const std::vector<u8> &bytes)
{
	// compress2 would write a header and checksum even for no bytes, whereas compress writes
	// nothing, so the empty case is set apart.
	if (bytes.empty())
		return "";
	std::vector<u8> out(compressBound((uLong)bytes.size()));
	uLongf length = (uLongf)out.size();
	EXPECT_EQ(compress2(out.data(), &length, bytes.data(), (uLong)bytes.size(),
			Z_DEFAULT_COMPRESSION), Z_OK);
	return std::string(out.begin(), out.begin() + length);
}

// A destination that takes `room` bytes and then fails.
class ShortBuffer : public std::streambuf
{
public:
	explicit ShortBuffer(std::streamsize room) : m_room(room) {}

protected:
	// Returning less than n makes the ostream set badbit. Only the count matters here; the bytes
	// are dropped, which is why overflow can pass an empty literal.
	std::streamsize xsputn(const char *, std::streamsize n) override
	{
		std::streamsize taken = std::min(n, m_room);
		m_room -= taken;
		return taken;
	}
	int_type overflow(int_type c) override { return xsputn("", 1) == 1 ? c : traits_type::eof(); }

private:
	std::streamsize m_room;
};

// Leaves this thread's deflate stream halfway through a long input: the
// destination fails at the first piece and the stream throws.
void abandonDeflateHalfway(u32 &state)
{
	ShortBuffer buffer(100);
	std::ostream os(&buffer);
	os.exceptions(std::ios::badbit);
	std::vector<u8> noise(70000);
	for (u8 &b : noise)
		b = (u8)((state = state * 1103515245 + 12345) >> 16);
	EXPECT_THROW(compressZlib(noise, os), std::ios_base::failure);
}

// Leaves this thread's inflate stream in each way a call can end early.
void abandonInflateEveryWay(const std::string &long_stream)
{
	// Four endings follow: failed on bad data, input cut short, output refused, and more data than
	// the destination holds. The third stream has no exception mask, so that call returns
	// normally.
	EXPECT_THROW(decompressed("not a zlib stream", 11), SerializationError);
	decompressed(long_stream.substr(0, long_stream.size() / 2), 11);
	ShortBuffer buffer(10);
	std::ostream refusing(&buffer);
	std::istringstream is(long_stream, std::ios::binary);
	decompressZlib(is, refusing);
	u8 small[16];
	std::istringstream again(long_stream, std::ios::binary);
	EXPECT_FALSE(decompressExactly(again, small, sizeof small, 11));
}

// Many seeded inputs through this thread's streams, each after a call that
// left them finished, halfway or failed: every output must be exactly what
// a fresh stream gives, and must inflate back to the input.
void checkKeptStreams(u32 seed, int rounds)
{
	// Every fourth round takes a fixed size, from empty up to 300000; the others lie between 1 and
	// 20000. Rounds 1, 4, 7 and so on first abandon a deflate, rounds 2, 5, 8 an inflate, and the
	// rest follow a call that finished.
	u32 state = seed;
	const std::string long_stream = compressed(terrainLikeBytes(40000), 11);
	for (int round = 0; round < rounds; round++) {
		const u32 sizes[] = {0, 1, 100, 12288, 40000, 300000};
		const u32 size = round % 4 == 0 ? sizes[round / 4 % 6] : 1 + state % 20000;
		const std::vector<u8> bytes = seededBytes(state, size);
		SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round << " size " << size);
		if (round % 3 == 1)
			abandonDeflateHalfway(state);
		if (round % 3 == 2)
			abandonInflateEveryWay(long_stream);
		const std::string data = compressed(bytes, 11);
		ASSERT_EQ(data, freshStreamBytes(bytes));
		// Bytes behind the stream show that inflate stops at its end.
		ASSERT_EQ(decompressed(bytes.empty() ? data : data + "tail", 11), bytes);
	}
}

} // namespace

// The malformed inputs make zlib's complaint appear on standard error.
TEST(ZlibKeptStreams, WriteWhatAFreshStreamWritesAfterEveryEnding)
{
	testing::internal::CaptureStderr();
	checkKeptStreams(1, 60);
	checkKeptStreams(77, 60);
	// Finding a report proves that the malformed inputs really reached zlib's error path.
	EXPECT_NE(testing::internal::GetCapturedStderr().find("zerr: "), std::string::npos);
}

TEST(ZlibKeptStreams, EachThreadHasItsOwn)
{
	// Threads that shared a stream would interleave each other's bytes.
	testing::internal::CaptureStderr();
	// Capturing redirects standard error for the whole process, so it starts before the first
	// thread and ends after the last join.
	std::vector<std::thread> threads;
	for (u32 seed = 100; seed < 104; seed++)
		threads.emplace_back([seed]() { checkKeptStreams(seed, 40); });
	for (std::thread &t : threads)
		t.join();
	testing::internal::GetCapturedStderr();
}

TEST(InflatesTo, TrueOnlyForExactlyTheBytes)
{
	const std::vector<u8> bytes = terrainLikeBytes(12288);
	const std::string data = compressed(bytes, 11) + "tail";
	// Flips one bit in a copy, so the length stays right and only the comparison of contents can
	// tell the difference.
	auto changedAt = [&](u32 i) {
		std::vector<u8> other = bytes;
		other[i] ^= 0x40;
		return other;
	};
	struct Case { const char *name; std::vector<u8> expected; bool holds; };
	const Case cases[] = {
		{"the same bytes", bytes, true},
		{"first byte differs", changedAt(0), false},
		{"a middle byte differs", changedAt(6000), false},
		{"last byte differs", changedAt(12287), false},
		{"one byte shorter", std::vector<u8>(bytes.begin(), bytes.end() - 1), false},
		{"one byte longer", [&] { std::vector<u8> v = bytes; v.push_back(0); return v; }(), false},
		{"nothing", {}, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::istringstream is(data, std::ios::binary);
		// Both directions of a length mismatch must give false: expected bytes that end before the
		// stream does, and a stream that ends before the expected bytes do.
		EXPECT_EQ(inflatesTo(is, c.expected.data(), (u32)c.expected.size()), c.holds);
		// Only a match promises where the stream stands, just behind the zlib data.
		if (c.holds) {
			std::string rest;
			is >> rest;
			EXPECT_EQ(rest, "tail");
		}
	}
	testing::internal::CaptureStderr();
	std::istringstream malformed("not a zlib stream", std::ios::binary);
	// Malformed data throws instead of returning false, so callers can tell damage from a mere
	// difference.
	EXPECT_THROW(inflatesTo(malformed, bytes.data(), (u32)bytes.size()), SerializationError);
	testing::internal::GetCapturedStderr();
}
