// A map directory for benchmarks below the system's temporary directory,
// removed with everything in it when the object goes.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

class BenchDir
{
public:
	BenchDir()
	{
		const char *base = getenv("TMPDIR");
		std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
				"/stonewick-bench-XXXXXX";
		if (mkdtemp(&pattern[0]) != nullptr)
			m_path = pattern;
	}
	~BenchDir() { nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }
	BenchDir(const BenchDir &) = delete;
	BenchDir &operator=(const BenchDir &) = delete;

	std::string mapPath() const { return m_path + "/map"; }

private:
	static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
	{
		return ::remove(path);
	}

	std::string m_path;
};
