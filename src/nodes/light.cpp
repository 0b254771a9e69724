#include "light.h"

// Each level is three quarters as bright as the next one up.
const u8 light_decode_table[LIGHT_MAX + 1] = {
	0, 6, 8, 11, 14, 19, 26, 34, 45, 61, 81, 108, 143, 191, 255,
};
