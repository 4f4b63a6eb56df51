#ifndef OSTREL_LISTENER_H
#define OSTREL_LISTENER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What every test server shares: a socket listening on 127.0.0.1:143, a
// thread per accepted connection, the lines each connection received, and
// a teardown that shuts every connection down, so that blocked reads end,
// before joining the threads. Connections count from 0 in accept order.
// An owner makes its Listener its last member: serving starts only once the
// other members exist and has ended before they go.
class Listener {
public:
	// Runs on the connection's thread; when it returns the connection is
	// shut down and no longer open.
	using Serve = std::function<void(int connection, int fd)>;

	// Throws when the port cannot be had; server names the owner in the message.
	Listener(const std::string& server, Serve serve);
	~Listener();

	Listener(const Listener&) = delete;
	Listener& operator=(const Listener&) = delete;

	void Record(int connection, const std::string& line);
	// The lines recorded, per connection in accept order.
	std::vector<std::vector<std::string>> Transcript() const;
	std::vector<std::string> Lines(int connection) const;
	int Connections() const;
	bool WaitUntilAllClosed(std::chrono::seconds limit);
	// Keeps a connection's thread here until the teardown has begun.
	void WaitUntilStopping();

private:
	void Accept();
	void Run(int connection, int fd);

	Serve fServe;
	int fListener = -1;
	mutable std::mutex fLock;
	std::condition_variable fChanged;
	bool fStopping = false;
	int fOpen = 0;
	std::vector<std::vector<std::string>> fTranscript;
	std::vector<int> fSockets;
	std::vector<std::thread> fThreads;
	std::thread fAcceptor;
};

#endif
