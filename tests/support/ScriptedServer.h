#ifndef OSTREL_SCRIPTEDSERVER_H
#define OSTREL_SCRIPTEDSERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Listener.h"

// One command line as the server received it.
struct Command {
	int connection; // 0 for the first connection accepted, 1 for the next...
	std::string tag;
	std::string text; // after the tag and its space, without CR LF
};

// The command in a line received on connection: the tag is everything up
// to the first space.
Command ParseCommand(int connection, const std::string& line);

// What the server sends in answer, and what it does then.
struct Reply {
	enum class Then {
		Continue, // answer the next command
		Close, // close the connection
		HalfClose, // end the sending side; go on reading until the client closes
		Stall, // send nothing more, never close, go on reading
		Hold, // send nothing more, never close, read nothing more
	};

	Reply() = default;
	Reply(std::string bytes, Then then = Then::Continue, size_t chunk = 0) :
		bytes(std::move(bytes)),
		then(then),
		chunk(chunk)
	{}
	Reply(const char* bytes, Then then = Then::Continue, size_t chunk = 0) :
		Reply(std::string(bytes), then, chunk)
	{}

	std::string bytes;
	Then then = Then::Continue;
	size_t chunk = 0; // when set, bytes go out in sends of this size
};

using Script = std::function<Reply(const Command&)>;

// An IMAP server on 127.0.0.1:143 that answers from a script, one thread
// per connection, and records every line it receives. A connection starts
// with the greeting. After a Hold or a Stall the server keeps the connection
// open until it is destroyed; lines that come after a HalfClose or a Stall are
// recorded but never answered.
class ScriptedServer {
public:
	explicit ScriptedServer(Script script, std::string greeting = "* OK IMAP4rev1 ready\r\n");
	~ScriptedServer();

	ScriptedServer(const ScriptedServer&) = delete;
	ScriptedServer& operator=(const ScriptedServer&) = delete;

	// The lines received, without CR LF, per connection in accept order.
	std::vector<std::vector<std::string>> Transcript() const;
	std::vector<std::string> Lines(int connection) const;
	// Commands whose text (after the tag) is text, on all connections.
	int Count(const std::string& text) const;
	int Connections() const;
	// Connections whose greeting has been sent.
	int Greeted() const;
	// Waits until some reply has been sent with Then::Hold or Then::Stall.
	bool WaitUntilHolding(std::chrono::seconds limit = std::chrono::seconds(30));
	// Waits until no connection is open any more.
	bool WaitUntilAllClosed(std::chrono::seconds limit = std::chrono::seconds(30));

private:
	void Serve(int connection, int fd);
	// Records lines until the client closes or the server is destroyed.
	void RecordUntilClosed(int connection, int fd);
	void MarkHolding();

	Script fScript;
	std::string fGreeting;
	std::mutex fLock;
	std::condition_variable fHoldingChanged;
	bool fHolding = false;
	std::atomic<int> fGreeted = 0;
	Listener fListener; // last, as Listener asks
};

// What a plain server answers: CAPABILITY with IMAP4rev1, LOGIN OK, LOGOUT
// with BYE (then the connection closes), NOOP, CLOSE, EXPUNGE and the
// management commands OK, SELECT of an empty mailbox, SEARCH with no hits,
// anything else BAD.
Reply StandardReply(const Command& command);

// Replies by the full text of a command (after the tag); "$T" in their bytes
// stands for the command's tag.
using Answers = std::map<std::string, Reply>;

// Answers each command whose text is a key of answers with its reply,
// everything else as otherwise does.
Script Answering(Answers answers, Script otherwise = StandardReply);

// Pieces of replies. WithTag puts the command's tag wherever bytes say "$T".
std::string WithTag(std::string bytes, const Command& command);
std::string Tagged(const Command& command, const std::string& completion);
// A literal with its announcement: "{n}\r\n" and the bytes.
std::string Literal(const std::string& bytes);

// A mailbox on a scripted server: its messages by UID, in sequence order.
struct ScriptedMessage {
	uint32_t uid;
	std::string bytes;
};

// Answers SELECT, UID SEARCH ALL and UID FETCH n RFC822 for messages; other
// commands get no answer here.
std::optional<Reply> MailboxReply(
	const std::vector<ScriptedMessage>& messages, const Command& command);

// A server whose INBOX holds messages (as MailboxReply); everything else as
// StandardReply.
Script Inbox(std::vector<ScriptedMessage> messages);

#endif
