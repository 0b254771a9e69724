/*
 * Forks and executes a program whose output goes straight into two files, so the parent needs no
 * reader thread and looks at output by rereading those files at any time. m_running is true from a
 * successful fork until the child has been reaped, and both signal() and the destructor's kill
 * depend on it, so neither hits a process id the system may have given away again. exitStatus()
 * and termSignal() mean something only after wait() has returned true.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
		const std::string &work_dir, bool input_pipe)
	: m_work_dir(work_dir)
{
	mkdir(work_dir.c_str(), 0755);
	// Both ends close on exec, so no other child holds the write end open
	// and the end of input reaches this child when closeInput() is called.
	int pipe_fds[2] = {-1, -1};
	if (input_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0)
		pipe_fds[0] = pipe_fds[1] = -1;
	std::vector<std::string> argv_text;
	argv_text.push_back(program);
	argv_text.insert(argv_text.end(), args.begin(), args.end());
	// The child opens these paths after its chdir, so a relative work_dir would be looked up from
	// inside itself; pass an absolute one.
	std::string out_path = work_dir + "/stdout.txt";
	std::string err_path = work_dir + "/stderr.txt";

	m_pid = fork();
	if (m_pid == 0) {
		// The child leaves with _exit, which skips the exit handlers and buffered output it
		// inherited from the test. A failed setup shows up as exit status 126, a failed exec as
		// 127.
		if (chdir(work_dir.c_str()) != 0)
			_exit(126);
		int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int in = input_pipe ? pipe_fds[0] : open("/dev/null", O_RDONLY);
		if (out < 0 || err < 0 || in < 0)
			_exit(126);
		// The copies dup2 makes do not close on exec, so the program keeps 0, 1 and 2 while the
		// pipe's original descriptors vanish.
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		std::vector<char *> argv;
		for (std::string &arg : argv_text)
			argv.push_back(&arg[0]);
		argv.push_back(nullptr);
		execv(program.c_str(), argv.data());
		_exit(127);
	}
	// After a failed fork m_running stays false, so wait() returns true at once with exit status
	// -1.
	m_running = m_pid > 0;
	// With the parent's read end closed, a write after the child has gone fails instead of filling
	// the pipe.
	if (pipe_fds[0] >= 0)
		close(pipe_fds[0]);
	m_input_fd = pipe_fds[1];
}

ChildProcess::~ChildProcess()
{
	closeInput();
	if (m_running) {
		kill(m_pid, SIGKILL);
		waitpid(m_pid, nullptr, 0);
	}
}

void ChildProcess::signal(int signal_number)
{
	if (m_running)
		kill(m_pid, signal_number);
}

bool ChildProcess::writeInput(const std::string &text)
{
	if (m_input_fd < 0)
		return false;
	// A child that has gone must fail the write, not end the test.
	::signal(SIGPIPE, SIG_IGN);
	// A pipe may take only part of the text, so the loop goes on from the bytes already written.
	size_t written = 0;
	while (written < text.size()) {
		ssize_t n = write(m_input_fd, text.data() + written, text.size() - written);
		if (n <= 0)
			return false;
		written += (size_t)n;
	}
	return true;
}

void ChildProcess::closeInput()
{
	if (m_input_fd >= 0)
		close(m_input_fd);
	m_input_fd = -1;
}

bool ChildProcess::wait(int timeout_ms)
{
	// The child is looked at before the clock, so even a timeout of 0 notices one that has already
	// ended.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (m_running) {
		int status = 0;
		pid_t done = waitpid(m_pid, &status, WNOHANG);
		if (done == m_pid) {
			m_running = false;
			// Just one of the two is set: a child killed by SIGKILL leaves exit status -1 and
			// signal 9.
			if (WIFEXITED(status))
				m_exit_status = WEXITSTATUS(status);
			if (WIFSIGNALED(status))
				m_term_signal = WTERMSIG(status);
			break;
		}
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}

std::string ChildProcess::stdoutText() const
{
	return readWholeFile(m_work_dir + "/stdout.txt");
}

std::string ChildProcess::stderrText() const
{
	return readWholeFile(m_work_dir + "/stderr.txt");
}

bool ChildProcess::waitForStderr(const std::string &text, int timeout_ms) const
{
	// Counts sleeps, not elapsed time: a timeout of 100 reads the file up to six times, at 0, 20
	// and so on to 100.
	for (int waited = 0; waited <= timeout_ms; waited += 20) {
		if (stderrText().find(text) != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

std::string makeTempDir(const std::string &prefix)
{
	const char *base = getenv("TMPDIR");
	std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
			      prefix + "-XXXXXX";
	// mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
	std::vector<char> text(pattern.begin(), pattern.end());
	text.push_back('\0');
	if (mkdtemp(text.data()) == nullptr)
		return "";
	return text.data();
}

static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
	return ::remove(path);
}

void removeTree(const std::string &path)
{
	// FTW_DEPTH hands over a directory after its contents, since remove fails on a full one.
	// FTW_PHYS removes a symbolic link itself and leaves its target alone.
	nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string readWholeFile(const std::string &path)
{
	std::ifstream is(path, std::ios::binary);
	std::ostringstream os;
	os << is.rdbuf();
	return os.str();
}
