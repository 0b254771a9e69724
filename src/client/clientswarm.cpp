#include "clientswarm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <thread>

#include "gameclient.h"

namespace
{
typedef std::chrono::steady_clock Clock;

// Shared between the bots and the thread that reports progress.
struct SwarmProgress {
	std::atomic<u32> joined{0};
	std::atomic<u32> blocks{0};
	std::atomic<u32> messages{0};
	std::atomic<u32> faults{0};
};

// A crowd's bots chat this seldom: a thousand bots chatting every few
// seconds would measure the chat broadcast, not a crowd.
const f32 CROWD_CHAT_INTERVAL = 60.0f;

// How one bot moves and acts. By default: a circle of its own around the
// start, at two nodes a second. In a crowd: from its grid point in a
// straight line of its own direction at the walking speed (standing there
// without one). Actions at its own intervals, around where it stands.
class BotPattern
{
public:
	BotPattern(unsigned index, const SwarmOptions &options)
		: m_crowd(options.spread > 0 || options.walk > 0),
		  m_start_offset(crowdStartOffset(index, options.bots, options.spread) * BS),
		  m_walk_speed((f32)options.walk * BS),
		  // The golden angle: neighbours walk in directions far apart.
		  m_heading(index * 2.39996323f), m_radius(BS * (2 + index % 4)),
		  m_phase(index * 0.7f),
		  m_offset(v3s16((s16)(index % 5) - 2, -1, (s16)(index / 5 % 5) - 2)),
		  m_action_time(1.0f + (index % 7) * 0.3f),
		  m_chat_time(m_crowd ? CROWD_CHAT_INTERVAL * ((index % 97) + 1) / 97.0f
				      : 2.0f + (index % 11) * 0.4f)
	{
	}

	// Where the bot is at time t (seconds since it joined), and its speed.
	void place(const GameClient &client, f32 t, v3f &position, v3f &speed, f32 &yaw) const
	{
		const v3f start = intToFloat(client.startPosition()) + m_start_offset;
		if (m_crowd) {
			const v3f direction(std::cos(m_heading), 0, std::sin(m_heading));
			speed = direction * m_walk_speed;
			position = start + speed * t;
			yaw = wrapDegrees(m_heading * 180 / M_PI);
			return;
		}
		const f32 angular = 2 * BS / m_radius;
		const f32 angle = m_phase + angular * t;
		position = start + v3f(m_radius * std::cos(angle), 0, m_radius * std::sin(angle));
		speed = v3f(-m_radius * angular * std::sin(angle), 0, m_radius * angular * std::cos(angle));
		yaw = wrapDegrees(angle * 180 / M_PI);
	}

