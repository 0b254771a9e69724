// A say in digging and placing, asked by the rules of play before a dig or
// a node placement changes anything (the plugins' on_dig and on_place).
// Called on the server thread with the environment and connection locks
// held, like the rules themselves.
#pragma once

#include "player.h"
#include "utility.h"

class PlayGuard
{
public:
	virtual ~PlayGuard() = default;
	// False refuses the dig of content at p by player.
	virtual bool mayDig(const Player &player, v3s16 p, u8 content) = 0;
	// False refuses placing a node of content at p by player.
	virtual bool mayPlace(const Player &player, v3s16 p, u8 content) = 0;
};
