/*
 * Checks where each debug stream writes, how the per-thread stacks kept by DSTACK are printed, and
 * what a failed ASSERT reports before the process aborts. The streams are global, so a test that
 * opens them with debugstreams_init in its own process closes them again with debugstreams_deinit.
 * Stack output is read by capturing stderr around debug_stacks_print.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "debug.h"

namespace
{

std::string readFile(const char *path)
{
	// A file that can't be opened reads as "".
	std::ifstream is(path, std::ios::binary);
	std::ostringstream os;
	os << is.rdbuf();
	return os.str();
}

// Captures what debug_stacks_print writes to the console.
std::string printedStacks()
{
	testing::internal::CaptureStderr();
	debug_stacks_print();
	return testing::internal::GetCapturedStderr();
}

void recurse(int depth)
{
	DSTACK("level");
	if (depth > 1)
		recurse(depth - 1);
	else
		EXPECT_NE(printedStacks().find("#49  level\nProbably overflown.\n"), std::string::npos);
}

// A debug file of the running test's own: ctest runs the tests of this
// program side by side in separate processes.
std::string logPath()
{
	return std::string("test_debug_") +
	       testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
}

} // namespace

TEST(Streams, EachStreamReachesItsOutputs)
{
	const std::string log_path = logPath();
	const char *log_file = log_path.c_str();
	remove(log_file);
	{
		std::ofstream existing(log_file);
		// Text from before must survive, which shows that the file is appended to and not
		// truncated.
		existing << "earlier run\n";
	}
	debugstreams_init(false, log_file);
	testing::internal::CaptureStderr();
	dstream << "to both" << std::endl;
	dstream_no_stderr << "to file" << std::endl;
	dummyout << "to nowhere" << std::endl;
	dout_con << "connection chatter" << std::endl;
	derr_con << "connection warning" << std::endl;
	std::string console = testing::internal::GetCapturedStderr();
	debugstreams_deinit();

	// dstream alone reaches the console; derr_con goes to the file, and dout_con to neither.
	EXPECT_EQ(console, "to both\n");
	EXPECT_EQ(readFile(log_file),
			"earlier run\n"
			"\n\n-------------\n  Separator  \n-------------\n\n"
			"to both\nto file\nconnection warning\n");
	remove(log_file);
}

TEST(Streams, UnopenableDebugFileMeansConsoleOnly)
{
	debugstreams_init(false, "no/such/dir/debug.txt");
	// Index 1 is the debug file's place, and null there means there is no file to write to.
	EXPECT_EQ(g_debugstreams[1], nullptr);
	testing::internal::CaptureStderr();
	dstream << "still here" << std::endl;
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "still here\n");
	debugstreams_deinit();
}

TEST(DebugStacks, NestingAndLeftovers)
{
	DSTACK("outer");
	{
		DSTACK("middle");
		{
			DSTACK("inner");
			std::string out = printedStacks();
			EXPECT_NE(out.find("#0  outer\n#1  middle\n#2  inner\n"), std::string::npos) << out;
		}
		{
			// Takes the place "inner" had at #2, which is why the leftovers below show "other" and
			// not "inner".
			DSTACK("other");
			EXPECT_NE(printedStacks().find("#2  other\n"), std::string::npos);
		}
	}
	std::string out = printedStacks();
	// Searching backwards from position 0 can match only at the start, so this is a "begins with"
	// test.
	EXPECT_EQ(out.rfind("Debug stacks:\n", 0), 0u);
	EXPECT_NE(out.find("#0  outer\n(Leftover data: #1  middle)\n(Leftover data: #2  other)\n"),
			std::string::npos)
		<< out;
}

TEST(DebugStacks, OverflowKeepsFirstFiftyAndUnwinds)
{
	recurse(60);
	// The stack of this thread is gone once every level has returned.
	EXPECT_EQ(printedStacks(), "Debug stacks:\n");
}

TEST(DebugStacks, EachThreadHasItsOwnStack)
{
	DSTACK("main thread");
	std::string seen;
	std::thread other([&seen] {
		DSTACK("worker");
		seen = printedStacks();
	});
	// Joining first makes it sound to read seen here. The entry "main thread" stays in scope all
	// along, so the worker's printout has to show both stacks.
	other.join();
	EXPECT_NE(seen.find("#0  main thread\n"), std::string::npos);
	EXPECT_NE(seen.find("#0  worker\n"), std::string::npos);
	size_t first = seen.find("DEBUG STACK FOR THREAD ");
	EXPECT_NE(seen.find("DEBUG STACK FOR THREAD ", first + 1), std::string::npos);
}

TEST(AssertionDeathTest, ReportsAssertionAndStacksThenAborts)
{
	// In this style the child process runs the test program anew instead of continuing from a bare
	// fork, which suits code that uses threads.
	testing::FLAGS_gtest_death_test_style = "threadsafe";
	const std::string log_path = logPath();
	const char *log_file = log_path.c_str();
	// Runs in the child alone, so the streams of the parent are never opened. The file name comes
	// from the test's name and is the same in both processes.
	auto failing = [log_file] {
		debugstreams_init(false, log_file);
		DSTACK("void failing()");
		int broken = 1;
		ASSERT(broken == 2);
	};
	EXPECT_DEATH(failing(), "In thread [0-9a-f]+:\n.*test_debug.cpp:[0-9]+: .*: Assertion "
				"'broken == 2' failed.\nDebug stacks:\nDEBUG STACK FOR THREAD "
				"[0-9a-f]+:\n#0  void failing\\(\\)\n");
	// Written by the child, so the report must have reached the file before the abort.
	std::string log = readFile(log_file);
	EXPECT_NE(log.find("Assertion 'broken == 2' failed."), std::string::npos);
	EXPECT_NE(log.find("#0  void failing()"), std::string::npos);
	remove(log_file);
}
