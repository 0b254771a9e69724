// A connected person as the world sees them: the connection's peer id, a
// name, the position, speed and view direction the client reports, and an
// inventory. Players are owned by the environment and touched only under
// the server's environment lock.
#pragma once

#include "inventory.h"
#include "utility.h"

class Map;

// Bytes of a name, the terminating zero included.
constexpr u32 PLAYERNAME_SIZE = 20;

class Player
{
public:
	// peer_id 0, name "<not set>", speed and position zero, view direction
	// zero until the client reports one, and the inventory lists "main"
	// (32 slots), "craft" (9) and "craftresult" (1) in that order.
	Player();
	virtual ~Player() = default;
	Player(const Player &) = delete;
	Player &operator=(const Player &) = delete;

	// Advances the player by dtime seconds in map.
	virtual void move(f32 dtime, Map &map) = 0;
	virtual void setPosition(v3f position) { m_position = position; }
	virtual void setYaw(f32 yaw) { m_yaw = yaw; }
	// Copies name, cut to PLAYERNAME_SIZE - 1 characters.
	virtual void updateName(const char *name);
	virtual bool isLocal() const = 0;
	// The light level (0 to 15) at the player's head, once per step slice.
	virtual void updateLight(u8 /*light_at_pos*/) {}

	// Moves the X and Z speed towards target by at most max_increase; Y is
	// left alone.
	void accelerate(v3f target_speed, f32 max_increase);

	v3f getPosition() const { return m_position; }
	f32 getYaw() const { return m_yaw; }
	f32 getPitch() const { return m_pitch; }
	const char *getName() const { return m_name; }

	Inventory inventory;
	// The connection peer the player belongs to; set by the server.
	u16 peer_id;
	// View pitch in degrees, as the client reports it.
	f32 m_pitch;
	// World units per second, as the client reports it.
	v3f m_speed;

protected:
	char m_name[PLAYERNAME_SIZE];
	f32 m_yaw;
	// World units, the player's feet.
	v3f m_position;
};

// A player on the server: the client reports its movement, so it does no
// physics of its own.
class ServerRemotePlayer : public Player
{
public:
	void move(f32 /*dtime*/, Map & /*map*/) override {}
	bool isLocal() const override { return false; }
};
