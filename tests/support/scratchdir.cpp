#include "scratchdir.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace
{

int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
	return ::remove(path);
}

} // namespace

ScratchDir::ScratchDir()
{
	const char *base = getenv("TMPDIR");
	std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
			"/stonewick-test-XXXXXX";
	if (mkdtemp(&pattern[0]) == nullptr)
		throw std::runtime_error("ScratchDir: cannot make a temporary directory");
	m_path = pattern;
}

ScratchDir::~ScratchDir()
{
	nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}
