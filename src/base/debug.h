// Output streams, per-thread debug stacks and the assertion report.
//
// Every character written to dstream goes at once to standard error and to
// the debug file; dstream_no_stderr reaches the debug file only; dummyout
// discards everything. Subsystems write through the stream pointers below
// (dout_con, derr_server, ...), which are fixed at start.
//
// Instrumented functions begin with DSTACK(__PRETTY_FUNCTION__); when an
// ASSERT fails, the failed expression and every thread's stack are printed
// to the console and the debug file and the process aborts. Assertions are
// for the program's own mistakes: data from outside never trips one.
#pragma once

#include <irrlicht/irrTypes.h>

#include <cstdio>
#include <ostream>
#include <streambuf>

#define DEBUGSTREAM_COUNT 2

// Slot 0: standard error; slot 1: the debug file once opened. A null slot is
// skipped everywhere.
extern FILE *g_debugstreams[DEBUGSTREAM_COUNT];

// Opens filename for appending into slot 1 and writes the separator; with
// disable_stderr, slot 0 becomes null.
void debugstreams_init(bool disable_stderr, const char *filename);
void debugstreams_deinit();

// An unbuffered stream buffer that writes every character or run straight
// to the non-null slots of g_debugstreams, flushing each.
class Debugbuf : public std::streambuf
{
public:
	explicit Debugbuf(bool disable_stderr) : m_disable_stderr(disable_stderr) {}

protected:
	int overflow(int c) override;
	std::streamsize xsputn(const char *s, std::streamsize n) override;

private:
	bool m_disable_stderr;
};

// A stream without a buffer: everything written to it is dropped.
class Nullstream : public std::ostream
{
public:
	Nullstream() : std::ostream(nullptr) {}
};

extern std::ostream dstream;
extern std::ostream dstream_no_stderr;
extern Nullstream dummyout;

extern std::ostream *dout_con_ptr;
extern std::ostream *derr_con_ptr;
extern std::ostream *dout_server_ptr;
extern std::ostream *derr_server_ptr;
extern std::ostream *dout_client_ptr;
extern std::ostream *derr_client_ptr;

#define dout_con (*dout_con_ptr)
#define derr_con (*derr_con_ptr)
#define dout_server (*dout_server_ptr)
#define derr_server (*derr_server_ptr)
#define dout_client (*dout_client_ptr)
#define derr_client (*derr_client_ptr)

/*
	Assertions
*/

// Prints the report and every debug stack, closes the debug file, aborts.
[[noreturn]] void assert_fail(const char *assertion, const char *file, irr::u32 line,
		const char *function);

#define ASSERT(expr)                                                                   \
	((expr) ? (void)0 : assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

/*
	Debug stacks
*/

#define DEBUG_STACK_SIZE 50
#define DEBUG_STACK_TEXT_SIZE 300

struct DebugStack {
	explicit DebugStack(unsigned long id);
	// Prints the thread header and its entries; with everything, the stale
	// entries above the depth as leftover data too.
	void print(FILE *file, bool everything);

	unsigned long threadid;
	char stack[DEBUG_STACK_SIZE][DEBUG_STACK_TEXT_SIZE];
	irr::s32 stack_i;
	irr::s32 stack_max_i;
};

void debug_stacks_print();

// Pushes text on the calling thread's stack for the guard's lifetime. A full
// stack (50 entries) takes nothing, and the guard then pops nothing.
class DebugStacker
{
public:
	explicit DebugStacker(const char *text);
	~DebugStacker();
	DebugStacker(const DebugStacker &) = delete;
	DebugStacker &operator=(const DebugStacker &) = delete;

private:
	DebugStack *m_stack;
	bool m_overflowed;
};

#define DSTACK_CONCAT2(a, b) a##b
#define DSTACK_CONCAT(a, b) DSTACK_CONCAT2(a, b)
// Pushes text (cut to 299 characters) until the end of the scope:
// DSTACK(__PRETTY_FUNCTION__) at the top of an instrumented function.
#define DSTACK(text) DebugStacker DSTACK_CONCAT(dstacker_, __LINE__)(text)