	// Moves the bot on to time t (seconds since it joined).
	void act(GameClient &client, f32 t, u32 &chats, bool &dug)
	{
		v3f position, speed;
		f32 yaw;
		place(client, t, position, speed, yaw);
		if (t >= m_next_position) {
			client.sendPosition(position, speed, 0, yaw);
			m_next_position = t + 0.2f;
		}
		if (t >= m_action_time) {
			const v3s16 centre = m_crowd ? floatToInt(position) : client.startPosition();
			v3s16 target = centre + m_offset;
			if (!dug)
				client.dig(target, target + v3s16(0, 1, 0), 0);
			else
				client.place(target - v3s16(0, 1, 0), target, 0);
			dug = !dug;
			m_action_time = t + 3.0f;
		}
		if (t >= m_chat_time) {
			std::wostringstream text;
			text << L"hello number " << ++chats;
			client.sendChat(text.str());
			m_chat_time = t + (m_crowd ? CROWD_CHAT_INTERVAL : 5.0f);
		}
		if (t >= m_next_sample) {
			client.sampleRtt();
			m_next_sample = t + 1.0f;
		}
	}

private:
	bool m_crowd;
	v3f m_start_offset;
	f32 m_walk_speed;
	f32 m_heading;
	f32 m_radius;
	f32 m_phase;
	v3s16 m_offset;
	f32 m_action_time;
	f32 m_chat_time;
	f32 m_next_position = 0;
	f32 m_next_sample = 1.0f;
};

// Whether the client holds every block within distance of the block at
// position (world units).
bool holdsView(const GameClient &client, v3f position, s16 distance)
{
	const v3s16 centre = getNodeBlockPos(floatToInt(position));
	const std::map<v3s16, u32> &blocks = client.blocks();
	for (s16 z = -distance; z <= distance; z++)
		for (s16 y = -distance; y <= distance; y++)
			for (s16 x = -distance; x <= distance; x++)
				if (blocks.count(centre + v3s16(x, y, z)) == 0)
					return false;
	return true;
}

f64 secondsBetween(Clock::time_point from, Clock::time_point to)
{
	return std::chrono::duration<f64>(to - from).count();
}

void runBot(unsigned index, const Address &server, const SwarmOptions &options,
		Clock::time_point start, Clock::time_point end, SwarmProgress &progress,
		SwarmBotResult &result, std::vector<f32> &rtt_samples)
{
	result.name = options.name_prefix + std::to_string(index);
	const Clock::time_point connect_at = start +
			std::chrono::milliseconds((long long)(options.ramp * 1000 * index /
					std::max(1u, options.bots)));
	std::this_thread::sleep_until(std::min(connect_at, end));
	GameClient client(result.name, options.version);
	BotPattern pattern(index, options);
	u32 chats = 0;
	bool dug = false;
	Clock::time_point joined_at;
	Clock::time_point next_view_check;
	client.connect(server);
	u32 seen_blocks = 0, seen_messages = 0, seen_faults = 0;
	while (Clock::now() < end && !client.dropped()) {
		client.step(20);
		const Clock::time_point now = Clock::now();
		if (client.joined() && !result.joined) {
			result.joined = true;
			joined_at = now;
			next_view_check = now;
			result.join_seconds = secondsBetween(connect_at, now);
			progress.joined++;
		}
		if (result.joined) {
			f32 t = (f32)secondsBetween(joined_at, now);
			pattern.act(client, t, chats, dug);
			if (result.full_view_seconds < 0 && now >= next_view_check) {
				v3f position, speed;
				f32 yaw;
				pattern.place(client, t, position, speed, yaw);
				if (holdsView(client, position, options.view_distance))
					result.full_view_seconds = t;
				next_view_check = now + std::chrono::milliseconds(100);
			}
		}
		const GameClientStats &stats = client.stats();
		progress.blocks += stats.blocks_received - seen_blocks;
		progress.messages += stats.messages_received - seen_messages;
		progress.faults += client.faultCount() - seen_faults;
		seen_blocks = stats.blocks_received;
		seen_messages = stats.messages_received;
		seen_faults = client.faultCount();
	}
	result.dropped = client.dropped();
	client.disconnect();
	result.blocks = client.stats().blocks_received;
	result.messages = client.stats().messages_received;
	result.faults = client.faultCount();
	result.day_night_flag_faults = client.dayNightFlagFaultCount();
	result.first_fault = client.firstFault();
	rtt_samples = client.stats().rtt_samples;
}
} // namespace

v3f crowdStartOffset(unsigned index, unsigned count, f64 spread)
{
	unsigned side = 1;
	while (side * side < count)
		side++;
	const f64 centre = (side - 1) / 2.0;
	return v3f((f32)((index % side - centre) * spread), 0,
			(f32)((index / side - centre) * spread));
}

u32 SwarmReport::totalBlocks() const
{
	u32 total = 0;
	for (const SwarmBotResult &bot : bots)
		total += bot.blocks;
	return total;
}

u32 SwarmReport::totalMessages() const
{
	u32 total = 0;
	for (const SwarmBotResult &bot : bots)
		total += bot.messages;
	return total;
}

u32 SwarmReport::errors() const
{
	u32 total = 0;
	for (const SwarmBotResult &bot : bots)
		total += bot.faults + (bot.joined ? 0 : 1) + (bot.dropped ? 1 : 0);
	return total;
}

