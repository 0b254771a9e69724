// The names by which plugins and operators speak of node contents: the
// content constants of mapnode.h in lower case without "CONTENT_" ("stone",
// "grass_footsteps", "air"). CONTENT_IGNORE has no name: it is never stored
// in a world.
#pragma once

#include <irrlicht/irrTypes.h>

using irr::u8;

// The name of content, or null for a number that has none.
const char *contentName(u8 content);
// The content of name; false when no content has that name.
bool contentOfName(const char *name, u8 &content);
