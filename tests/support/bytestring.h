// A string of bytes written as their values, for the expected encodings
// tests compare with: bytes({0x00, 0x2a, 0xff}).
#pragma once

#include <initializer_list>
#include <string>

inline std::string bytes(std::initializer_list<int> list)
{
	std::string s;
	for (int b : list)
		s.push_back((char)b);
	return s;
}
