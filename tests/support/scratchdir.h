// A fresh, empty directory under the system's temporary directory for one
// test; it is removed with everything in it when the object goes.
#pragma once

#include <string>

class ScratchDir
{
public:
	ScratchDir();
	~ScratchDir();
	ScratchDir(const ScratchDir &) = delete;
	ScratchDir &operator=(const ScratchDir &) = delete;

	const std::string &path() const { return m_path; }

private:
	std::string m_path;
};
