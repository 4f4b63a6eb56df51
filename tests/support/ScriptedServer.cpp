/*
 * Plays an IMAP server whose answers come from a function. For a connection, Serve sends the
 * greeting, then reads a line, records it, parses it into a Command, asks the script for a Reply,
 * sends that and acts on its then value. Scripts are built in layers: Answering looks for an exact
 * text before falling back, and Inbox tries MailboxReply before StandardReply. The listener keeps
 * the recorded lines, while fLock guards only the holding flag that WaitUntilHolding waits for.
 */
#include "ScriptedServer.h"

#include "SendAll.h"

#include <sys/socket.h>

namespace {

// With a chunk size, the pieces go out with a pause between them, so the
// client reads them one by one.
bool SendInChunks(int fd, const std::string& bytes, size_t chunk)
{
	if (chunk == 0)
		return SendAll(fd, bytes);
	// The last piece may be shorter, as substr stops at the end: 10 bytes with a chunk of 4 go out
	// as 4, 4 and 2, with two pauses.
	for (size_t sent = 0; sent < bytes.size(); sent += chunk) {
		if (sent > 0)
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		if (!SendAll(fd, std::string_view(bytes).substr(sent, chunk)))
			return false;
	}
	return true;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
	// The size check comes first because the subtraction would wrap around for a text shorter than
	// the suffix.
	return text.size() >= suffix.size()
		&& text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
	return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// Later spaces stay in the text: "A1 UID SEARCH ALL" gives tag "A1" and text "UID SEARCH ALL". A
// line without a space becomes a tag with empty text, which StandardReply answers with BAD.
Command ParseCommand(int connection, const std::string& line)
{
	const size_t space = line.find(' ');
	if (space == std::string::npos)
		return {connection, line, ""};
	return {connection, line.substr(0, space), line.substr(space + 1)};
}

// Members are initialised in the order they are declared, so the script and greeting are in place
// before the listener can call Serve.
ScriptedServer::ScriptedServer(Script script, std::string greeting) :
	fScript(std::move(script)),
	fGreeting(std::move(greeting)),
	fListener("scripted server", [this](int connection, int fd) { Serve(connection, fd); })
{}

ScriptedServer::~ScriptedServer() = default;

void ScriptedServer::Serve(int connection, int fd)
{
	bool open = SendAll(fd, fGreeting);
	fGreeted++;
	std::string line;
	while (open && ReceiveLine(fd, line)) {
		fListener.Record(connection, line);
		// The line is recorded before the script runs, so the transcript already holds a command
		// when its reply goes out. No lock is held here, and connections have their own threads,
		// so a script with changing state must do its own locking.
		const Reply reply = fScript(ParseCommand(connection, line));
		open = SendInChunks(fd, reply.bytes, reply.chunk) && reply.then == Reply::Then::Continue;
		switch (reply.then) {
			case Reply::Then::Continue:
			case Reply::Then::Close:
				break;
			case Reply::Then::HalfClose:
				shutdown(fd, SHUT_WR);
				RecordUntilClosed(connection, fd);
				break;
			case Reply::Then::Stall:
				MarkHolding();
				RecordUntilClosed(connection, fd);
				break;
			case Reply::Then::Hold:
				// Marked only after the reply was sent. Unlike a Stall, nothing is read from here
				// on, so later lines from the client do not reach the transcript.
				MarkHolding();
				fListener.WaitUntilStopping();
				break;
		}
	}
}

void ScriptedServer::RecordUntilClosed(int connection, int fd)
{
	std::string line;
	while (ReceiveLine(fd, line))
		fListener.Record(connection, line);
}

void ScriptedServer::MarkHolding()
{
	std::lock_guard lock(fLock);
	// Never reset, so once one connection holds, later waits return at once.
	fHolding = true;
	fHoldingChanged.notify_all();
}

std::vector<std::vector<std::string>> ScriptedServer::Transcript() const
{
	return fListener.Transcript();
}

std::vector<std::string> ScriptedServer::Lines(int connection) const
{
	return fListener.Lines(connection);
}

int ScriptedServer::Count(const std::string& text) const
{
	int count = 0;
	for (const auto& lines : fListener.Transcript()) {
		for (const std::string& line : lines) {
			const size_t space = line.find(' ');
			// The whole text must match: "LOGIN" does not count "LOGIN alice secret".
			if (space != std::string::npos && line.substr(space + 1) == text)
				count++;
		}
	}
	return count;
}

int ScriptedServer::Connections() const
{
	return fListener.Connections();
}

int ScriptedServer::Greeted() const
{
	return fGreeted;
}

bool ScriptedServer::WaitUntilHolding(std::chrono::seconds limit)
{
	std::unique_lock lock(fLock);
	return fHoldingChanged.wait_for(lock, limit, [this] { return fHolding; });
}

bool ScriptedServer::WaitUntilAllClosed(std::chrono::seconds limit)
{
	return fListener.WaitUntilAllClosed(limit);
}

Script Inbox(std::vector<ScriptedMessage> messages)
{
	return [messages = std::move(messages)](const Command& command) {
		if (auto reply = MailboxReply(messages, command))
			return *reply;
		return StandardReply(command);
	};
}

Script Answering(Answers answers, Script otherwise)
{
	return
		[answers = std::move(answers), otherwise = std::move(otherwise)](const Command& command) {
			const auto found = answers.find(command.text);
			if (found == answers.end())
				return otherwise(command);
			// Copied, because the stored reply must keep its "$T" for the next command with the
			// same text and another tag.
			Reply reply = found->second;
			reply.bytes = WithTag(std::move(reply.bytes), command);
			return reply;
		};
}

std::string WithTag(std::string bytes, const Command& command)
{
	for (size_t at = bytes.find("$T"); at != std::string::npos; at = bytes.find("$T", at))
		bytes.replace(at, 2, command.tag);
	return bytes;
}

std::string Tagged(const Command& command, const std::string& completion)
{
	return command.tag + " " + completion + "\r\n";
}

std::string Literal(const std::string& bytes)
{
	std::string literal = "{";
	literal += std::to_string(bytes.size());
	literal += "}\r\n";
	literal += bytes;
	return literal;
}

Reply StandardReply(const Command& command)
{
	const std::string& text = command.text;
	if (text == "CAPABILITY")
		return {"* CAPABILITY IMAP4rev1 IDLE\r\n" + Tagged(command, "OK CAPABILITY completed")};
	if (StartsWith(text, "LOGIN "))
		return {Tagged(command, "OK LOGIN completed")};
	if (text == "LOGOUT")
		return {
			"* BYE Logging out\r\n" + Tagged(command, "OK LOGOUT completed"), Reply::Then::Close};
	if (StartsWith(text, "SELECT "))
		return {
			"* 0 EXISTS\r\n* 0 RECENT\r\n" + Tagged(command, "OK [READ-WRITE] SELECT completed")};
	if (StartsWith(text, "SEARCH ") || StartsWith(text, "UID SEARCH "))
		return {"* SEARCH\r\n" + Tagged(command, "OK SEARCH completed")};
	// These are prefixes: a name ending in a space needs an argument, so a bare "LIST" gets BAD.
	for (const char* plain : {"NOOP", "CLOSE", "UNSELECT", "EXPUNGE", "CREATE ", "DELETE ",
			 "RENAME ", "SUBSCRIBE ", "UNSUBSCRIBE ", "LIST ", "LSUB "}) {
		if (StartsWith(text, plain))
			return {Tagged(command, "OK completed")};
	}
	return {Tagged(command, "BAD unknown command")};
}

std::optional<Reply> MailboxReply(
	const std::vector<ScriptedMessage>& messages, const Command& command)
{
	const std::string& text = command.text;
	if (StartsWith(text, "SELECT ")) {
		return Reply{"* FLAGS (\\Answered \\Seen)\r\n* " + std::to_string(messages.size())
			+ " EXISTS\r\n* 0 RECENT\r\n" + Tagged(command, "OK [READ-WRITE] SELECT completed")};
	}
	if (text == "UID SEARCH ALL") {
		std::string hits = "* SEARCH";
		for (const ScriptedMessage& message : messages) {
			hits += ' ';
			hits += std::to_string(message.uid);
		}
		return Reply{hits + "\r\n" + Tagged(command, "OK SEARCH completed")};
	}
	if (StartsWith(text, "UID FETCH ")) {
		// Takes what lies between "UID FETCH " (10 characters) and the next space: in "UID FETCH
		// 42 RFC822" that space is at 12, giving "42". The comparison is by text, so a set such as
		// "1:3" matches no message.
		const std::string uid = text.substr(10, text.find(' ', 10) - 10);
		for (size_t i = 0; i < messages.size(); i++) {
			if (std::to_string(messages[i].uid) == uid) {
				std::string fetch = "* ";
				// The sequence number is the position counted from 1: with UIDs 5 and 9, fetching
				// 9 answers "* 2 FETCH (UID 9".
				fetch += std::to_string(i + 1);
				// A peek is answered as BODY[], the same bytes.
				const char* item = EndsWith(text, " BODY.PEEK[]") ? " BODY[] " : " RFC822 ";
				fetch += " FETCH (UID " + uid + item + Literal(messages[i].bytes) + ")\r\n";
				return Reply{fetch + Tagged(command, "OK FETCH completed")};
			}
		}
		// As in IMAP, a UID that does not exist is no error: the reply is OK without any FETCH
		// data.
		return Reply{Tagged(command, "OK FETCH completed")};
	}
	// No value, unlike an empty Reply, tells Inbox to fall back to StandardReply.
	return std::nullopt;
}
