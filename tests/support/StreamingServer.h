#ifndef OSTREL_STREAMINGSERVER_H
#define OSTREL_STREAMINGSERVER_H

#include <functional>
#include <string>

#include "Listener.h"
#include "ScriptedServer.h"
#include "SendAll.h"

// An IMAP server on 127.0.0.1:143 for answers no script can hold: endless
// lines, floods of responses, literals whose bytes never stop. Each
// connection is greeted, then every command line goes to answer, which
// writes to the socket itself and returns false to end the connection.
class StreamingServer {
public:
	using Answer = std::function<bool(int fd, const Command& command)>;

	explicit StreamingServer(Answer answer, std::string greeting = "* OK IMAP4rev1 ready\r\n") :
		fAnswer(std::move(answer)),
		fGreeting(std::move(greeting)),
		fListener("streaming server", [this](int connection, int fd) { Serve(connection, fd); })
	{}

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
	void Serve(int connection, int fd)
	{
		bool open = SendAll(fd, fGreeting);
		std::string line;
		while (open && ReceiveLine(fd, line))
			open = fAnswer(fd, ParseCommand(connection, line));
	}

	Answer fAnswer;
	std::string fGreeting;
	Listener fListener; // last, as Listener asks
};

#endif
