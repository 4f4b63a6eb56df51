#ifndef OSTREL_IMAPCONNECTION_H
#define OSTREL_IMAPCONNECTION_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>

#include "BString.h"
#include "IMAPResponse.h"

class BNetEndpoint;
class IMAPClient;
class IMAPFolder;

// Command results: what SendCommand and every command built on it return.
enum {
	kCommandOK = 0,
	kCommandNO = 1,
	kCommandBAD = 2,
	kCommandNotCompleted = 3,	// another tag completed, or the connection ended
	kCommandOther = 4
};

// text as an IMAP quoted string: in double quotes, with backslash and double
// quote escaped.
BString IMAPQuoted(const char* text);

// text as an IMAP astring argument: bare when it is a non-empty atom,
// otherwise quoted as IMAPQuoted does.
BString IMAPAstring(const char* text);

// True when atom is one of the capabilities that a CAPABILITY data line
// (as received, line end included) lists: whole atoms, compared without
// regard to case.
bool HasCapability(const BString& line, const char* atom);

// Decides whether an operation takes a response for itself; the responses
// it does not take are dispatched.
using ResponseTaker = std::function<bool(const IMAPResponse&)>;

// One TCP connection to the server and the tagged command exchange on it.
// Blocking, but never for ever: a server silent for the client's time-out
// ends the connection. Not copyable; its owner (a client or a selected
// mailbox) holds it through a pointer.
//
// A connection ends for good (its endpoint closed, every later command
// kCommandNotCompleted) when the server is silent too long, sends a line
// of more than kLineLimit bytes outside literals, or sends more than memory
// can hold.
class IMAPConnection {
public:
	// The most bytes of a response line outside its literals.
	static constexpr int64_t kLineLimit = 64 << 20;

	explicit IMAPConnection(IMAPClient* client);
	// Sends LOGOUT first when the connection still counts as connected.
	~IMAPConnection();

	IMAPConnection(const IMAPConnection&) = delete;
	IMAPConnection& operator=(const IMAPConnection&) = delete;

	// Connects to the client's address, sends CAPABILITY and accepts the
	// server only when it announces IMAP4rev1. On the implicit TLS port
	// (993) the connection is TLS from the first byte. Elsewhere it changes
	// to TLS when the server offers STARTTLS and either announces
	// LOGINDISABLED or is not on loopback; a server off loopback that
	// offers no STARTTLS, or greets with PREAUTH before TLS, is refused
	// unless the client allows plaintext (a PREAUTH greeting with STARTTLS
	// offered is refused all the same). A TLS failure or refusal fails the
	// connect and nothing more is sent; a server text that cannot be read
	// fails it before any connection is made. Prints its outcome.
	bool Connect();

	// Sends command (no tag, no line end) and appends every response up to
	// and including the completion to responses. A command holding CR or LF
	// is refused with kCommandBAD; without an endpoint nothing is sent and
	// the result is kCommandNotCompleted.
	int SendCommand(const char* command, IMAPResponseList& responses);
	// The same, then routes every response through DispatchResponse.
	int SendCommand(const char* command);

	// Sends command on connection and offers each response, as it arrives,
	// to take; what take does not take is dispatched. Without a connection
	// nothing is sent and the result is kCommandNotCompleted.
	static int Run(IMAPConnection* connection, const char* command,
		const ResponseTaker& take = nullptr);

	// Sends SELECT for folder and routes its responses to it.
	int Select(IMAPFolder& folder);

	bool IsConnected() const { return connected; }

	// LOGIN with the client's user and password, each an astring, or a
	// literal where a quoted string cannot carry it: a password with 8-bit
	// bytes, a CR or an LF, a user name with a CR or an LF. A literal waits
	// for the server's go-ahead unless the server announced LITERAL+ (or
	// LITERAL- and at most 4096 bytes). When the server announced
	// LOGINDISABLED nothing is sent and the result is kCommandNO.
	int Login();
	int Logout();
	int Noop();

	// Offers response to the selected mailbox, then to the BYE handling.
	bool DispatchResponse(const IMAPResponse& response);

	// The server ended the connection: nothing counts as connected or
	// selected any more.
	void HandleBye(const BString& text);
	void Bye(const char* text);

	// The tag number of the next command, shared by every connection.
	static int32_t tag_counter;

private:
	friend class IMAPClient;
	friend class IMAPFolder;

	// Receives one response at a time with the line it came from.
	using ResponseHandler = std::function<void(IMAPResponse& response, const BString& line)>;

	// Takes the bytes of the literals it claims as they arrive, in place of
	// the line, which then announces {0} where the literal stood.
	struct LiteralStream {
		// Asked for each literal of count >= 0 bytes; line is the response
		// so far, up to and including the announcement.
		std::function<bool(const BString& line, int64_t count)> claims;
		std::function<void(const char* bytes, size_t size)> write;
	};

	// One argument of a command line; a literal, or else an astring.
	struct Argument {
		const char* text;
		bool literal;
	};

	// A command sent ahead of the reading of its responses.
	struct Pending {
		BString tag;
		int result = -1;	// the result already, when nothing was sent
	};

	int Exchange(const char* command, const ResponseHandler& handle,
		const LiteralStream* stream = nullptr);
	// Pipelining: SendAhead queues a command, to go out with the others
	// before the next reading; ReadAhead reads the responses of the oldest
	// command sent ahead. Exchange reads all of them first.
	void SendAhead(const char* command);
	int ReadAhead(const ResponseHandler& handle, const LiteralStream* stream = nullptr);
	void ReadEverythingAhead();
	Pending Send(const char* command);
	void SendQueued();
	int ReadResponses(const BString& tag, const ResponseHandler& handle,
		const LiteralStream* stream);
	int SendWithLiterals(const char* command, std::span<const Argument> arguments);
	int AwaitGoAhead(const BString& tag, const ResponseHandler& handle);
	bool SecureBeforeLogin(bool offersTLS, bool preauthenticated);
	bool StartTLS();
	bool Handshake();
	bool AskCapabilities(bool* offersTLS, bool* preauthenticated);
	void GetLine(BString& line, const LiteralStream* stream = nullptr);
	bool ReceiveLineText(BString& line, int64_t& outsideLiterals);
	bool ReceiveLiteral(BString& line, int64_t count);
	bool StreamLiteral(const LiteralStream& stream, int64_t count);
	void EndConnection();
	bool HandleResponse(const IMAPResponse& response);

	IMAPClient* client;	// none once the client has let go of this connection
	std::unique_ptr<BNetEndpoint> endpoint;
	bool connected = false;
	IMAPFolder* selected = nullptr;
	bool loginDisabled = false;	// the server forbids LOGIN
	int64_t unwaitedLiteralLimit = -1;	// the largest literal sent without a go-ahead
	std::deque<Pending> ahead;	// sent, responses not read yet, oldest first
	BString queued;	// command lines not sent yet
	std::unique_ptr<char[]> streamBuffer;
};

#endif
