// Format versions of every stored and sent byte layout, and the two
// compression schemes of the block format: a run-length code up to version
// 10 and zlib from version 11.
//
// The functions may be used from any thread on streams that the calling
// thread owns. Each thread keeps one deflate and one inflate stream from
// call to call (reset before every use, so the bytes are those of a fresh
// stream); nothing else lasts between calls.
#pragma once

#include <iostream>
#include <vector>

#include "utility.h"

// The newest format; everything written to disk uses it.
constexpr u8 SER_FMT_VER_HIGHEST = 11;
// The oldest format still read and written.
constexpr u8 SER_FMT_VER_LOWEST = 2;
// No version agreed with a peer: it cannot be served.
constexpr u8 SER_FMT_VER_INVALID = 255;

inline bool ser_ver_supported(u8 version)
{
	return version >= SER_FMT_VER_LOWEST && version <= SER_FMT_VER_HIGHEST;
}

// Writes data compressed for a format version: zlib from version 11, the
// run-length code below that. Empty data writes nothing.
// Throws SerializationError when zlib fails.
void compress(const std::vector<u8> &data, std::ostream &os, u8 version);

// Reads what compress wrote for the same version from is and writes the
// original bytes to os, leaving is just after the compressed data.
// Throws SerializationError on malformed or short run-length data and on
// malformed zlib data; a zlib stream cut short is not an error (the output
// is short, and the caller's length check refuses it).
void decompress(std::istream &is, std::ostream &os, u8 version);

// Decompresses one array that must come out as exactly `size` bytes into
// dest, which holds `size` bytes. Returns false when the data comes out
// shorter or longer; dest never receives more than `size` bytes, and a zlib
// stream stops being inflated as soon as it runs past them. Throws as
// decompress does.
bool decompressExactly(std::istream &is, u8 *dest, u32 size, u8 version);

// True when the zlib stream in is inflates to exactly the `size` bytes at
// expected. Stops inflating at the first byte that differs, leaving is
// wherever it got to (just after the stream when it is true). Throws
// SerializationError on malformed data.
bool inflatesTo(std::istream &is, const u8 *expected, u32 size);

// Writes data as one zlib stream at the default level. Empty data writes
// nothing. Throws SerializationError when zlib fails.
void compressZlib(const std::vector<u8> &data, std::ostream &os);

// Reads one zlib stream from is and writes the inflated bytes to os, leaving
// is just after the end of the zlib stream so that further records can be
// read from it. Input is taken only as far as is can give it without
// waiting. Stops early, leaving is wherever it got to, when os stops
// accepting bytes. Throws SerializationError on malformed data.
void decompressZlib(std::istream &is, std::ostream &os);

// Reports a zlib return code on standard error (or the debug stream for
// codes without a text of their own).
void zerr(int code);
