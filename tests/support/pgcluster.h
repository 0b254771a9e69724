// A throwaway PostgreSQL cluster for the tests of the database backend:
// initdb in a scratch directory, the server listening on a Unix socket in
// that directory only (no TCP port), stopped by its process id. Run as
// root, the cluster runs as the user "nobody", since the server refuses
// to run as root.
#pragma once

#include <sys/types.h>

#include <string>

class PgCluster
{
public:
	// Makes and starts a cluster. When that fails, available() is false and
	// whyUnavailable() says why (no PostgreSQL installed, initdb failed, ...).
	PgCluster();
	// Stops the server and removes the directory.
	~PgCluster();
	PgCluster(const PgCluster &) = delete;
	PgCluster &operator=(const PgCluster &) = delete;

	bool available() const { return m_available; }
	const std::string &whyUnavailable() const { return m_why; }

	// A new, empty database; returns its connection string.
	std::string newDatabase();
	// The connection string of database name.
	std::string connectionFor(const std::string &name) const;

	// Stops the server (fast shutdown, SIGKILL after 10 s) and starts it
	// again on the same data; start() returns false when it does not come
	// up within 30 s. The server ends with the thread that started it, so
	// start it from the test's main thread.
	void stop();
	bool start();
	bool running() const { return m_pid > 0; }

private:
	bool initialize();

	std::string m_dir;
	std::string m_bin;
	bool m_available = false;
	std::string m_why;
	pid_t m_pid = -1;
	int m_databases = 0;
};

// Skips the current test with a message when the cluster is not available.
#define SKIP_WITHOUT_POSTGRESQL(cluster)                                                   \
	do {                                                                                   \
		if (!(cluster).available())                                                        \
			GTEST_SKIP() << "PostgreSQL cluster cannot start: " << (cluster).whyUnavailable(); \
	} while (0)
