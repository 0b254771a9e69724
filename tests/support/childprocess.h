// Runs a program as a child process for end-to-end tests: in a working
// directory of its own, with its standard output and error captured to
// files there. The child is stopped by its process id, never by name.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess
{
public:
	// Starts program with args in work_dir (created if missing). Its
	// standard input is empty, or with input_pipe a pipe that writeInput
	// feeds until closeInput.
	ChildProcess(const std::string &program, const std::vector<std::string> &args,
			const std::string &work_dir, bool input_pipe = false);
	// Kills the child if it still runs.
	~ChildProcess();
	ChildProcess(const ChildProcess &) = delete;
	ChildProcess &operator=(const ChildProcess &) = delete;

	pid_t pid() const { return m_pid; }
	// Sends a signal to the child.
	void signal(int signal_number);	// Writes text to the child's input pipe; false when there is none or
	// the child has closed it.
	bool writeInput(const std::string &text);
	// Closes the input pipe: the child reads the end of its input.
	void closeInput();
	// Waits at most timeout_ms for the child to end. Returns true when it
	// ended; exitStatus() and termSignal() then tell how.
	bool wait(int timeout_ms);
	int exitStatus() const { return m_exit_status; }
	int termSignal() const { return m_term_signal; }

	std::string stdoutText() const;
	std::string stderrText() const;
	// Polls the captured standard error until it holds text, at most timeout_ms.
	bool waitForStderr(const std::string &text, int timeout_ms) const;

private:
	pid_t m_pid = -1;
	bool m_running = false;
	int m_exit_status = -1;
	int m_term_signal = 0;
	int m_input_fd = -1;
	std::string m_work_dir;
};

// A fresh, empty directory below the system's temporary directory; "" when
// none can be made.
std::string makeTempDir(const std::string &prefix);
// Removes path and everything below it.
void removeTree(const std::string &path);
// Reads a whole file; empty when it cannot be opened.
std::string readWholeFile(const std::string &path);
