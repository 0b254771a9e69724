#include "debug.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "mutex.h"

FILE *g_debugstreams[DEBUGSTREAM_COUNT] = {stderr, nullptr};

void debugstreams_init(bool disable_stderr, const char *filename)
{
	if (disable_stderr)
		g_debugstreams[0] = nullptr;
	else
		g_debugstreams[0] = stderr;
	// When fopen fails the slot becomes null, and output goes on without the file.
	if (filename != nullptr)
		g_debugstreams[1] = fopen(filename, "a");
	if (g_debugstreams[1] != nullptr) {
		fprintf(g_debugstreams[1], "\n\n-------------\n");
		fprintf(g_debugstreams[1], "  Separator  \n");
		fprintf(g_debugstreams[1], "-------------\n\n");
		fflush(g_debugstreams[1]);
	}
}

void debugstreams_deinit()
{
	if (g_debugstreams[1] != nullptr)
		fclose(g_debugstreams[1]);
	g_debugstreams[1] = nullptr;
}

// Debugbuf sets up no put area, so single characters arrive here and are passed on as runs of one.
int Debugbuf::overflow(int c)
{
	if (c == traits_type::eof())
		return traits_type::not_eof(c);
	char ch = (char)c;
	xsputn(&ch, 1);
	return c;
}

std::streamsize Debugbuf::xsputn(const char *s, std::streamsize n)
{
	for (FILE *file : g_debugstreams) {
		if (file == nullptr || (m_disable_stderr && file == stderr))
			continue;
		fwrite(s, 1, (size_t)n, file);
		fflush(file);
	}
	return n;
}

// Defined before the streams because objects in one file are constructed in order of definition.
static Debugbuf debugbuf(false);
static Debugbuf debugbuf_no_stderr(true);
std::ostream dstream(&debugbuf);
std::ostream dstream_no_stderr(&debugbuf_no_stderr);
Nullstream dummyout;

std::ostream *dout_con_ptr = &dummyout;
std::ostream *derr_con_ptr = &dstream_no_stderr;
std::ostream *dout_server_ptr = &dstream;
std::ostream *derr_server_ptr = &dstream;
std::ostream *dout_client_ptr = &dstream;
std::ostream *derr_client_ptr = &dstream;

/*
	Debug stacks
*/

static Mutex g_debug_stacks_mutex;
static std::map<unsigned long, DebugStack *> g_debug_stacks GUARDED_BY(g_debug_stacks_mutex);

static unsigned long currentThreadId()
{
	return (unsigned long)pthread_self();
}

DebugStack::DebugStack(unsigned long id) : threadid(id), stack_i(0), stack_max_i(0)
{
	memset(stack, 0, sizeof(stack));
}

void DebugStack::print(FILE *file, bool everything)
{
	fprintf(file, "DEBUG STACK FOR THREAD %lx:\n", threadid);
	// With a depth of 2 after an earlier peak of 5, everything prints entries 0 and 1 as live and
	// 2 to 4 as leftover.
	irr::s32 end = everything ? stack_max_i : stack_i;
	for (irr::s32 i = 0; i < end; i++) {
		if (i < stack_i)
			fprintf(file, "#%d  %s\n", i, stack[i]);
		else
			fprintf(file, "(Leftover data: #%d  %s)\n", i, stack[i]);
	}
	// The depth stops at the limit, so a stack that is exactly full looks the same as one that
	// refused entries.
	if (stack_i == DEBUG_STACK_SIZE)
		fprintf(file, "Probably overflown.\n");
}

void debug_stacks_print()
{
	MutexAutoLock lock(g_debug_stacks_mutex);
	for (FILE *file : g_debugstreams) {
		if (file == nullptr)
			continue;
		fprintf(file, "Debug stacks:\n");
		fflush(file);
	}
	for (auto &entry : g_debug_stacks) {
		for (FILE *file : g_debugstreams) {
			if (file == nullptr)
				continue;
			entry.second->print(file, true);
			fflush(file);
		}
	}
}

DebugStacker::DebugStacker(const char *text)
{
	MutexAutoLock lock(g_debug_stacks_mutex);
	unsigned long id = currentThreadId();
	auto found = g_debug_stacks.find(id);
	if (found == g_debug_stacks.end())
		found = g_debug_stacks.emplace(id, new DebugStack(id)).first;
	m_stack = found->second;
	if (m_stack->stack_i >= DEBUG_STACK_SIZE) {
		m_overflowed = true;
		return;
	}
	m_overflowed = false;
	snprintf(m_stack->stack[m_stack->stack_i], DEBUG_STACK_TEXT_SIZE, "%s", text);
	m_stack->stack_i++;
	if (m_stack->stack_i > m_stack->stack_max_i)
		m_stack->stack_max_i = m_stack->stack_i;
}

DebugStacker::~DebugStacker()
{
	MutexAutoLock lock(g_debug_stacks_mutex);
	if (m_overflowed)
		return;
	m_stack->stack_i--;
	if (m_stack->stack_i == 0) {
		g_debug_stacks.erase(m_stack->threadid);
		delete m_stack;
	}
}

void assert_fail(const char *assertion, const char *file, irr::u32 line, const char *function)
{
	for (FILE *out : g_debugstreams) {
		if (out == nullptr)
			continue;
		fprintf(out, "\nIn thread %lx:\n%s:%u: %s: Assertion '%s' failed.\n",
				currentThreadId(), file, line, function, assertion);
		fflush(out);
	}
	// Takes the stacks mutex itself, so the caller must not hold it, and needs the debug file
	// still open.
	debug_stacks_print();
	debugstreams_deinit();
	abort();
}
