#include "filesys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "childprocess.h"
#include "scratchdir.h"

namespace
{

void writeWholeFile(const std::string &path, const std::string &contents)
{
	std::ofstream file(path, std::ios::binary);
	file << contents;
}

// Sorted because a directory lists its entries in no fixed order; a trailing slash marks a
// directory, so sub becomes "sub/".
std::vector<std::string> sortedNames(const std::vector<fs::DirListNode> &listing)
{
	std::vector<std::string> names;
	for (const fs::DirListNode &node : listing)
		names.push_back(node.name + (node.dir ? "/" : ""));
	std::sort(names.begin(), names.end());
	return names;
}

} // namespace

TEST(Filesys, CreateDirMakesOneLevelOnly)
{
	ScratchDir dir;
	EXPECT_TRUE(fs::CreateDir(dir.path() + "/a"));
	EXPECT_TRUE(fs::CreateDir(dir.path() + "/a")) << "an existing directory counts";
	EXPECT_FALSE(fs::CreateDir(dir.path() + "/x/y")) << "parents are not made";
	EXPECT_FALSE(fs::PathExists(dir.path() + "/x"));

	writeWholeFile(dir.path() + "/plain", "data");
	EXPECT_FALSE(fs::CreateDir(dir.path() + "/plain")) << "a file is not a directory";
}

TEST(Filesys, PathExists)
{
	ScratchDir dir;
	EXPECT_TRUE(fs::PathExists(dir.path()));
	EXPECT_FALSE(fs::PathExists(dir.path() + "/missing"));
	writeWholeFile(dir.path() + "/file", "");
	EXPECT_TRUE(fs::PathExists(dir.path() + "/file"));
}

TEST(Filesys, ListingLeavesOutDotNamesAndMarksDirectories)
{
	ScratchDir dir;
	ASSERT_TRUE(fs::CreateDir(dir.path() + "/sub"));
	ASSERT_TRUE(fs::CreateDir(dir.path() + "/.hiddendir"));
	writeWholeFile(dir.path() + "/file", "x");
	writeWholeFile(dir.path() + "/.hidden", "x");

	EXPECT_EQ(sortedNames(fs::GetDirListing(dir.path())),
			(std::vector<std::string>{"file", "sub/"}));
	EXPECT_TRUE(fs::GetDirListing(dir.path() + "/missing").empty());
	EXPECT_TRUE(fs::GetDirListing(dir.path() + "/file").empty());
}

TEST(Filesys, AtomicFileReplacesOnCommit)
{
	ScratchDir dir;
	std::string path = dir.path() + "/data";
	writeWholeFile(path, "old contents");
	{
		// The inner scope destroys the writer before the directory is inspected.
		fs::AtomicFile file(path);
		ASSERT_TRUE(file.good());
		file.stream() << "new";
		EXPECT_EQ(readWholeFile(path), "old contents") << "nothing changes before commit";
		EXPECT_TRUE(file.commit());
		EXPECT_FALSE(file.commit()) << "a second commit has nothing to put in place";
	}
	EXPECT_EQ(readWholeFile(path), "new");
	// Listings leave out dot names, so a leftover temporary file would not raise this count; it
	// needs the check by path below.
	EXPECT_TRUE(fs::GetDirListing(dir.path()).size() == 1);
	EXPECT_FALSE(fs::PathExists(dir.path() + "/.data.tmp"));
}

TEST(Filesys, AtomicFileAbandonedBeforeCommitKeepsOldFile)
{
	ScratchDir dir;
	std::string path = dir.path() + "/data";
	writeWholeFile(path, "old contents");
	{
		fs::AtomicFile file(path);
		// Far more than a usual stream buffer holds, so bytes leave the buffer before the writer
		// is destroyed without a commit.
		file.stream() << std::string(100000, 'n');
	}
	EXPECT_EQ(readWholeFile(path), "old contents");
	EXPECT_FALSE(fs::PathExists(dir.path() + "/.data.tmp"));
}

TEST(Filesys, AtomicFileCreatesMissingFileAndFailsInMissingDirectory)
{
	ScratchDir dir;
	{
		fs::AtomicFile file(dir.path() + "/fresh");
		file.stream() << "abc";
		EXPECT_TRUE(file.commit());
	}
	EXPECT_EQ(readWholeFile(dir.path() + "/fresh"), "abc");

	// The parent directory does not exist and must not be made on the way.
	fs::AtomicFile nowhere(dir.path() + "/missing/file");
	EXPECT_FALSE(nowhere.good());
	EXPECT_FALSE(nowhere.commit());
	EXPECT_FALSE(fs::PathExists(dir.path() + "/missing"));
}

TEST(Filesys, AtomicFileRenameFailureKeepsTarget)
{
	ScratchDir dir;
	std::string path = dir.path() + "/target";
	ASSERT_TRUE(fs::CreateDir(path));
	writeWholeFile(path + "/inside", "kept");
	fs::AtomicFile file(path);
	file.stream() << "cannot replace a directory that has entries";
	EXPECT_FALSE(file.commit());
	EXPECT_EQ(readWholeFile(path + "/inside"), "kept");
	// The writer is still alive here, so the failed commit itself must have removed the temporary
	// file.
	EXPECT_FALSE(fs::PathExists(dir.path() + "/.target.tmp"));
}

// The two halves of a commit, for files synced together: a prepared file
// is written in full beside its path and put in place only when asked; one
// abandoned before that leaves the old file and no temporary file.
TEST(Filesys, AtomicFilePreparedStaysBesideItsPathUntilPutInPlace)
{
	ScratchDir dir;
	std::string path = dir.path() + "/data";
	writeWholeFile(path, "old contents");
	const std::string temporary = dir.path() + "/.data.tmp";
	{
		fs::AtomicFile abandoned(path, fs::AtomicFile::Sync::NONE);
		abandoned.stream() << "abandoned";
		ASSERT_TRUE(abandoned.prepare());
		EXPECT_EQ(readWholeFile(temporary), "abandoned");
	}
	EXPECT_EQ(readWholeFile(path), "old contents");
	EXPECT_FALSE(fs::PathExists(temporary));

	fs::AtomicFile file(path, fs::AtomicFile::Sync::NONE);
	EXPECT_FALSE(file.putInPlace()) << "nothing prepared yet";
	file.stream() << "new";
	ASSERT_TRUE(file.prepare());
	EXPECT_EQ(file.temporaryPath(), temporary);
	EXPECT_EQ(readWholeFile(path), "old contents");
	EXPECT_EQ(readWholeFile(temporary), "new");
	EXPECT_TRUE(file.syncPrepared());
	EXPECT_TRUE(file.putInPlace());
	EXPECT_EQ(readWholeFile(path), "new");
	EXPECT_FALSE(fs::PathExists(temporary));
	EXPECT_TRUE(fs::SyncFileSystem(dir.path()));
	EXPECT_FALSE(fs::SyncFileSystem(dir.path() + "/missing"));
}
