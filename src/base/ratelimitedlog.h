// A limit on log lines that a sender outside the server can cause: a new
// peer, a refused datagram, a message too short to read, a resend. Without
// it a flood of datagrams turns into a flood of lines on the console and in
// the debug file.
//
// One RateLimitedLog stands for one kind of line. Time is cut into windows
// of `window_seconds`; within a window at most `per_sender` lines about one
// sender and at most `per_kind` lines in all are let through. Lines held
// back are counted, and the next line of the kind that is let through
// carries that count (leftOutNote), so nothing goes missing unannounced.
//
// Code writes such lines through limitedLine (below), which keeps one
// RateLimitedLog per kind of line, named by a short text.
//
// Threads: every call may come from any thread; a mutex guards the state.
#pragma once

#include <irrlicht/irrTypes.h>

#include <map>
#include <ostream>
#include <string>

#include "mutex.h"

using irr::f64;
using irr::u32;
using irr::u64;

class RateLimitedLog
{
public:
	// The limits every kind of line uses unless it has a reason not to: in
	// any 10 s, 3 lines about one sender and 10 in all. A flood thus adds at
	// most a line a second per kind to the console and the debug file.
	static constexpr u32 PER_SENDER_DEFAULT = 3;
	static constexpr u32 PER_KIND_DEFAULT = 10;
	static constexpr f64 WINDOW_SECONDS_DEFAULT = 10.0;

	explicit RateLimitedLog(u32 per_sender = PER_SENDER_DEFAULT,
			u32 per_kind = PER_KIND_DEFAULT, f64 window_seconds = WINDOW_SECONDS_DEFAULT);

	// True when a line about sender may be written at now_seconds (any
	// clock that only moves forward). Then left_out is the number of lines
	// of this kind held back since the last one let through.
	bool admit(u64 sender, f64 now_seconds, u64 &left_out) EXCLUDES(m_mutex);
	// The same on the monotonic clock.
	bool admit(u64 sender, u64 &left_out);

	// " (N similar lines left out)", or "" when left_out is 0: the tail of
	// a line that admit() let through.
	static std::string leftOutNote(u64 left_out);

private:
	const u32 m_per_sender;
	const u32 m_per_kind;
	const f64 m_window_seconds;

	Mutex m_mutex;
	// The window starts at m_window_start; the map has an entry only for
	// senders let through in it, so it never holds more than m_per_kind
	// entries.
	f64 m_window_start GUARDED_BY(m_mutex) = -1.0;
	u32 m_admitted_in_window GUARDED_BY(m_mutex) = 0;
	std::map<u64, u32> m_admitted_by_sender GUARDED_BY(m_mutex);
	u64 m_left_out GUARDED_BY(m_mutex) = 0;
};

// One line through the limit of its kind: what is streamed into it goes to
// the stream, and when the line object goes (at the end of the statement)
// the note of lines held back and the line end follow. A line the limit holds
// back writes nothing.
class LimitedLine
{
public:
	// out null: the line is held back.
	LimitedLine(std::ostream *out, u64 left_out) : m_out(out), m_left_out(left_out) {}
	LimitedLine(LimitedLine &&other) noexcept : m_out(other.m_out), m_left_out(other.m_left_out)
	{
		other.m_out = nullptr;
	}
	LimitedLine(const LimitedLine &) = delete;
	LimitedLine &operator=(const LimitedLine &) = delete;
	LimitedLine &operator=(LimitedLine &&) = delete;
	~LimitedLine()
	{
		if (m_out != nullptr)
			*m_out << RateLimitedLog::leftOutNote(m_left_out) << std::endl;
	}

	template <typename T> LimitedLine &operator<<(const T &value)
	{
		if (m_out != nullptr)
			*m_out << value;
		return *this;
	}

private:
	std::ostream *m_out;
	u64 m_left_out;
};

// A line of the kind named kind about sender, to out, within the default
// limits of that kind (each kind has its own RateLimitedLog, made on first
// use). For example:
//   limitedLine("peer added", peer->id, dout_server) << "peer->id=" << peer->id;
LimitedLine limitedLine(const char *kind, u64 sender, std::ostream &out);
// The same for a line that does not say who caused it: one limit of
// PER_KIND_DEFAULT lines holds for everyone.
LimitedLine limitedLine(const char *kind, std::ostream &out);
