#include "IMAPConnection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "BNetEndpoint.h"
#include "IMAPClient.h"
#include "IMAPCompression.h"

// The session's setup: connect, TLS, capabilities, login, compression.

namespace {

// The most bytes of capabilities kept: far more than any server lists, and
// a server that sends more cannot make the client hold it.
constexpr int64_t kCapabilityRoom = 64 * 1024;

bool HasLineBreak(const char* text)
{
	return std::strpbrk(text, "\r\n") != nullptr;
}

bool HasEightBitByte(const char* text)
{
	for (const char* c = text; *c != '\0'; c++) {
		if (static_cast<unsigned char>(*c) >= 0x80)
			return true;
	}
	return false;
}

} // namespace

bool IMAPConnection::Connect()
{
	return Connect(nullptr);
}

// opened runs once the connection is open, before anything is sent on it.
bool IMAPConnection::Connect(const std::function<void()>& opened)
{
	// Opened ahead, or now.
	const bool ahead = openedAhead;
	openedAhead = false;
	if (!ahead && !Open(true))
		return false;
	if (opened != nullptr)
		opened();
	const bool implicitTLS = client->address.Port() == IMAPClient::kImplicitTLSPort;
	// The greeting arrives unasked and is read with the rest.
	bool offersTLS = false;
	bool preauthenticated = false;
	if (!AskCapabilities(&offersTLS, &preauthenticated)) {
		endpoint.reset();
		Output() << "Connect error: Server Not IMAP4rev1 Capable\n";
		return false;
	}
	if (!implicitTLS && !SecureBeforeLogin(offersTLS, preauthenticated)) {
		endpoint.reset();
		return false;
	}

	Output() << "Connected\n";
	connected = true;
	return true;
}

// The endpoint, with the client's time-outs, unless the client's address is
// unusable. When loud, prints why it fails.
bool IMAPConnection::MakeEndpoint(bool loud)
{
	if (client != nullptr && client->address.InitCheck() != 0) {
		if (loud)
			Output() << "Connect error: " << client->address.Problem() << '\n';
		return false;
	}
	if (endpoint == nullptr) {
		endpoint = std::make_unique<BNetEndpoint>(SOCK_STREAM);
		if (endpoint->InitCheck() != 0) {
			endpoint.reset();
			if (loud)
				Output() << "Connect error: InitCheck Failed\n";
			return false;
		}
		if (client != nullptr) {
			silenceLimit = client->timeout;
			endpoint->SetTimeout(client->timeout);
			endpoint->SetConnectTimeout(client->connectTimeout);
		}
	}
	return true;
}

// The TCP connect of Open, started and not waited for; Open waits for it.
void IMAPConnection::StartOpen()
{
	if (client != nullptr && MakeEndpoint(false))
		endpoint->StartConnect(client->address);
}

// Makes the endpoint and connects it to the client's address, the one an
// earlier connection reached first; on the implicit TLS port the handshake
// follows at once, as even the greeting comes over TLS. When loud, prints
// why it fails.
bool IMAPConnection::Open(bool loud)
{
	if (!MakeEndpoint(loud))
		return false;

	const bool implicitTLS =
		client != nullptr && client->address.Port() == IMAPClient::kImplicitTLSPort;
	if (implicitTLS)
		BNetEndpoint::PrepareTLS();
	if (client == nullptr || endpoint->Connect(client->address) != 0) {
		if (loud)
			Output() << "Connect error: Connection Failed.\n";
		return false;
	}
	client->address.SetReached(endpoint->PeerAddress());
	// Off loopback the password goes out only over TLS.
	if (!endpoint->IsLoopbackPeer())
		BNetEndpoint::PrepareTLS();
	if (implicitTLS && !Handshake(loud)) {
		endpoint.reset();
		return false;
	}
	return true;
}