u32 SwarmReport::joined() const
{
	u32 total = 0;
	for (const SwarmBotResult &bot : bots)
		total += bot.joined ? 1 : 0;
	return total;
}

u32 SwarmReport::dropped() const
{
	u32 total = 0;
	for (const SwarmBotResult &bot : bots)
		total += bot.dropped ? 1 : 0;
	return total;
}

u32 SwarmReport::neverJoined() const
{
	return (u32)bots.size() - joined();
}

f64 SwarmReport::slowestFullViewSeconds() const
{
	f64 slowest = 0;
	for (const SwarmBotResult &bot : bots)
		slowest = std::max(slowest, bot.full_view_seconds);
	return slowest;
}

u32 SwarmReport::withoutFullView() const
{
	u32 total = 0;
	for (const SwarmBotResult &bot : bots)
		total += bot.joined && bot.full_view_seconds < 0 ? 1 : 0;
	return total;
}

f64 quantileMs(std::vector<f32> samples, f64 q)
{
	if (samples.empty())
		return 0;
	std::sort(samples.begin(), samples.end());
	size_t i = std::min(samples.size() - 1, (size_t)(q * (samples.size() - 1) + 0.5));
	return samples[i] * 1000.0;
}

f64 SwarmReport::rttMs(f64 q) const
{
	return quantileMs(rtt_samples, q);
}

std::string SwarmReport::figures() const
{
	std::ostringstream os;
	const f64 s = seconds > 0 ? seconds : 1;
	os << "blocks received per second: " << totalBlocks() / s << "\n"
	   << "messages per second: " << totalMessages() / s << "\n"
	   << "round-trip time median: " << rttMs(0.5) << " ms\n"
	   << "round-trip time p99: " << rttMs(0.99) << " ms\n"
	   << "round-trip time max: " << rttMs(1.0) << " ms\n"
	   << "joined: " << joined() << "\n"
	   << "dropped: " << dropped() << "\n"
	   << "never joined: " << neverJoined() << "\n"
	   << "slowest time to a full view: " << slowestFullViewSeconds() << " s\n"
	   << "joined without a full view: " << withoutFullView() << "\n"
	   << "errors: " << errors() << "\n";
	u32 stale = 0;
	for (const SwarmBotResult &bot : bots)
		stale += bot.day_night_flag_faults;
	if (stale != 0)
		os << "of them blocks with a stale day-night flag: " << stale << "\n";
	return os.str();
}

SwarmReport runSwarm(const Address &server, const SwarmOptions &options,
		const std::function<void(const std::string &)> &progress_line)
{
	SwarmReport report;
	report.bots.resize(options.bots);
	std::vector<std::vector<f32>> samples(options.bots);
	SwarmProgress progress;
	const Clock::time_point start = Clock::now();
	const Clock::time_point end =
			start + std::chrono::milliseconds((long long)(options.duration * 1000));

	std::vector<std::thread> threads;
	for (unsigned i = 0; i < options.bots; i++)
		threads.emplace_back(runBot, i, std::cref(server), std::cref(options), start, end,
				std::ref(progress), std::ref(report.bots[i]), std::ref(samples[i]));

	Clock::time_point next_line = start + std::chrono::seconds(3);
	while (Clock::now() < end) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		if (progress_line && Clock::now() >= next_line) {
			std::ostringstream line;
			line << "t=" << (int)std::chrono::duration<f64>(Clock::now() - start).count()
			     << "s joined=" << progress.joined << "/" << options.bots
			     << " blocks=" << progress.blocks << " messages=" << progress.messages
			     << " faults=" << progress.faults;
			progress_line(line.str());
			next_line += std::chrono::seconds(3);
		}
	}
	for (std::thread &thread : threads)
		thread.join();
	report.seconds = std::chrono::duration<f64>(Clock::now() - start).count();
	for (const std::vector<f32> &bot_samples : samples)
		report.rtt_samples.insert(report.rtt_samples.end(), bot_samples.begin(),
				bot_samples.end());
	return report;
}
