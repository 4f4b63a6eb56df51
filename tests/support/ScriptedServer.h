#ifndef OSTREL_SCRIPTEDSERVER_H
#define OSTREL_SCRIPTEDSERVER_H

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

// One command line as the server received it.
struct Command {
	int connection;	// 0 for the first connection accepted, 1 for the next...
	std::string tag;
	std::string text;	// after the tag and its space, without CR LF
};

// What the server sends in answer, and what it does then.
struct Reply {
	enum class Then { Continue, Close, Hold };
	std::string bytes;
	Then then = Then::Continue;
	size_t chunk = 0;	// when set, bytes go out in sends of this size
};

using Script = std::function<Reply(const Command&)>;

// An IMAP server on 127.0.0.1:143 that answers from a script, one thread
// per connection, and records every line it receives. A connection starts
// with the greeting; Hold keeps the connection open without reading until
// the server is destroyed.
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
	// Waits until some reply has been sent with Then::Hold.
	bool WaitUntilHolding(std::chrono::seconds limit = std::chrono::seconds(30));
	// Waits until no connection is open any more.
	bool WaitUntilAllClosed(std::chrono::seconds limit = std::chrono::seconds(30));

private:
	void Accept();
	void Serve(int connection, int fd);
	void Record(int connection, const std::string& line);

	Script fScript;
	std::string fGreeting;
	int fListener = -1;
	mutable std::mutex fLock;
	std::condition_variable fChanged;
	bool fStopping = false;
	bool fHolding = false;
	int fOpen = 0;
	std::vector<std::vector<std::string>> fTranscript;
	std::vector<int> fSockets;
	std::vector<std::thread> fThreads;
	std::thread fAcceptor;
};

// Answers each command whose full text is a key of answers with its value,
// "$T" standing for the command's tag; everything else as StandardReply.
Script Answering(std::map<std::string, std::string> answers);

// Pieces of replies. WithTag puts the command's tag wherever bytes say "$T".
std::string WithTag(std::string bytes, const Command& command);
std::string Tagged(const Command& command, const std::string& completion);
// A literal with its announcement: "{n}\r\n" and the bytes.
std::string Literal(const std::string& bytes);

// What a plain server answers: CAPABILITY with IMAP4rev1, LOGIN OK, LOGOUT
// with BYE (then the connection closes), NOOP, CLOSE, EXPUNGE and the
// management commands OK, SELECT of an empty mailbox, SEARCH with no hits,
// anything else BAD.
Reply StandardReply(const Command& command);

// A mailbox on a scripted server: its messages by UID, in sequence order.
struct ScriptedMessage {
	uint32_t uid;
	std::string bytes;
};

// Answers SELECT, UID SEARCH ALL and UID FETCH n RFC822 for messages; other
// commands get no answer here.
std::optional<Reply> MailboxReply(const std::vector<ScriptedMessage>& messages,
	const Command& command);

#endif