// On a plain connection: STARTTLS where the password would otherwise be
// refused or cross a network. Off loopback nothing goes on in plaintext
// unless the client allows it for a server without STARTTLS, and nothing
// at all after a PREAUTH greeting there, which leaves no way to TLS: the
// session is authenticated already, and STARTTLS is over. Prints why it
// fails; nothing more may be sent then.
bool IMAPConnection::SecureBeforeLogin(bool offersTLS, bool preauthenticated)
{
	if (endpoint->IsLoopbackPeer())
		return !(offersTLS && loginDisabled) || StartTLS();
	const bool plaintextAllowed = client->plaintextAllowed;
	if (preauthenticated && (offersTLS || !plaintextAllowed)) {
		Output() << "Connect error: TLS required: PREAUTH greeting before TLS\n";
		return false;
	}
	if (offersTLS)
		return StartTLS();
	if (plaintextAllowed)
		return true;
	Output() << "Connect error: TLS required: STARTTLS not offered\n";
	return false;
}

// STARTTLS, the handshake, and CAPABILITY again: what the server said before
// TLS may have been forged, so only the new answer counts. Prints why when
// it fails; nothing more may be sent then.
bool IMAPConnection::StartTLS()
{
	IMAPResponseList responses;
	if (SendCommand("STARTTLS", responses) != kCommandOK) {
		const IMAPResponse& completion = responses.back();
		BString answer(completion.word);
		if (completion.rest.Length() > 0)
			answer << ' ' << completion.rest;
		if (answer.Length() == 0)
			Output() << "Connect error: TLS STARTTLS not answered\n";
		else
			Output() << "Connect error: TLS STARTTLS refused: " << answer.String() << '\n';
		return false;
	}
	if (!Handshake())
		return false;

	if (!AskCapabilities(nullptr, nullptr)) {
		Output() << "Connect error: Server Not IMAP4rev1 Capable\n";
		return false;
	}
	return true;
}

// The TLS handshake on the connection, verified against the host as typed.
// Prints why it fails; nothing more may be sent then.
bool IMAPConnection::Handshake(bool loud)
{
	// Bytes read past the STARTTLS completion did not come through TLS:
	// taken as the server's answer, they would let anyone on the path
	// inject one.
	reader.Reset();
	if (endpoint->StartTLS(client->address.Host()) == 0)
		return true;
	if (loud)
		Output() << "Connect error: TLS " << endpoint->TLSError() << '\n';
	return false;
}

// CAPABILITY, completed with OK and listing IMAP4rev1. Notes LOGINDISABLED
// and the literals that need no go-ahead and, when asked, STARTTLS and
// whether the first line read, the greeting on a new connection, was
// PREAUTH; what an earlier answer said is forgotten. The capabilities of
// the data (and of the greeting's code, read meanwhile) are kept for
// Offers. Nothing of the exchange is dispatched.
bool IMAPConnection::AskCapabilities(bool* offersTLS, bool* preauthenticated)
{
	// RFC 7888: LITERAL- allows literals of up to 4096 bytes.
	constexpr int64_t kLiteralMinusLimit = 4096;
	bool capable = false;
	bool first = true;
	loginDisabled = false;
	unwaitedLiteralLimit = -1;
	capabilities = "* CAPABILITY";
	askingCapabilities = true;
	SendOptions options;
	options.take = [&](const IMAPResponse& response, const BString& line) {
		if (first && preauthenticated != nullptr)
			*preauthenticated = IsKeyword(response.word, "PREAUTH");
		first = false;
		if (!IsKeyword(response.word, "CAPABILITY"))
			return true;
		capable = capable || HasCapability(line, "IMAP4rev1");
		loginDisabled = loginDisabled || HasCapability(line, "LOGINDISABLED");
		if (HasCapability(line, "LITERAL+"))
			unwaitedLiteralLimit = INT64_MAX;
		else if (HasCapability(line, "LITERAL-"))
			unwaitedLiteralLimit = std::max(unwaitedLiteralLimit, kLiteralMinusLimit);
		if (offersTLS != nullptr)
			*offersTLS = *offersTLS || HasCapability(line, "STARTTLS");
		return true;
	};
	// Takes the completion, so that it is not dispatched.
	options.complete = [](const IMAPResponse&, int) {};
	int result = 0;
	if (const Ticket ahead = std::exchange(capabilityAhead, kRefused); ahead != kRefused) {
		// Nothing was read since it went out: its handlers come in time.
		if (Command* entry = Find(ahead); entry != nullptr) {
			entry->take = std::move(options.take);
			entry->complete = std::move(options.complete);
		}
		result = Collect(ahead);
	} else {
		result = Exchange("CAPABILITY", std::move(options));
	}
	askingCapabilities = false;
	return result == kCommandOK && capable;
}

