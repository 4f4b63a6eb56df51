/*
 * Accepts connections on one thread and serves each on another, keeping the lines recorded for it.
 * fLock guards the transcript, the sockets, the open count and the stopping flag; fChanged wakes
 * waiters when a connection ends or the teardown begins.
 */
#include "Listener.h"

#include "TestNamespace.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

Listener::Listener(const std::string& server, Serve serve) :
	fServe(std::move(serve)),
	fListener(ListenOnIMAPPort())
{
	if (fListener < 0)
		throw std::runtime_error(server + " cannot listen on 127.0.0.1:143");
	fAcceptor = std::thread(&Listener::Accept, this);
}

Listener::~Listener()
{
	{
		std::lock_guard lock(fLock);
		fStopping = true;
		for (int fd : fSockets)
			shutdown(fd, SHUT_RDWR);
	}
	fChanged.notify_all();
	shutdown(fListener, SHUT_RDWR);
	// Joined first, as only the acceptor adds threads and sockets; after it both lists can be
	// walked without the lock.
	fAcceptor.join();
	for (std::thread& thread : fThreads)
		thread.join();
	// Closed only after the joins, so that no descriptor number is reused while a thread still
	// works with it.
	for (int fd : fSockets)
		close(fd);
	close(fListener);
}

void Listener::Accept()
{
	for (;;) {
		const int fd = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
		// Saved before the lock is taken, which might change errno.
		const int error = errno;
		std::lock_guard lock(fLock);
		if (fd < 0 || fStopping) {
			if (fd >= 0)
				close(fd);
			if (fStopping || (error != EINTR && error != ECONNABORTED))
				return;
			continue;
		}
		// Counted here, not on the new thread, so that a connection is open
		// and has its transcript from the moment it is accepted.
		const int connection = static_cast<int>(fTranscript.size());
		fTranscript.emplace_back();
		fSockets.push_back(fd);
		fOpen++;
		fThreads.emplace_back(&Listener::Run, this, connection, fd);
	}
}

void Listener::Run(int connection, int fd)
{
	fServe(connection, fd);
	std::lock_guard lock(fLock);
	// The descriptor stays valid until the destructor's shutdown has run.
	shutdown(fd, SHUT_RDWR);
	fOpen--;
	fChanged.notify_all();
}

void Listener::Record(int connection, const std::string& line)
{
	std::lock_guard lock(fLock);
	fTranscript[static_cast<size_t>(connection)].push_back(line);
}

std::vector<std::vector<std::string>> Listener::Transcript() const
{
	std::lock_guard lock(fLock);
	return fTranscript;
}

std::vector<std::string> Listener::Lines(int connection) const
{
	std::lock_guard lock(fLock);
	if (connection < 0 || static_cast<size_t>(connection) >= fTranscript.size())
		return {};
	return fTranscript[static_cast<size_t>(connection)];
}

int Listener::Connections() const
{
	std::lock_guard lock(fLock);
	return static_cast<int>(fTranscript.size());
}

bool Listener::WaitUntilAllClosed(std::chrono::seconds limit)
{
	// True at once when nothing has connected yet; false when a connection is still open at the
	// limit.
	std::unique_lock lock(fLock);
	return fChanged.wait_for(lock, limit, [this] { return fOpen == 0; });
}

void Listener::WaitUntilStopping()
{
	std::unique_lock lock(fLock);
	fChanged.wait(lock, [this] { return fStopping; });
}
