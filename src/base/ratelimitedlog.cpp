#include "ratelimitedlog.h"

#include <memory>

#include "utility.h"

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

namespace
{

// The log of each kind of line, by its name; made on first use.
struct LogsOfKinds {
	Mutex mutex;
	std::map<std::string, std::unique_ptr<RateLimitedLog>> logs GUARDED_BY(mutex);
};

RateLimitedLog &logOfKind(const char *kind, u32 per_sender)
{
	// Never destroyed: a thread that is still running while the program's
	// statics go (a server stopped by an exit handler) may write one more line.
	static LogsOfKinds *const kinds = new LogsOfKinds;
	MutexAutoLock lock(kinds->mutex);
	std::unique_ptr<RateLimitedLog> &log = kinds->logs[kind];
	if (log == nullptr)
		log = std::make_unique<RateLimitedLog>(per_sender);
	return *log;
}

LimitedLine admitted(RateLimitedLog &log, u64 sender, std::ostream &out)
{
	u64 left_out = 0;
	if (!log.admit(sender, left_out))
		return LimitedLine(nullptr, 0);
	return LimitedLine(&out, left_out);
}

} // namespace

LimitedLine limitedLine(const char *kind, u64 sender, std::ostream &out)
{
	return admitted(logOfKind(kind, RateLimitedLog::PER_SENDER_DEFAULT), sender, out);
}

LimitedLine limitedLine(const char *kind, std::ostream &out)
{
	return admitted(logOfKind(kind, RateLimitedLog::PER_KIND_DEFAULT), 0, out);
}