// On a connection opened ahead, CAPABILITY goes out once its server has
// greeted, if that comes before the answer main awaits, so that its answer
// crosses the link while main logs in; AskCapabilities reads the greeting
// and the answer. Never before the greeting: a client speaks once greeted.
// A greeting that takes longer than a few seconds is read by Select, as is
// one that comes after main's answer.
void IMAPConnection::AskCapabilitiesAhead(const IMAPConnection& main)
{
	constexpr std::chrono::milliseconds kLongestWait = std::chrono::seconds(5);
	if (endpoint == nullptr || main.endpoint == nullptr || capabilityAhead != kRefused
		|| !endpoint->WaitForInputBefore(*main.endpoint, std::min(kLongestWait, silenceLimit)))
		return;
	capabilityAhead = Send("CAPABILITY");
	SendQueued();
}

int IMAPConnection::Login()
{
	return Login(nullptr);
}

// logIn's meanwhile runs once the login has gone out, while the server
// checks it; so does COMPRESS where the capability is known before the
// login's answer and the login may be followed at once, which costs it no
// round trip. An AUTHENTICATE may not: a challenge would take COMPRESS for
// the client's answer.
int IMAPConnection::CompressingAfter(
	const LoginStep& logIn, const std::function<void()>& meanwhile, bool mayFollowAtOnce)
{
	const bool ahead =
		mayFollowAtOnce && WantsCompression(Offers("COMPRESS=DEFLATE") || client->deflateSeen);
	const int result = logIn([&] {
		if (ahead)
			AskCompression();
		if (meanwhile != nullptr)
			meanwhile();
	});
	if (result != kCommandOK)
		return result;
	// The capabilities after login, as the login's completion tells them.
	const bool offered = Offers("COMPRESS=DEFLATE");
	client->deflateSeen = client->deflateSeen || offered;
	if (!ahead && WantsCompression(offered))
		AskCompression();
	return result;
}

// Off loopback only: there compression costs time and saves nothing.
bool IMAPConnection::WantsCompression(bool offered) const
{
	return offered && client->compression && compression == nullptr && !compressAsked
		&& endpoint != nullptr && !ended && !endpoint->IsLoopbackPeer();
}

// Sends COMPRESS DEFLATE without waiting for its answer, which the next
// send awaits.
void IMAPConnection::AskCompression()
{
	SendOptions options;
	// No operation takes its result; it leaves once answered.
	options.detached = true;
	options.complete = [this](const IMAPResponse& completion, int) {
		compressAsked = false;
		if (IsKeyword(completion.word, "OK"))
			StartCompression();
	};
	const Ticket ticket = Send("COMPRESS DEFLATE", std::move(options));
	if (ticket == kRefused)
		return;
	SendQueued();
	if (Result(ticket) < 0)
		compressAsked = true;
}

// What follows COMPRESS goes out compressed or not as its answer says.
void IMAPConnection::AwaitCompression()
{
	try {
		while (compressAsked)
			ReadResponse();
	} catch (const std::bad_alloc&) {
		EndConnection("the server sent more than memory holds");
		EndAllCommands();
	}
}

// At COMPRESS's OK: the bytes the reader holds past it are compressed.
void IMAPConnection::StartCompression()
{
	std::unique_ptr<IMAPCompression> started(new (std::nothrow) IMAPCompression(kReceivePiece));
	const bool ready = started != nullptr && started->IsReady() && started->Carry(reader.Unread());
	reader.Reset();
	if (!ready) {
		EndConnection("no memory for compression");
		return;
	}
	compression = std::move(started);
	if (client != nullptr)
		client->deflateSeen = true;
}

int IMAPConnection::SendLogin(const std::function<void()>& meanwhile)
{
	if (loginDisabled)
		return kCommandNO;
	const char* user = client->user.String();
	const char* password = client->password.String();
	// A quoted string holds neither line breaks nor, by RFC 3501, 8-bit
	// bytes.
	const Argument arguments[] = {{user, HasLineBreak(user) || HasEightBitByte(user)},
		{password, HasLineBreak(password) || HasEightBitByte(password)}};
	return SendWithLiterals("LOGIN", arguments, meanwhile);
}

