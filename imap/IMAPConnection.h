#ifndef OSTREL_IMAPCONNECTION_H
#define OSTREL_IMAPCONNECTION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>

#include <sys/types.h>

#include "BString.h"
#include "IMAPAuthentication.h"
#include "IMAPReader.h"
#include "IMAPResponse.h"
#include "IMAPSyntax.h"

class BNetEndpoint;
class IMAPClient;
class IMAPCompression;
class IMAPFolder;

// Command results: what SendCommand and every command built on it return.
enum {
	kCommandOK = 0,
	kCommandNO = 1,
	kCommandBAD = 2,
	kCommandNotCompleted = 3, // the connection ended first (Ending tells why)
	kCommandOther = 4
};

// Where a fetched message's bytes go as they arrive, in place of a BString.
struct MessageSink {
	// A literal that may be the message begins, of size bytes: drop
	// whatever was written before.
	std::function<void(int64_t size)> begin;
	std::function<void(const char* bytes, size_t size)> write;
};

// Decides whether an operation takes a response for itself; the responses
// it does not take are dispatched.
using ResponseTaker = std::function<bool(const IMAPResponse&)>;

// One TCP connection to the server and the tagged command exchange on it.
// Blocking, but never for ever: a server silent for the client's time-out
// (or not reading what is sent for as long) ends the connection. Not
// copyable; its owner (a client or a selected mailbox) holds it through a
// pointer.
//
// How a command goes out. Every command sent (Send) takes a tag and an
// entry at the back of one queue, inFlight, and a ticket that finds the
// entry there; its line waits in queued until the next reading, so that
// commands sent together go out in one send. An operation then reads
// (Wait, Collect: ReadResponse, one response at a time) until its own
// entry has completed, and takes its result by its ticket.
//
// How a response reaches its owner, whichever command it answers:
// 1. The line is read with its literals. A literal that may be a fetch's
//    message (ClaimLiteral) streams into that fetch's sink as it arrives;
//    other literals are joined to their line within kLineLimit, or dropped
//    unread where nothing would read them.
// 2. A "+" go-ahead goes to the command that awaits one; where none does,
//    the connection ends.
// 3. The capabilities it lists (CAPABILITY data, or a CAPABILITY code) are
//    noted for Offers, and an [ALERT] text is shown on the output, whatever
//    the response is routed to next.
// 4. A tagged completion completes the entry of its tag, in whatever order
//    the server completes them; its result is kept until the operation
//    collects it, and a COMPRESS=DEFLATE in an OK's CAPABILITY code is
//    noted. It goes to its command's completion handler, or, where the
//    command set none, to DispatchResponse. A completion that no entry
//    carries ends the connection.
// 5. FETCH data belongs to the fetch in flight for the message its UID item
//    names, or without one, the message its sequence number stands for by
//    the selected mailbox's map, which follows EXPUNGE and EXISTS. The
//    whole data completes a streamed delivery (TakeFetchData), or makes
//    it, for a message sent as a quoted string. Where only a UID item after
//    the literal names the fetch, the literal had to be joined to its line
//    when it came; the fetch takes it from there, so such a message is held
//    whole and may be at most kLineLimit bytes. Data for another message,
//    or data that nothing maps, is unsolicited and goes on as below.
// 6. Other untagged data first moves the selected mailbox's sequence map,
//    then goes to the oldest command in flight that takes it (a search its
//    SEARCH data, a listing its LIST data, the collecting SendCommand
//    everything). A server may run commands side by side, so this takes
//    two passes: of two searches in flight, each takes one SEARCH response
//    before either takes a second.
// 7. What none takes goes to DispatchResponse: the selected mailbox, then
//    the connection itself (CAPABILITY data sent unasked, BYE).
//
// Once logged in, a connection to a server off loopback that offers
// COMPRESS=DEFLATE is compressed both ways (IMAPCompression) from the byte
// after the tagged OK to COMPRESS on; the reader then sees the inflated
// bytes, and the line and literal limits count those. Nothing is sent while
// COMPRESS awaits its answer.
//
// A connection ends for good (its endpoint closed, every command in flight
// and every later one kCommandNotCompleted, Ending telling why) when the
// server closes it, is silent too long, breaks the protocol as above, sends
// a line of more than kLineLimit bytes (joined literals included), sends
// compressed data that does not inflate, or sends more than memory can hold.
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
	static int Run(
		IMAPConnection* connection, const char* command, const ResponseTaker& take = nullptr);

	// Sends SELECT for folder and routes its responses to it.
	int Select(IMAPFolder& folder);

	bool IsConnected() const { return connected; }
	// The client's output, or standard output once the client has let go.
	std::ostream& Output() const;
	// Whether the server lists capability (an atom, compared without regard
	// to case) among those it announced last: the answer to the CAPABILITY
	// of the last connect or change to TLS, unless a later CAPABILITY
	// response code or unasked CAPABILITY data (as servers send with LOGIN's
	// completion) replaced it.
	bool Offers(const char* capability) const;
	// Whether COMPRESS DEFLATE is in effect.
	bool IsCompressed() const { return compression != nullptr; }
	// Why the connection ended (the server closed it, went silent, sent BYE
	// or too much), in plain words; empty while it goes on.
	const char* Ending() const { return ending.String(); }

	// Logs in as the client's mechanism asks, and leaves the reason of a
	// refusal with the client (IMAPClient::Refusal).
	// By LOGIN: the client's user and password, each an astring, or a
	// literal where a quoted string cannot carry it: a password with 8-bit
	// bytes, a CR or an LF, a user name with a CR or an LF. A literal waits
	// for the server's go-ahead unless the server announced LITERAL+ (or
	// LITERAL- and at most 4096 bytes). When the server announced
	// LOGINDISABLED nothing is sent and the result is kCommandNO.
	// By OAuth: AUTHENTICATE with the password as the access token, the
	// mechanism chosen by the capabilities of the connection's latest
	// CAPABILITY exchange (its data and any [CAPABILITY] code read in it);
	// where they offer none asked for, nothing is sent and the result is
	// kCommandNO.
	// COMPRESS DEFLATE follows where the client allows it, the server is
	// not on loopback and offers it: right behind LOGIN when its CAPABILITY
	// data or an earlier login of the client showed it, else once the
	// LOGIN completion's CAPABILITY code lists it. Login does not wait for
	// COMPRESS's answer; the next command does.
	int Login();
	int Logout();
	int Noop();

	// Offers response to the selected mailbox, then to the connection itself
	// (CAPABILITY data sent unasked, BYE).
	bool DispatchResponse(const IMAPResponse& response);

	// The server ended the connection: nothing counts as connected or
	// selected any more.
	void HandleBye(const BString& text);
	void Bye(const char* text);

	// The tag number of the next command, shared by every connection on
	// every thread.
	static std::atomic<int32_t> tag_counter;

	// The command queue, which every operation goes through. A command sent
	// is known by its ticket until its result is collected; a command sent
	// detached is never collected and leaves once completed.
	using Ticket = uint64_t;
	// What Send gives for a command it refused.
	static constexpr Ticket kRefused = 0;

	// Offered an untagged response with the line it came from; true when it
	// takes it.
	using LineTaker = std::function<bool(const IMAPResponse& response, const BString& line)>;
	// Given a command's completion and its result.
	using Completion = std::function<void(const IMAPResponse& completion, int result)>;

	// What a fetch in flight wants and where its message goes.
	struct FetchWanted {
		uint32_t uid = 0; // 0 for a fetch by sequence number
		int32_t sequence = 0;
		MessageSink sink; // none: the message is dropped
		const char* item = "RFC822"; // the data item that carries the message
		bool delivered = false;
	};

	struct SendOptions {
		LineTaker take; // untagged responses it takes while in flight
		Completion complete; // takes its completion, which is otherwise dispatched
		bool joinsLiterals = false; // it collects literals with their lines
		bool detached = false; // no operation collects it
		bool awaitsContinuation = false; // its line asks for a go-ahead
		std::optional<FetchWanted> fetch;
	};

	// Takes the tag and queues the command line (no tag, no line end), to go
	// out with the others queued before the next reading. kRefused when it
	// holds a CR or LF (kCommandBAD) or there is no endpoint
	// (kCommandNotCompleted).
	Ticket Send(const char* command, SendOptions options);
	Ticket Send(const char* command);
	// Sends what is queued and reads until the command has completed.
	void Wait(Ticket ticket);
	// Waits, then lets go of the command: its result, or for kRefused why
	// the latest Send refused (kCommandNotCompleted for a ticket already
	// collected). delivered tells whether a fetch's message came.
	int Collect(Ticket ticket, bool* delivered = nullptr);
	// Its handlers are dropped: what still comes for it is dispatched.
	void Disown(Ticket ticket);
	// Sends every command line queued, in one send.
	void SendQueued();

