#ifndef OSTREL_STREAMINGSERVER_H
#define OSTREL_STREAMINGSERVER_H

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedServer.h"
#include "SendAll.h"
#include "TestNamespace.h"

// An IMAP server on 127.0.0.1:143 for answers no script can hold: endless
// lines, floods of responses, literals whose bytes never stop. Each
// connection is greeted, then every command line goes to answer, which
// writes to the socket itself and returns false to end the connection.
class StreamingServer {
public:
	using Answer = std::function<bool(int fd, const Command& command)>;

	explicit StreamingServer(Answer answer, std::string greeting = "* OK IMAP4rev1 ready\r\n")
		:
		fAnswer(std::move(answer)),
		fGreeting(std::move(greeting)),
		fListener(ListenOnIMAPPort())
	{
		if (fListener < 0)
			throw std::runtime_error("streaming server cannot listen on 127.0.0.1:143");
		fAcceptor = std::thread([this] { Accept(); });
	}

	~StreamingServer()
	{
		{
			std::lock_guard lock(fLock);
			fStopping = true;
			for (int fd : fSockets)
				shutdown(fd, SHUT_RDWR);
		}
		shutdown(fListener, SHUT_RDWR);
		fAcceptor.join();
		for (std::thread& thread : fThreads)
			thread.join();
		for (int fd : fSockets)
			close(fd);
		close(fListener);
	}

	StreamingServer(const StreamingServer&) = delete;
	StreamingServer& operator=(const StreamingServer&) = delete;

	// Sends piece after piece until the client is gone.
	static bool SendForever(int fd, const std::string& piece)
	{
		while (SendAll(fd, piece)) {
		}
		return false;
	}

	// Answers command as StandardReply does.
	static bool SendStandard(int fd, const Command& command)
	{
		const Reply reply = StandardReply(command);
		return SendAll(fd, reply.bytes) && reply.then == Reply::Then::Continue;
	}

private:
	void Accept()
	{
		for (int connection = 0;; connection++) {
			const int fd = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
			std::lock_guard lock(fLock);
			if (fd < 0 || fStopping) {
				if (fd >= 0)
					close(fd);
				return;
			}
			fSockets.push_back(fd);
			fThreads.emplace_back([this, connection, fd] { Serve(connection, fd); });
		}
	}

	void Serve(int connection, int fd)
	{
		bool open = SendAll(fd, fGreeting);
		std::string line;
		while (open && ReceiveLine(fd, line)) {
			const size_t space = line.find(' ');
			const Command command{connection, line.substr(0, space),
				space == std::string::npos ? "" : line.substr(space + 1)};
			open = fAnswer(fd, command);
		}
		shutdown(fd, SHUT_RDWR);
	}

	// One line without its CR LF; false at the end of the connection.
	static bool ReceiveLine(int fd, std::string& line)
	{
		line.clear();
		char c = 0;
		for (;;) {
			const ssize_t count = recv(fd, &c, 1, 0);
			if (count < 0 && errno == EINTR)
				continue;
			if (count <= 0)
				return false;
			if (c == '\n')
				break;
			line += c;
		}
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		return true;
	}

	Answer fAnswer;
	std::string fGreeting;
	int fListener = -1;
	std::mutex fLock;
	bool fStopping = false;
	std::vector<int> fSockets;
	std::vector<std::thread> fThreads;
	std::thread fAcceptor;
};

#endif
