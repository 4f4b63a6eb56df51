#ifndef OSTREL_DEFLATINGSERVER_H
#define OSTREL_DEFLATINGSERVER_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "Listener.h"
#include "ScriptedServer.h"

// How a DeflatingServer compresses what it sends.
struct Deflation {
	// A sync flush, and a send of its own, after every so many bytes of a
	// reply; 0: one flush at the end of each reply.
	size_t flushEvery = 0;
	// Bytes that go into the compressed stream as they are wherever a reply
	// says "$RAW", after a flush; the server's deflater starts afresh
	// behind them, so that nothing after refers to what came before. For a
	// stream broken on purpose, or made elsewhere.
	std::string raw = {};
	// Deflated right behind the OK to COMPRESS, in the same send.
	std::string atOnce = {};
};

// An IMAP server on 127.0.0.1:143 that answers from a script as
// ScriptedServer does (Then: Continue, Close or Hold), and after answering
// "COMPRESS DEFLATE" with a tagged OK compresses both ways, raw DEFLATE
// (RFC 4978), from the byte after that OK's line end. The transcript marks
// the change with a line "[DEFLATE]", and client bytes that do not inflate
// with "[corrupt]", which ends the connection.
class DeflatingServer {
public:
	explicit DeflatingServer(Script script, Deflation deflation = {});
	~DeflatingServer();

	DeflatingServer(const DeflatingServer&) = delete;
	DeflatingServer& operator=(const DeflatingServer&) = delete;

	std::vector<std::vector<std::string>> Transcript() const;
	std::vector<std::string> Lines(int connection) const;
	bool WaitUntilAllClosed(std::chrono::seconds limit = std::chrono::seconds(30));

private:
	struct Channel;

	void Serve(int connection, int fd);

	Script fScript;
	Deflation fDeflation;
	Listener fListener; // last, as Listener asks
};

// Raw DEFLATE of piece repeated times, flushed to a byte boundary: for
// Deflation::raw. Only the result is held, never the bytes it inflates to.
std::string Deflated(const std::string& piece, size_t times = 1);

#endif