private:
	friend class IMAPClient;
	friend class IMAPFolder;

	enum class LiteralUse {
		Join,
		Stream,
		Skip
	};

	// Decides, for each literal of count >= 0 bytes, whether it is joined to
	// its line, streamed to write (the line then announces {0} where it
	// stood) or dropped unread; line is the response so far, up to and
	// including the announcement.
	struct LiteralStream {
		std::function<LiteralUse(const BString& line, int64_t count)> claims;
		std::function<void(const char* bytes, size_t size)> write;
	};

	// One argument of a command line; a literal, or else an astring.
	struct Argument {
		const char* text;
		bool literal;
	};

	// Bytes are received in pieces of this size at most.
	static constexpr size_t kReceivePiece = 256 * 1024;

	// A command sent (or queued to be sent) whose operation has not taken
	// its result yet.
	struct Command {
		Ticket ticket;
		BString tag;
		int result = -1; // once it completed, or the connection ended
		LineTaker take; // untagged responses it takes while in flight
		bool tookData = false; // take took one
		Completion complete; // else dispatched
		std::optional<FetchWanted> fetch;
		bool joinsLiterals = false; // it collects literals with their lines
		bool awaitsContinuation = false;
		BString challenge; // the text of the latest go-ahead it took
		bool collected = false; // its operation has its result
	};

	// The literal being streamed in the response being read.
	struct FetchReading {
		bool literalSeen = false;
		Ticket claimant = kRefused;
		int64_t expected = 0;
		int64_t received = 0;
	};

	int Exchange(const char* command, SendOptions options);
	Command* Find(Ticket ticket);
	// For an exchange of go-aheads: the command's result so far (-1 while
	// in flight), its tag, whether it still awaits a go-ahead, and the text
	// of the latest.
	int Result(Ticket ticket);
	const BString& Tag(Ticket ticket);
	bool AwaitsContinuation(Ticket ticket);
	void AwaitContinuation(Ticket ticket);
	const BString& Challenge(Ticket ticket);
	void ReadResponse();
	void Complete(const IMAPResponse& completion);
	Command* InFlightByTag(const BString& tag);
	void TakeContinuation(const BString& line);
	void EndAllCommands();

	int ReceiveOldestFetch(uint32_t& uid, bool& delivered);
	void DropFetchSinks();
	Command* FetchFor(int64_t sequence, uint32_t uid, bool* known = nullptr);
	Command* OldestFetchInFlight();
	LiteralUse ClaimLiteral(const BString& line, int64_t count);
	void StreamClaimed(const char* bytes, size_t size);
	bool CollectsLiterals() const;
	bool TakeFetchData(const IMAPResponse& response);
	static bool DeliverJoinedMessage(const BString& text, FetchWanted& fetch);

	int SendWithLiterals(const char* command, std::span<const Argument> arguments,
		const std::function<void()>& meanwhile);
	static void Wipe(BString& text);
	bool Connect(const std::function<void()>& opened);
	int Login(const std::function<void()>& meanwhile);
	int SendLogin(const std::function<void()>& meanwhile);
	int Authenticate(const std::function<void()>& meanwhile, LoginRefusal& why);
	void SendSecret(const SecretText& text);
	using LoginStep = std::function<int(const std::function<void()>& meanwhile)>;
	int CompressingAfter(
		const LoginStep& logIn, const std::function<void()>& meanwhile, bool mayFollowAtOnce);
	bool WantsCompression(bool offered) const;
	void AskCompression();
	void AwaitCompression();
	void StartCompression();
	bool MakeEndpoint(bool loud);
	void StartOpen();
	bool Open(bool loud);
	bool SecureBeforeLogin(bool offersTLS, bool preauthenticated);
	bool StartTLS();
	bool Handshake(bool loud = true);
	bool AskCapabilities(bool* offersTLS, bool* preauthenticated);
	void AskCapabilitiesAhead(const IMAPConnection& main);
	bool GetLine(BString& line, const LiteralStream* stream = nullptr);
	bool ReceiveMore();
	void EndConnection(const char* reason);
	void EndReceiving(ssize_t got);
	void EndSending();
	bool HandleResponse(const IMAPResponse& response);
	void NoteCapabilities(const IMAPResponse& response, const BString& line);

	IMAPClient* client; // none once the client has let go of this connection
	std::unique_ptr<BNetEndpoint> endpoint;
	bool openedAhead = false; // Open ran, for the next Connect to go on from
	Ticket capabilityAhead = kRefused; // CAPABILITY sent once the server greeted
	bool connected = false;
	IMAPFolder* selected = nullptr;
	bool loginDisabled = false; // the server forbids LOGIN
	BString capabilities; // "* CAPABILITY" and the atoms announced last
	bool askingCapabilities = false; // in AskCapabilities' exchange
	IMAPResponse lastRefused; // the latest NO or BAD completion
	// Oldest first, in ticket order. Entries leave from the front only, so
	// that each operation's entry stays where it is while it waits and a
	// ticket's entry lies at its distance from the front's.
	std::deque<Command> inFlight;
	Ticket nextTicket = 1;
	int refusal = kCommandNotCompleted; // why the last Send sent nothing
	FetchReading fetchReading;
	int64_t unwaitedLiteralLimit = -1; // the largest literal sent without a go-ahead
	BString queued; // command lines not sent yet
	bool queuedSecret = false; // they carry a secret: overwritten once sent
	IMAPReader reader{kLineLimit};
	std::unique_ptr<char[]> receiveBuffer;
	std::chrono::milliseconds silenceLimit{60'000};
	BString ending;
	bool ended = false; // the endpoint is closed for good
	bool compressAsked = false; // COMPRESS's answer is awaited
	std::unique_ptr<IMAPCompression> compression;
};

#endif
