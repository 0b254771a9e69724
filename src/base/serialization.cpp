#include "serialization.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "exceptions.h"

namespace
{

// The pieces of input and output handed to zlib.
constexpr u32 ZLIB_PIECE_SIZE = 16384;

// One pair of the run-length code stands for 1 to 256 equal bytes.
constexpr u32 RUN_MAX = 256;

void compressRunLength(const std::vector<u8> &data, std::ostream &os)
{
	u32 size = (u32)data.size();
	if (size == 0)
		return;
	std::vector<u8> out(4);
	out.reserve(4 + 2 * (size / RUN_MAX + 1));
	writeU32(&out[0], size);
	u8 current = data[0];
	u8 count = 0;
	for (u32 i = 1; i < size; i++) {
		if (data[i] != current || count == RUN_MAX - 1) {
			out.push_back(count);
			out.push_back(current);
			current = data[i];
			count = 0;
		} else {
			count++;
		}
	}
	out.push_back(count);
	out.push_back(current);
	os.write((const char *)out.data(), out.size());
}

// How ThreadStream begins, resets and ends one kind of zlib stream.
struct DeflateKind {
	static int begin(z_streamp z) { return deflateInit(z, Z_DEFAULT_COMPRESSION); }
	static int reset(z_streamp z) { return deflateReset(z); }
	static int end(z_streamp z) { return deflateEnd(z); }
	static constexpr const char *begin_failure = "compressZlib: deflateInit failed";
};
struct InflateKind {
	static int begin(z_streamp z) { return inflateInit(z); }
	static int reset(z_streamp z) { return inflateReset(z); }
	static int end(z_streamp z) { return inflateEnd(z); }
	static constexpr const char *begin_failure = "compressZlib: inflateInit failed";
};

// One zlib stream of a kind for each thread, kept from call to call: zlib's
// state (a few hundred KB for deflate) cost more to allocate, clear and give
// back for every block than compressing the block itself. A reset stream
// behaves exactly as a fresh one, whatever the previous call left it in
// (finished, stopped halfway, or failed on bad data). Not reentrant: a
// caller holds it only while it feeds the one stream.
template <typename Kind> class ThreadStream
{
public:
	ThreadStream() = default;
	ThreadStream(const ThreadStream &) = delete;
	ThreadStream &operator=(const ThreadStream &) = delete;
	~ThreadStream()
	{
		if (m_begun)
			Kind::end(&m_z);
	}

	// The stream, ready for a new input, with no input or output given.
	// Throws SerializationError when zlib cannot begin one.
	z_stream &fresh()
	{
		if (m_begun && Kind::reset(&m_z) != Z_OK) {
			Kind::end(&m_z);
			m_begun = false;
		}
		if (!m_begun) {
			m_z = z_stream{};
			if (Kind::begin(&m_z) != Z_OK)
				throw SerializationError(Kind::begin_failure);
			m_begun = true;
		}
		m_z.next_in = Z_NULL;
		m_z.avail_in = 0;
		m_z.next_out = Z_NULL;
		m_z.avail_out = 0;
		return m_z;
	}

private:
	z_stream m_z = {};
	bool m_begun = false;
};

thread_local ThreadStream<DeflateKind> t_deflate;
thread_local ThreadStream<InflateKind> t_inflate;

// Puts back into is the bytes that inflate read past the end of its stream.
void ungetUnused(std::istream &is, u32 unused)
{
	for (u32 i = 0; i < unused; i++) {
		is.unget();
		if (is)
			continue;
		dstream << "unget #" << i << " failed" << std::endl;
		dstream << "fail=" << is.fail() << " bad=" << is.bad() << std::endl;
		throw SerializationError("compressZlib: unget failed");
	}
}

// Where decoded bytes go: a stream, through a piece of ZLIB_PIECE_SIZE.
class StreamSink
{
public:
	explicit StreamSink(std::ostream &os) : m_os(os) {}

	void write(const u8 *bytes, u32 count) { m_os.write((const char *)bytes, count); }
	// Room for the next output, to be followed by commit().
	u8 *space(u32 &room)
	{
		room = ZLIB_PIECE_SIZE;
		return m_piece;
	}
	void commit(u32 count) { write(m_piece, count); }
	// The destination takes no more bytes.
	bool refusing() const { return !m_os.good(); }

private:
	std::ostream &m_os;
	u8 m_piece[ZLIB_PIECE_SIZE];
};

// Where decoded bytes go: a fixed array, which never receives a byte past
// its end; output beyond it is only noted.
class ArraySink
{
public:
	ArraySink(u8 *dest, u32 size) : m_dest(dest), m_size(size) {}

	void write(const u8 *bytes, u32 count)
	{
		u32 fitting = count < m_size - m_written ? count : m_size - m_written;
		memcpy(m_dest + m_written, bytes, fitting);
		m_written += fitting;
		if (fitting < count)
			m_overflowed = true;
	}
	// Once the array is full, a scratch piece shows whether more comes.
	u8 *space(u32 &room)
	{
		if (m_written < m_size) {
			room = m_size - m_written;
			return m_dest + m_written;
		}
		room = sizeof m_scratch;
		return m_scratch;
	}
	void commit(u32 count)
	{
		if (m_written < m_size)
			m_written += count;
		else if (count > 0)
			m_overflowed = true;
	}
	bool refusing() const { return m_overflowed; }
	bool exactlyFull() const { return !m_overflowed && m_written == m_size; }

private:
	u8 *m_dest;
	u32 m_size;
	u32 m_written = 0;
	bool m_overflowed = false;
	u8 m_scratch[64];
};

// Where decoded bytes go: nowhere, compared as they come with the bytes
// they should be; a difference, or more bytes than expected, stops it.
class ComparingSink
{
public:
	ComparingSink(const u8 *expected, u32 size) : m_expected(expected), m_size(size) {}

