#ifndef OSTREL_IMAPCONNECTION_H
#define OSTREL_IMAPCONNECTION_H

#include <cstdint>
#include <memory>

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

// One TCP connection to the server and the tagged command exchange on it.
// Blocking throughout, with no time-outs. Not copyable; its owner (a client
// or a selected mailbox) holds it through a pointer.
class IMAPConnection {
public:
	explicit IMAPConnection(IMAPClient* client);
	// Sends LOGOUT first when the connection still counts as connected.
	~IMAPConnection();

	IMAPConnection(const IMAPConnection&) = delete;
	IMAPConnection& operator=(const IMAPConnection&) = delete;

	// Connects to the client's address, sends CAPABILITY and accepts the
	// server only when it announces IMAP4rev1. Changes to TLS when the
	// server offers STARTTLS and either announces LOGINDISABLED or is not on
	// loopback; a TLS failure fails the connect. Prints its outcome.
	bool Connect();

	// Sends command (no tag, no line end) and appends every response up to
	// and including the completion to responses. A command holding CR or LF
	// is refused with kCommandBAD; without an endpoint nothing is sent and
	// the result is kCommandNotCompleted.
	int SendCommand(const char* command, IMAPResponseList& responses);
	// The same, then routes every response through DispatchResponse.
	int SendCommand(const char* command);

	// Sends SELECT for folder and routes its responses to it.
	int Select(IMAPFolder& folder);

	bool IsConnected() const { return connected; }

	// LOGIN with the client's user and password. When the server announced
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
	friend class IMAPFolder;

	bool StartTLS();
	void GetLine(BString& line);
	bool ReceiveLiteral(BString& line, int64_t count);
	void HandleResponses(const IMAPResponseList& responses);
	bool HandleResponse(const IMAPResponse& response);

	IMAPClient* client;
	std::unique_ptr<BNetEndpoint> endpoint;
	bool connected = false;
	IMAPFolder* selected = nullptr;
	bool loginDisabled = false;	// the server forbids LOGIN
};

#endif
