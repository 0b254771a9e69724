/*
 * Makes a directory or throws, so the destructor never hands removeTree an empty path.
 */
#include "scratchdir.h"

#include <stdexcept>

#include "childprocess.h"

ScratchDir::ScratchDir() : m_path(makeTempDir("stonewick-test"))
{
	if (m_path.empty())
		throw std::runtime_error("ScratchDir: cannot make a temporary directory");
}

ScratchDir::~ScratchDir()
{
	removeTree(m_path);
}

