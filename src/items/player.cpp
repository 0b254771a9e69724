#include "player.h"

#include <cstring>

Player::Player() : peer_id(0), m_pitch(0), m_speed(0, 0, 0), m_yaw(0), m_position(0, 0, 0)
{
	updateName("<not set>");
	inventory.addList("main", 32);
	inventory.addList("craft", 9);
	inventory.addList("craftresult", 1);
}

void Player::updateName(const char *name)
{
	strncpy(m_name, name, PLAYERNAME_SIZE - 1);
	m_name[PLAYERNAME_SIZE - 1] = '\0';
}

void Player::accelerate(v3f target_speed, f32 max_increase)
{
	auto approach = [max_increase](f32 &speed, f32 target) {
		if (target - max_increase > speed)
			speed += max_increase;
		else if (speed > target + max_increase)
			speed -= max_increase;
		else
			speed = target;
	};
	approach(m_speed.X, target_speed.X);
	approach(m_speed.Z, target_speed.Z);
}
