/*
 * Runs a private PostgreSQL server as a child process of the test. The constructor finds the
 * binaries, makes the scratch directory, and goes through initialize() and then start(); the first
 * step that fails leaves its reason in m_why and m_available false. m_pid is the state that
 * start() and stop() share: above zero there is a child to signal and reap, otherwise stop() does
 * nothing. newDatabase() needs a running server, which it reaches through the socket in the
 * scratch directory.
 */
#include "pgcluster.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "childprocess.h"

namespace
{

const char *const USER = "stonewick";

// The bin directory of the newest PostgreSQL that Debian installed; "" when
// there is none.
std::string findPostgresBin()
{
	glob_t found;
	std::string bin;
	if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0) {
		std::string best;
		int best_version = -1;
		for (size_t i = 0; i < found.gl_pathc; i++) {
			std::string path = found.gl_pathv[i];
			// Versions are compared as numbers because text order would put 9.6 after 16. atoi
			// stops at the first character that is no digit, so "16/bin/initdb" gives 16.
			int version = std::atoi(path.c_str() + std::string("/usr/lib/postgresql/").size());
			if (version > best_version) {
				best_version = version;
				best = path;
			}
		}
		bin = best.substr(0, best.size() - std::string("/initdb").size());
	}
	globfree(&found);
	return bin;
}

// Starts program with args, as "nobody" when we are root, its output
// appended to log. Returns its process id (-1 when fork fails).
pid_t spawn(const std::vector<std::string> &args, const std::string &log)
{
	struct passwd *nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	// The log is opened before privileges are dropped; the descriptor stays usable after setuid.
	int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
	int null_in = open("/dev/null", O_RDONLY);
	if (out < 0 || null_in < 0)
		_exit(126);
	dup2(null_in, 0);
	dup2(out, 1);
	dup2(out, 2);
	// The groups and the group id go first: after setuid the process may no longer change them.
	if (nobody != nullptr &&
			(setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
					setuid(nobody->pw_uid) != 0))
		_exit(126);
	// A test program that dies without stopping its cluster takes it along
	// (immediate shutdown); set after setuid, which would clear it.
	prctl(PR_SET_PDEATHSIG, SIGQUIT);
	std::vector<char *> argv;
	std::vector<std::string> copy = args;
	for (std::string &arg : copy)
		argv.push_back(&arg[0]);
	argv.push_back(nullptr);
	// execv does not search PATH, so args[0] must be a full path. It returns only on failure, and
	// _exit then ends the child without running the parent's exit handlers.
	execv(argv[0], argv.data());
	_exit(127);
}

// Waits at most timeout_ms for pid; true when it ended, with its status.
bool waitFor(pid_t pid, int timeout_ms, int &status)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (std::chrono::steady_clock::now() < deadline) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

} // namespace

PgCluster::PgCluster()
{
	m_bin = findPostgresBin();
	if (m_bin.empty()) {
		m_why = "no initdb under /usr/lib/postgresql (the package postgresql)";
		return;
	}
	m_dir = makeTempDir("stonewick-pg");
	if (m_dir.empty()) {
		m_why = "no scratch directory";
		return;
	}
	// The spawned programs run as nobody in this case and must be able to create files in the
	// directory.
	if (geteuid() == 0) {
		struct passwd *nobody = getpwnam("nobody");
		if (nobody == nullptr || chown(m_dir.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
			m_why = "cannot hand the scratch directory to the user nobody";
			return;
		}
	}
	m_available = initialize() && start();
}

PgCluster::~PgCluster()
{
	// The server must be gone before its data directory is removed under it.
	stop();
	if (!m_dir.empty())
		removeTree(m_dir);
}

bool PgCluster::initialize()
{
	pid_t pid = spawn({m_bin + "/initdb", "-D", m_dir + "/data", "-A", "trust", "-U", USER,
				  "--no-sync", "-E", "UTF8", "--locale=C"},
			m_dir + "/initdb.log");
	int status = 0;
	if (pid < 0 || !waitFor(pid, 60000, status) || !WIFEXITED(status) ||
			WEXITSTATUS(status) != 0) {
		// After a timeout initdb is still running and must be killed and reaped. If waitFor
		// already reaped it, kill normally finds no such process and the second wait is skipped.
		if (pid > 0 && kill(pid, SIGKILL) == 0)
			waitpid(pid, &status, 0);
		m_why = "initdb failed: " + readWholeFile(m_dir + "/initdb.log");
		return false;
	}
	return true;
}

bool PgCluster::start()
{
	if (m_pid > 0)
		return true;
	// No TCP at all; fsync off, since the cluster is thrown away.
	m_pid = spawn({m_bin + "/postgres", "-D", m_dir + "/data", "-k", m_dir, "-c",
				   "listen_addresses=", "-F"},
			m_dir + "/server.log");
	if (m_pid < 0) {
		m_why = "cannot fork";
		return false;
	}
	std::string probe = connectionFor("postgres");
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (std::chrono::steady_clock::now() < deadline) {
		// A live process is not enough: PQping reports OK once the server accepts connections.
		if (PQping(probe.c_str()) == PQPING_OK)
			return true;
		int status;
		// A server that exits early ends the wait at once. It has been reaped here, so m_pid is
		// cleared to keep stop() from signalling a stale process id.
		if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
			m_pid = -1;
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	m_why = "the server did not come up: " + readWholeFile(m_dir + "/server.log");
	stop();
	return false;
}

void PgCluster::stop()
{
	if (m_pid <= 0)
		return;
	int status = 0;
	kill(m_pid, SIGINT);
	if (!waitFor(m_pid, 10000, status)) {
		kill(m_pid, SIGKILL);
		waitpid(m_pid, &status, 0);
	}
	m_pid = -1;
}

std::string PgCluster::connectionFor(const std::string &name) const
{
	// libpq takes a host that starts with a slash as a socket directory, here the one given to the
	// server with -k. The port then only selects the socket's file name.
	return "host=" + m_dir + " port=5432 user=" + USER + " dbname=" + name +
	       " connect_timeout=10";
}

std::string PgCluster::newDatabase()
{
	// The counter moves on even when creation fails, so a name is not tried twice: world1, world2
	// and so on.
	std::string name = "world" + std::to_string(++m_databases);
	// A failed connection needs no branch of its own: the result status is then not
	// PGRES_COMMAND_OK, and the caller gets an empty string.
	PGconn *conn = PQconnectdb(connectionFor("postgres").c_str());
	PGresult *result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
	bool created = PQresultStatus(result) == PGRES_COMMAND_OK;
	PQclear(result);
	PQfinish(conn);
	return created ? connectionFor(name) : std::string();
}