	// A small piece finds an early difference without inflating much more.
	u8 *space(u32 &room)
	{
		room = sizeof m_piece;
		return m_piece;
	}
	void commit(u32 count)
	{
		if (m_differs)
			return;
		if (count > m_size - m_compared || memcmp(m_piece, m_expected + m_compared, count) != 0)
			m_differs = true;
		else
			m_compared += count;
	}
	bool refusing() const { return m_differs; }
	bool matched() const { return !m_differs && m_compared == m_size; }

private:
	const u8 *m_expected;
	u32 m_size;
	u32 m_compared = 0;
	bool m_differs = false;
	u8 m_piece[2048];
};

template <typename Sink> void decompressRunLength(std::istream &is, Sink &sink)
{
	u8 header[4];
	is.read((char *)header, 4);
	if (is.gcount() != 4)
		throw SerializationError("decompress: stream ended halfway");
	u64 size = readU32(header);
	u64 total = 0;
	u8 run[RUN_MAX];
	do {
		u8 pair[2];
		is.read((char *)pair, 2);
		if (is.gcount() != 2)
			throw SerializationError("decompress: stream ended halfway");
		u32 length = (u32)pair[0] + 1;
		memset(run, pair[1], length);
		sink.write(run, length);
		total += length;
	} while (total != size);
}

template <typename Sink> void decompressZlib(std::istream &is, Sink &sink)
{
	z_stream &z = t_inflate.fresh();
	char input[ZLIB_PIECE_SIZE];
	for (;;) {
		if (z.avail_in == 0) {
			z.next_in = (Bytef *)input;
			z.avail_in = (uInt)is.readsome(input, ZLIB_PIECE_SIZE);
			if (z.avail_in == 0)
				return;
		}
		u32 room;
		z.next_out = sink.space(room);
		z.avail_out = room;
		int status = inflate(&z, Z_NO_FLUSH);
		// There is always input and room for output here, so a status
		// other than progress or the end would repeat for ever.
		if (status != Z_OK && status != Z_STREAM_END) {
			zerr(status);
			throw SerializationError("compressZlib: inflate failed");
		}
		sink.commit(room - z.avail_out);
		if (status == Z_STREAM_END)
			break;
		if (sink.refusing())
			return;
	}
	ungetUnused(is, z.avail_in);
}

template <typename Sink> void decompressWith(std::istream &is, Sink &sink, u8 version)
{
	if (version >= 11)
		decompressZlib(is, sink);
	else
		decompressRunLength(is, sink);
}

} // namespace

void compress(const std::vector<u8> &data, std::ostream &os, u8 version)
{
	if (version >= 11)
		compressZlib(data, os);
	else
		compressRunLength(data, os);
}

void decompress(std::istream &is, std::ostream &os, u8 version)
{
	StreamSink sink(os);
	decompressWith(is, sink, version);
}

bool decompressExactly(std::istream &is, u8 *dest, u32 size, u8 version)
{
	ArraySink sink(dest, size);
	decompressWith(is, sink, version);
	return sink.exactlyFull();
}

bool inflatesTo(std::istream &is, const u8 *expected, u32 size)
{
	ComparingSink sink(expected, size);
	decompressZlib(is, sink);
	return sink.matched();
}

void compressZlib(const std::vector<u8> &data, std::ostream &os)
{
	if (data.empty())
		return;
	z_stream &z = t_deflate.fresh();
	z.next_in = (Bytef *)data.data();
	z.avail_in = (uInt)data.size();
	u8 output[ZLIB_PIECE_SIZE];
	for (;;) {
		z.next_out = output;
		z.avail_out = ZLIB_PIECE_SIZE;
		int status = deflate(&z, Z_FINISH);
		// With all input given and fresh room for output, anything but
		// progress or the end is a failure, and would never change.
		if (status != Z_OK && status != Z_STREAM_END) {
			zerr(status);
			throw SerializationError("compressZlib: deflate failed");
		}
		os.write((const char *)output, ZLIB_PIECE_SIZE - z.avail_out);
		if (status == Z_STREAM_END)
			return;
	}
}

void decompressZlib(std::istream &is, std::ostream &os)
{
	StreamSink sink(os);
	decompressZlib(is, sink);
}

void zerr(int code)
{
	fputs("zerr: ", stderr);
	switch (code) {
	case Z_ERRNO:
		if (ferror(stdin))
			fputs("error reading stdin\n", stderr);
		if (ferror(stdout))
			fputs("error writing stdout\n", stderr);
		break;
	case Z_STREAM_ERROR:
		fputs("invalid compression level\n", stderr);
		break;
	case Z_DATA_ERROR:
		fputs("invalid or incomplete deflate data\n", stderr);
		break;
	case Z_MEM_ERROR:
		fputs("out of memory\n", stderr);
		break;
	case Z_VERSION_ERROR:
		fputs("zlib version mismatch!\n", stderr);
		break;
	default:
		dstream << "return value = " << code << std::endl;
		break;
	}
}
