#include "connectionresend.h"

#include "debug.h"

namespace con
{

bool OutgoingReliableBuffer::insert(u16 seqnum, std::vector<u8> datagram,
		const Address &address, f64 now)
{
	if (m_by_seqnum.count(seqnum) != 0)
		return false;
	const u64 insertion = m_next_insertion++;
	m_by_transmission.push_back(Entry{std::move(datagram), address, seqnum, insertion, now, now,
			m_next_transmission++, 0});
	m_by_seqnum.emplace(seqnum, std::prev(m_by_transmission.end()));
	m_first_sent.emplace_back(seqnum, insertion);
	return true;
}

bool OutgoingReliableBuffer::acknowledge(u16 seqnum, f64 now, f64 &rtt_sample)
{
	auto found = m_by_seqnum.find(seqnum);
	if (found == m_by_seqnum.end())
		return false;
	const Entry &e = *found->second;
	rtt_sample = e.resends == 0 ? now - e.first_sent : -1.0;
	if (e.transmission > m_largest_acked) {
		m_largest_acked = e.transmission;
		m_largest_acked_resent = e.resends != 0;
	}
	m_by_transmission.erase(found->second);
	m_by_seqnum.erase(found);
	return true;
}

bool OutgoingReliableBuffer::isLost(const Entry &e, f64 now, f64 loss_delay) const
{
	// With 7 as the largest acknowledged, transmission 4 is lost at once (7 - 4 = 3), while 5 must
	// first outwait loss_delay. The first test also keeps the unsigned subtraction from wrapping.
	return e.transmission < m_largest_acked &&
	       (m_largest_acked - e.transmission >= LOSS_PACKET_THRESHOLD ||
			       now - e.last_sent > loss_delay);
}

std::vector<OutgoingReliableBuffer::Resend> OutgoingReliableBuffer::takeDue(f64 now,
		f64 resend_timeout, f64 loss_delay)
{
	std::vector<Resend> due;
	const bool timer_may_fire = now - m_timer_fired_at >= resend_timeout;
	// Each packet moves behind the others once sent again, so it is met at
	// most once.
	for (u32 left = size(); left > 0 && due.size() < RESENDS_PER_CALL_MAX; left--) {
		Entry &e = m_by_transmission.front();
		const bool lost = isLost(e, now, loss_delay);
		if (!lost && !(timer_may_fire && now - e.last_sent >= resend_timeout))
			break;
		if (!lost)
			m_timer_fired_at = now;
		due.push_back(Resend{e.datagram, e.address, e.seqnum, !lost,
				lost && e.resends == 0 && !m_largest_acked_resent});
		e.last_sent = now;
		e.transmission = m_next_transmission++;
		e.resends++;
		m_by_transmission.splice(m_by_transmission.end(), m_by_transmission,
				m_by_transmission.begin());
	}
	return due;
}

f64 OutgoingReliableBuffer::oldestAge(f64 now)
{
	while (!m_first_sent.empty()) {
		auto found = m_by_seqnum.find(m_first_sent.front().first);
		// The insertion number must match too, as the seqnum may have been reused since.
		if (found != m_by_seqnum.end() &&
				found->second->insertion == m_first_sent.front().second)
			return now - found->second->first_sent;
		m_first_sent.pop_front();
	}
	return 0.0;
}

const std::vector<u8> &OutgoingReliableBuffer::datagram(u16 seqnum) const
{
	auto found = m_by_seqnum.find(seqnum);
	ASSERT(found != m_by_seqnum.end());
	return found->second->datagram;
}

} // namespace con