// Sends command with its arguments, each an astring or a literal, and
// dispatches every response. A literal waits for the server's go-ahead
// unless the server takes it without; a completion in place of the go-ahead
// ends the command, and the rest of it is never sent. The arguments may be
// secrets: they are written straight into the send buffer, which has room
// for all of them before the first goes in (a buffer that grew would leave
// a copy behind in the block it left) and is overwritten once sent.
int IMAPConnection::SendWithLiterals(const char* command, std::span<const Argument> arguments,
	const std::function<void()>& meanwhile)
{
	const Ticket ticket = Send(command);
	if (ticket == kRefused)
		return refusal;
	// The arguments follow the command on its line, in parts: the line end
	// that Send queued comes last.
	queued.Truncate(queued.Length() - 2);
	const auto waits = [this](int64_t size) { return size > unwaitedLiteralLimit; };
	int64_t room = queued.Length() + 2;
	for (const Argument& argument : arguments) {
		const int64_t size = static_cast<int64_t>(strlen(argument.text));
		room += 1
			+ (argument.literal ? static_cast<int64_t>(std::to_string(size).size())
						+ (waits(size) ? 4 : 5) + size
								: AstringLength(argument.text));
	}
	try {
		queued.Reserve(room);
		for (const Argument& argument : arguments) {
			queuedSecret = true;
			queued << ' ';
			if (!argument.literal) {
				AppendAstring(queued, argument.text);
				continue;
			}
			const int64_t size = static_cast<int64_t>(strlen(argument.text));
			const bool wait = waits(size);
			queued << '{' << std::to_string(size).c_str() << (wait ? "}\r\n" : "+}\r\n");
			if (wait) {
				AwaitContinuation(ticket);
				SendQueued();
				while (AwaitsContinuation(ticket) && Result(ticket) < 0)
					ReadResponse();
				if (Result(ticket) >= 0)
					return Collect(ticket);
			}
			queuedSecret = true;
			queued.Append(argument.text, size);
		}
		queued << "\r\n";
	} catch (const std::bad_alloc&) {
		EndConnection("no memory for the command");
		EndAllCommands();
	}
	SendQueued();
	if (meanwhile != nullptr && Result(ticket) < 0)
		meanwhile();
	return Collect(ticket);
}

bool IMAPConnection::Offers(const char* capability) const
{
	return HasCapability(capabilities, capability);
}

// What the server says it can do, wherever it says it. A CAPABILITY code
// lists all it can do then (RFC 3501 7.1), and so does CAPABILITY data
// outside a CAPABILITY exchange, as when a server sends the capabilities
// it has once logged in: each replaces what was noted. The data lines of
// one CAPABILITY exchange add up. Atoms that would pass kCapabilityRoom are
// not kept.
void IMAPConnection::NoteCapabilities(const IMAPResponse& response, const BString& line)
{
	constexpr int64_t kCodePrefix = 12; // "[CAPABILITY "
	const char* atoms = nullptr;
	int64_t length = 0;
	if (response.tag == "*" && IsKeyword(response.word, "CAPABILITY")) {
		int64_t end = line.Length();
		while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r'))
			end--;
		const int64_t start = line.FindFirst(' ', 2) + 1;
		if (start > 0 && start < end) {
			atoms = line.String() + start;
			length = end - start;
		}
		if (!askingCapabilities)
			capabilities = "* CAPABILITY";
	} else if ((IsKeyword(response.word, "OK") || IsKeyword(response.word, "PREAUTH"))
		&& BeginsWithKeyword(response.rest, "[CAPABILITY ")) {
		const int64_t end = response.rest.FindFirst(']');
		if (end < kCodePrefix)
			return;
		atoms = response.rest.String() + kCodePrefix;
		length = end - kCodePrefix;
		capabilities = "* CAPABILITY";
	}
	if (atoms == nullptr || capabilities.Length() + 1 + length > kCapabilityRoom)
		return;
	capabilities << ' ';
	capabilities.Append(atoms, length);
}
