#include "utility.h"

#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>

u32 getTimeMs()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return (u32)tv.tv_sec * 1000u + (u32)(tv.tv_usec / 1000);
}

u64 monotonicNs()
{
	return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
			std::chrono::steady_clock::now().time_since_epoch())
			.count();
}

u64 monotonicMs()
{
	return monotonicNs() / 1000000u;
}

f64 monotonicSeconds()
{
	return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string getTimestamp()
{
	time_t t = time(nullptr);
	struct tm local;
	localtime_r(&t, &local);
	char text[16];
	strftime(text, sizeof(text), "%H:%M:%S", &local);
	return text;
}

TimeTaker::TimeTaker(const char *name, u32 *result)
	: m_name(name), m_time1(getTimeMs()), m_running(true), m_result(result)
{
}

u32 TimeTaker::stop(bool quiet)
{
	if (!m_running)
		return 0;
	u32 dtime = getTimeMs() - m_time1;
	if (m_result != nullptr)
		(*m_result) += dtime;
	else if (!quiet)
		std::cout << (m_name ? m_name : "") << " took " << dtime << "ms" << std::endl;
	m_running = false;
	return dtime;
}

static bool isTrimmedChar(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trim(const std::string &s)
{
	size_t front = 0;
	while (front < s.size() && isTrimmedChar(s[front]))
		front++;
	size_t back = s.size();
	while (back > front && isTrimmedChar(s[back - 1]))
		back--;
	return s.substr(front, back - front);
}

std::string lowercase(const std::string &s)
{
	std::string result = s;
	for (char &c : result) {
		if (c >= 'A' && c <= 'Z')
			c = (char)(c - 'A' + 'a');
	}
	return result;
}

bool is_yes(const std::string &s)
{
	std::string value = lowercase(trim(s));
	return value == "y" || value == "yes" || value == "true";
}

std::wstring narrow_to_wide(const std::string &s)
{
	std::vector<wchar_t> buffer(s.size() + 1);
	size_t count = mbstowcs(buffer.data(), s.c_str(), s.size());
	if (count == (size_t)-1)
		return L"";
	return std::wstring(buffer.data(), count);
}

std::string wide_to_narrow(const std::wstring &w)
{
	std::vector<char> buffer(w.size() * 4 + 1);
	size_t count = wcstombs(buffer.data(), w.c_str(), buffer.size() - 1);
	if (count == (size_t)-1)
		return "";
	return std::string(buffer.data(), count);
}

std::wstring chatTextOf(const std::string &bytes)
{
	std::wstring wide = narrow_to_wide(bytes);
	if (wide.empty() && !bytes.empty()) {
		for (unsigned char c : bytes)
			wide += (wchar_t)c;
	}
	return wide;
}

std::string bytesOfChatText(const std::wstring &text)
{
	std::string bytes = wide_to_narrow(text);
	if (bytes.empty() && !text.empty()) {
		for (wchar_t c : text)
			bytes += c >= 0 && c < 256 ? (char)c : '?';
	}
	return bytes;
}

const v3s16 g_26dirs[26] = {
	// faces
	v3s16(0, 0, 1), v3s16(0, 1, 0), v3s16(1, 0, 0),
	v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
	// edges
	v3s16(-1, 1, 0), v3s16(1, 1, 0), v3s16(0, 1, 1), v3s16(0, 1, -1),
	v3s16(-1, 0, 1), v3s16(1, 0, 1), v3s16(-1, 0, -1), v3s16(1, 0, -1),
	v3s16(-1, -1, 0), v3s16(1, -1, 0), v3s16(0, -1, 1), v3s16(0, -1, -1),
	// corners
	v3s16(-1, 1, 1), v3s16(1, 1, 1), v3s16(-1, 1, -1), v3s16(1, 1, -1),
	v3s16(-1, -1, 1), v3s16(1, -1, 1), v3s16(-1, -1, -1), v3s16(1, -1, -1),
};

// The neighbours of the origin in the order the block search walks them:
// top face first, bottom face last among the faces.
static const v3s16 g_face_positions_1[26] = {
	v3s16(0, 1, 0), v3s16(0, 0, 1), v3s16(-1, 0, 0),
	v3s16(1, 0, 0), v3s16(0, 0, -1), v3s16(0, -1, 0),
	v3s16(-1, 0, 1), v3s16(1, 0, 1), v3s16(-1, 0, -1), v3s16(1, 0, -1),
	v3s16(-1, -1, 0), v3s16(1, -1, 0), v3s16(0, -1, 1), v3s16(0, -1, -1),
	v3s16(-1, 1, 0), v3s16(1, 1, 0), v3s16(0, 1, 1), v3s16(0, 1, -1),
	v3s16(-1, 1, 1), v3s16(1, 1, 1), v3s16(-1, 1, -1), v3s16(1, 1, -1),
	v3s16(-1, -1, 1), v3s16(1, -1, 1), v3s16(-1, -1, -1), v3s16(1, -1, -1),
};

void getFacePositions(std::list<v3s16> &list, u16 d)
{
	if (d == 0) {
		list.push_back(v3s16(0, 0, 0));
		return;
	}
	if (d == 1) {
		list.insert(list.end(), std::begin(g_face_positions_1), std::end(g_face_positions_1));
		return;
	}
	const s16 e = (s16)d;
	// Side walls, layer by layer from the middle outwards.
	for (s16 y = 0; y < e; y++) {
		for (s16 z = -e; z <= e; z++) {
			list.push_back(v3s16(e, y, z));
			list.push_back(v3s16(-e, y, z));
			if (y != 0) {
				list.push_back(v3s16(e, -y, z));
				list.push_back(v3s16(-e, -y, z));
			}
		}
		for (s16 x = -e + 1; x <= e - 1; x++) {
			list.push_back(v3s16(x, y, e));
			list.push_back(v3s16(x, y, -e));
			if (y != 0) {
				list.push_back(v3s16(x, -y, e));
				list.push_back(v3s16(x, -y, -e));
			}
		}
	}
	// Bottom and top faces with their borders.
	for (s16 x = -e; x <= e; x++) {
		for (s16 z = -e; z <= e; z++) {
			list.push_back(v3s16(x, -e, z));
			list.push_back(v3s16(x, e, z));
		}
	}
}

u8 packDir(v3s16 v)
{
	u8 b = 0;
	if (v.X > 0)
		b |= 1 << 0;
	else if (v.X < 0)
		b |= 1 << 1;
	if (v.Y > 0)
		b |= 1 << 2;
	else if (v.Y < 0)
		b |= 1 << 3;
	if (v.Z > 0)
		b |= 1 << 4;
	else if (v.Z < 0)
		b |= 1 << 5;
	return b;
}

f32 wrapDegrees(f32 f)
{
	int i = (int)floor(f);
	int k = i / 360;
	return f - 360.0f * (f32)k;
}

std::string positionText(v3s16 pos)
{
	return "(" + std::to_string(pos.X) + "," + std::to_string(pos.Y) + "," +
			std::to_string(pos.Z) + ")";
}

std::string positionText(v2s16 pos)
{
	return "(" + std::to_string(pos.X) + "," + std::to_string(pos.Y) + ")";
}
