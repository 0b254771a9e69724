#include "ratelimitedlog.h"

#include <chrono>

RateLimitedLog::RateLimitedLog(u32 per_sender, u32 per_kind, f64 window_seconds)
	: m_per_sender(per_sender), m_per_kind(per_kind), m_window_seconds(window_seconds)
{
}

bool RateLimitedLog::admit(u64 sender, f64 now_seconds, u64 &left_out)
{
	MutexAutoLock lock(m_mutex);
	if (m_window_start < 0.0 || now_seconds - m_window_start >= m_window_seconds) {
		m_window_start = now_seconds;
		m_admitted_in_window = 0;
		m_admitted_by_sender.clear();
	}
	if (m_admitted_in_window >= m_per_kind) {
		m_left_out++;
		return false;
	}
	u32 &by_sender = m_admitted_by_sender[sender];
	if (by_sender >= m_per_sender) {
		m_left_out++;
		return false;
	}
	by_sender++;
	m_admitted_in_window++;
	left_out = m_left_out;
	m_left_out = 0;
	return true;
}

bool RateLimitedLog::admit(u64 sender, u64 &left_out)
{
	return admit(sender, monotonicSeconds(), left_out);
}

std::string RateLimitedLog::leftOutNote(u64 left_out)
{
	if (left_out == 0)
		return "";
	return " (" + std::to_string(left_out) + " similar lines left out)";
}

f64 RateLimitedLog::monotonicSeconds()
{
	using namespace std::chrono;
	return duration<f64>(steady_clock::now().time_since_epoch()).count();
}
