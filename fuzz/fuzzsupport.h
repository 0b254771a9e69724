// What the harnesses share: quiet output and the tables every part of the
// server expects to be filled once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Inventory;

// Sends every debug stream to nowhere and fills the setting defaults, the
// material table and the socket layer; only the first call does anything.
void prepareFuzzing();

// Whether inventory, written and read back, writes the same text again.
bool readsBack(const Inventory &inventory);

// The input as bytes in a string.
inline std::string inputBytes(const uint8_t *data, size_t size)
{
	return std::string(reinterpret_cast<const char *>(data), size);
}
