// A 64-bit FNV-1a digest of what a seeded run produced, for recordings
// that hold a behaviour to the bit across changes of its code.
#pragma once

#include <string>
#include <vector>

#include "utility.h"

struct Digest {
	u64 value = 14695981039346656037ull;
	void add(const void *data, size_t length)
	{
		const u8 *bytes = (const u8 *)data;
		for (size_t i = 0; i < length; i++)
			value = (value ^ bytes[i]) * 1099511628211ull;
	}
	void add(const std::string &s)
	{
		u64 length = s.size();
		add(&length, sizeof(length));
		add(s.data(), s.size());
	}
	void add(v3s16 p) { add(&p, sizeof(p)); }
	void add(const std::vector<v3s16> &positions)
	{
		u64 count = positions.size();
		add(&count, sizeof(count));
		for (v3s16 p : positions)
			add(p);
	}
};
