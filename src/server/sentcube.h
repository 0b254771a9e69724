// Which blocks of the cube of radius r around a centre a client holds, as
// bits: a copy of that part of its sent set. The block search asks about
// every position of every shell it walks, and a bit costs far less than a
// look into the set. The owner keeps it in step with the set.
#pragma once

#include <vector>

#include "utility.h"

class SentCube
{
public:
	// Whether this is the cube of center and radius.
	bool covers(v3s16 center, s16 radius) const
	{
		return m_radius == radius && m_center == center;
	}

	// Starts over around center, marking each position held(p) says the
	// client holds.
	template <class Held>
	void rebuild(v3s16 center, s16 radius, Held held)
	{
		m_center = center;
		m_radius = radius;
		m_side = 2 * (s32)radius + 1;
		m_words.assign(((size_t)m_side * m_side * m_side + 63) / 64, 0);
		for (s32 z = -radius; z <= radius; z++)
			for (s32 y = -radius; y <= radius; y++)
				for (s32 x = -radius; x <= radius; x++) {
					const v3s16 p = center + v3s16(x, y, z);
					if (held(p))
						set(p, true);
				}
	}

	bool contains(v3s16 p) const
	{
		return m_radius >= 0 && std::abs(p.X - m_center.X) <= m_radius &&
		       std::abs(p.Y - m_center.Y) <= m_radius &&
		       std::abs(p.Z - m_center.Z) <= m_radius;
	}

	// Marks p; a position outside the cube is left alone.
	void set(v3s16 p, bool held)
	{
		if (!contains(p))
			return;
		const size_t i = index(p);
		if (held)
			m_words[i / 64] |= (u64)1 << (i % 64);
		else
			m_words[i / 64] &= ~((u64)1 << (i % 64));
	}

	// p must lie in the cube.
	bool test(v3s16 p) const
	{
		const size_t i = index(p);
		return (m_words[i / 64] >> (i % 64)) & 1;
	}

private:
	size_t index(v3s16 p) const
	{
		return (size_t)((p.X - m_center.X + m_radius) +
				m_side * ((p.Y - m_center.Y + m_radius) +
						m_side * (p.Z - m_center.Z + m_radius)));
	}

	v3s16 m_center;
	s16 m_radius = -1;
	s32 m_side = 0;
	std::vector<u64> m_words;
};
