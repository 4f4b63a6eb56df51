#include "IMAPConnection.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "BNetEndpoint.h"
#include "IMAPClient.h"
#include "IMAPFolder.h"

int32_t IMAPConnection::tag_counter = 0;

namespace {

// Literal bytes are received in pieces of this size at most.
constexpr int64_t kStreamPiece = 256 * 1024;

// RFC 3501 ATOM-CHAR: any 7-bit character but controls, space and the
// atom-specials ( ) { % * " \ ].
bool IsAtomChar(unsigned char c)
{
	if (c <= 0x20 || c >= 0x7f)
		return false;
	return std::strchr("(){%*\"\\]", c) == nullptr;
}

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

bool IsAtom(const char* text)
{
	if (*text == '\0')
		return false;
	for (const char* c = text; *c != '\0'; c++) {
		if (!IsAtomChar(static_cast<unsigned char>(*c)))
			return false;
	}
	return true;
}

bool EqualIgnoringCase(const char* a, size_t length, const char* b)
{
	return strlen(b) == length && strncasecmp(a, b, length) == 0;
}

int CompletionResult(const IMAPResponse& completion, const BString& tag)
{
	if (completion.tag != tag)
		return kCommandNotCompleted;
	if (completion.word == "OK")
		return kCommandOK;
	if (completion.word == "NO")
		return kCommandNO;
	if (completion.word == "BAD")
		return kCommandBAD;
	return kCommandOther;
}

BString NextTag()
{
	BString tag("QXT");
	tag << IMAPConnection::tag_counter;
	// Wraps instead of overflowing after 2^31 commands.
	IMAPConnection::tag_counter
		= static_cast<int32_t>(static_cast<uint32_t>(IMAPConnection::tag_counter) + 1u);
	return tag;
}

} // namespace

BString IMAPQuoted(const char* text)
{
	BString quoted("\"");
	for (const char* c = text; *c != '\0'; c++) {
		if (*c == '"' || *c == '\\')
			quoted += '\\';
		quoted += *c;
	}
	quoted += '"';
	return quoted;
}

BString IMAPAstring(const char* text)
{
	return IsAtom(text) ? BString(text) : IMAPQuoted(text);
}

bool HasCapability(const BString& line, const char* atom)
{
	// "* CAPABILITY " and the atoms up to the line end, CR LF or a bare LF.
	const char* text = line.String();
	const char* end = text + line.Length();
	while (end > text && (end[-1] == '\n' || end[-1] == '\r'))
		end--;
	const char* first = static_cast<const char*>(memchr(text, ' ', static_cast<size_t>(end - text)));
	if (first == nullptr)
		return false;
	const char* next = static_cast<const char*>(memchr(first + 1, ' ', static_cast<size_t>(end - first - 1)));
	if (next == nullptr)
		return false;
	while (next < end) {
		next++;
		const char* atomEnd = next;
		while (atomEnd < end && *atomEnd != ' ')
			atomEnd++;
		if (EqualIgnoringCase(next, static_cast<size_t>(atomEnd - next), atom))
			return true;
		next = atomEnd;
	}
	return false;
}

IMAPConnection::IMAPConnection(IMAPClient* client)
	:
	client(client)
{
}

IMAPConnection::~IMAPConnection()
{
	if (connected)
		Logout();
}

bool IMAPConnection::Connect()
{
	if (client != nullptr && client->address.InitCheck() != 0) {
		printf("Connect error: %s\n", client->address.Problem());
		return false;
	}
	if (endpoint == nullptr) {
		endpoint = std::make_unique<BNetEndpoint>(SOCK_STREAM);
		if (endpoint->InitCheck() != 0) {
			endpoint.reset();
			printf("Connect error: InitCheck Failed\n");
			return false;
		}
	}
	if (client != nullptr) {
		endpoint->SetTimeout(client->timeout);
		endpoint->SetConnectTimeout(client->connectTimeout);
	}

	if (client == nullptr || endpoint->Connect(client->address) != 0) {
		printf("Connect error: Connection Failed.\n");
		return false;
	}

	// On the implicit TLS port even the greeting comes over TLS.
	const bool implicitTLS = client->address.Port() == IMAPClient::kImplicitTLSPort;
	if (implicitTLS && !Handshake()) {
		endpoint.reset();
		return false;
	}
	// The greeting arrives unasked and is read with the rest.
	bool offersTLS = false;
	bool preauthenticated = false;
	if (!AskCapabilities(&offersTLS, &preauthenticated)) {
		endpoint.reset();
		printf("Connect error: Server Not IMAP4rev1 Capable");
		return false;
	}
	if (!implicitTLS && !SecureBeforeLogin(offersTLS, preauthenticated)) {
		endpoint.reset();
		return false;
	}

	printf("Connected\n");
	connected = true;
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
		printf("Connect error: TLS required: PREAUTH greeting before TLS\n");
		return false;
	}
	if (offersTLS)
		return StartTLS();
	if (plaintextAllowed)
		return true;
	printf("Connect error: TLS required: STARTTLS not offered\n");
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
			printf("Connect error: TLS STARTTLS not answered\n");
		else
			printf("Connect error: TLS STARTTLS refused: %s\n", answer.String());
		return false;
	}
	if (!Handshake())
		return false;

	if (!AskCapabilities(nullptr, nullptr)) {
		printf("Connect error: Server Not IMAP4rev1 Capable");
		return false;
	}
	return true;
}

// The TLS handshake on the connection, verified against the host as typed.
// Prints why it fails; nothing more may be sent then.
bool IMAPConnection::Handshake()
{
	if (endpoint->StartTLS(client->address.Host()) == 0)
		return true;
	printf("Connect error: TLS %s\n", endpoint->TLSError());
	return false;
}

// CAPABILITY, completed with OK and listing IMAP4rev1. Notes LOGINDISABLED
// and the literals that need no go-ahead and, when asked, STARTTLS and
// whether the first line read, the greeting on a new connection, was
// PREAUTH; what an earlier answer said is forgotten. Nothing of the
// exchange is dispatched.
bool IMAPConnection::AskCapabilities(bool* offersTLS, bool* preauthenticated)
{
	// RFC 7888: LITERAL- allows literals of up to 4096 bytes.
	constexpr int64_t kLiteralMinusLimit = 4096;
	bool capable = false;
	bool first = true;
	loginDisabled = false;
	unwaitedLiteralLimit = -1;
	const int result = Exchange("CAPABILITY", [&](IMAPResponse& response, const BString& line) {
		if (first && preauthenticated != nullptr)
			*preauthenticated = response.tag == "*" && strcasecmp(response.word.String(), "PREAUTH") == 0;
		first = false;
		if (strcasecmp(response.word.String(), "CAPABILITY") != 0)
			return;
		capable = capable || HasCapability(line, "IMAP4rev1");
		loginDisabled = loginDisabled || HasCapability(line, "LOGINDISABLED");
		if (HasCapability(line, "LITERAL+"))
			unwaitedLiteralLimit = INT64_MAX;
		else if (HasCapability(line, "LITERAL-"))
			unwaitedLiteralLimit = std::max(unwaitedLiteralLimit, kLiteralMinusLimit);
		if (offersTLS != nullptr)
			*offersTLS = *offersTLS || HasCapability(line, "STARTTLS");
	});
	return result == kCommandOK && capable;
}

int IMAPConnection::SendCommand(const char* command, IMAPResponseList& responses)
{
	// Collected responses are held at once; their text outside literals
	// counts against the same limit as one line.
	constexpr int64_t kOverhead = sizeof(IMAPResponse);
	int64_t collected = 0;
	return Exchange(command, [&](IMAPResponse& response, const BString&) {
		collected += kOverhead + response.tag.Length() + response.word.Length();
		collected += std::min<int64_t>(response.rest.Length(), kLineLimit);
		if (collected > kLineLimit)
			EndConnection();
		responses.push_back(std::move(response));
	});
}

int IMAPConnection::SendCommand(const char* command)
{
	return Exchange(command, [this](IMAPResponse& response, const BString&) {
		DispatchResponse(response);
	});
}

int IMAPConnection::Run(IMAPConnection* connection, const char* command, const ResponseTaker& take)
{
	if (connection == nullptr)
		return kCommandNotCompleted;
	return connection->Exchange(command, [&](IMAPResponse& response, const BString&) {
		if (take == nullptr || !take(response))
			connection->DispatchResponse(response);
	});
}

// Sends command and hands each response to handle as it is read, the
// completion last; the result is the completion's. Responses are handled
// as they come, so an exchange of any length holds one line at a time.
int IMAPConnection::Exchange(const char* command, const ResponseHandler& handle,
	const LiteralStream* stream)
{
	ReadEverythingAhead();
	const Pending sent = Send(command);
	if (sent.result >= 0)
		return sent.result;
	SendQueued();
	return ReadResponses(sent.tag, handle, stream);
}

void IMAPConnection::SendAhead(const char* command)
{
	ahead.push_back(Send(command));
}

int IMAPConnection::ReadAhead(const ResponseHandler& handle, const LiteralStream* stream)
{
	if (ahead.empty())
		return kCommandNotCompleted;
	const Pending oldest = std::move(ahead.front());
	ahead.pop_front();
	if (oldest.result >= 0)
		return oldest.result;
	SendQueued();
	return ReadResponses(oldest.tag, handle, stream);
}

// Responses to commands sent ahead still reach their mailbox in order.
void IMAPConnection::ReadEverythingAhead()
{
	while (!ahead.empty())
		ReadAhead([this](IMAPResponse& response, const BString&) { DispatchResponse(response); });
}

// Takes the tag and queues the command line, to go out with the others
// queued before the next reading. A refused command takes no tag; its
// result is set, as it is when there is no endpoint.
IMAPConnection::Pending IMAPConnection::Send(const char* command)
{
	Pending sent;
	if (std::strpbrk(command, "\r\n") != nullptr) {
		sent.result = kCommandBAD;
		return sent;
	}
	if (endpoint == nullptr) {
		sent.result = kCommandNotCompleted;
		return sent;
	}
	sent.tag = NextTag();
	try {
		queued << sent.tag << ' ' << command << "\r\n";
	} catch (const std::bad_alloc&) {
		EndConnection();
	}
	return sent;
}

// One send for every command line queued.
void IMAPConnection::SendQueued()
{
	if (queued.Length() == 0 || endpoint == nullptr)
		return;
	// A failed send shows in the reading that follows.
	endpoint->Send(queued.String(), static_cast<size_t>(queued.Length()), 0);
	queued.Truncate(0);
}

int IMAPConnection::ReadResponses(const BString& tag, const ResponseHandler& handle,
	const LiteralStream* stream)
{
	try {
		BString line;
		IMAPResponse response;
		for (;;) {
			GetLine(line, stream);
			response.Set(line);
			const bool untagged = line.Length() > 0 && line[0] == '*';
			const int result = untagged ? kCommandOK : CompletionResult(response, tag);
			handle(response, line);
			if (!untagged)
				return result;
		}
	} catch (const std::bad_alloc&) {
		// More than memory holds: the server's data cannot be taken, so the
		// connection cannot go on.
		EndConnection();
		return kCommandNotCompleted;
	}
}

// Reads one line, with every literal it announces joined to it (or handed
// to stream). Nothing past the line's LF or a literal's count is taken from
// the endpoint. When the connection closes or ends, the line holds what came
// (nothing, the next time).
void IMAPConnection::GetLine(BString& line, const LiteralStream* stream)
{
	line = "";
	int64_t outsideLiterals = 0;
	for (;;) {
		const int64_t lineStart = line.Length();
		if (!ReceiveLineText(line, outsideLiterals))
			return;
		int64_t open = 0;
		int64_t count = 0;
		if (!LiteralAnnounced(line, lineStart, line.Length(), open, count))
			return;
		if (count < 0)
			continue;
		if (stream != nullptr && stream->claims(line, count)) {
			line.Truncate(open);
			line << "{0}\r\n";
			if (!StreamLiteral(*stream, count))
				return;
		} else if (count > 0 && !ReceiveLiteral(line, count))
			return;
	}
}

// Appends bytes up to and including the next LF.
bool IMAPConnection::ReceiveLineText(BString& line, int64_t& outsideLiterals)
{
	char byte = 0;
	do {
		const ssize_t got = endpoint->Receive(&byte, 1, 0);
		if (got <= 0) {
			if (got < 0)
				EndConnection();
			return false;
		}
		if (++outsideLiterals > kLineLimit) {
			EndConnection();
			return false;
		}
		line += byte;
	} while (byte != '\n');
	return true;
}

// Appends count bytes of literal data to line, received straight into its
// storage; false when the connection ended first (the bytes that came are
// appended all the same). The room grows with the data, so an announced
// size costs nothing until its bytes arrive.
bool IMAPConnection::ReceiveLiteral(BString& line, int64_t count)
{
	constexpr int64_t kFirstStep = 256 * 1024;
	const int64_t end = line.Length() + count;
	while (line.Length() < end) {
		const int64_t missing = end - line.Length();
		line.Reserve(line.Length() + std::min(missing, std::max(kFirstStep, line.Length())));
		const int64_t room = std::min<int64_t>(missing, kStreamPiece);
		const int64_t before = line.Length();
		char* space = line.AppendSpace(room);
		const ssize_t got = endpoint->Receive(space, static_cast<size_t>(room), 0);
		line.Truncate(before + std::max<ssize_t>(got, 0));
		if (got <= 0) {
			if (got < 0)
				EndConnection();
			return false;
		}
	}
	return true;
}

// Hands count bytes of literal data to stream, piece by piece as they come.
bool IMAPConnection::StreamLiteral(const LiteralStream& stream, int64_t count)
{
	if (streamBuffer == nullptr)
		streamBuffer = std::make_unique<char[]>(kStreamPiece);
	while (count > 0) {
		const size_t room = static_cast<size_t>(std::min<int64_t>(count, kStreamPiece));
		const ssize_t got = endpoint->Receive(streamBuffer.get(), room, 0);
		if (got <= 0) {
			if (got < 0)
				EndConnection();
			return false;
		}
		stream.write(streamBuffer.get(), static_cast<size_t>(got));
		count -= got;
	}
	return true;
}

// The endpoint stays, closed, so that nothing more is sent or read on it.
void IMAPConnection::EndConnection()
{
	if (endpoint != nullptr)
		endpoint->Close();
}

int IMAPConnection::Select(IMAPFolder& folder)
{
	BString command("SELECT ");
	command << IMAPQuoted(folder.Name());
	selected = &folder;
	const int result = SendCommand(command.String());
	if (result != kCommandOK)
		selected = nullptr;
	return result;
}

int IMAPConnection::Login()
{
	if (loginDisabled)
		return kCommandNO;
	const char* user = client->user.String();
	const char* password = client->password.String();
	// A quoted string holds neither line breaks nor, by RFC 3501, 8-bit
	// bytes. User names with 8-bit bytes still go quoted, as they always
	// have.
	const Argument arguments[] = {{user, HasLineBreak(user)},
		{password, HasLineBreak(password) || HasEightBitByte(password)}};
	if (!arguments[0].literal && !arguments[1].literal) {
		BString command("LOGIN ");
		command << IMAPAstring(user) << ' ' << IMAPAstring(password);
		return SendCommand(command.String());
	}
	return SendWithLiterals("LOGIN", arguments);
}

// Sends command with its arguments, each an astring or a literal, and
// dispatches every response. A literal waits for the server's go-ahead
// unless the server takes it without; a completion in place of the go-ahead
// ends the command, and the rest of it is never sent.
int IMAPConnection::SendWithLiterals(const char* command, std::span<const Argument> arguments)
{
	ReadEverythingAhead();
	if (endpoint == nullptr)
		return kCommandNotCompleted;
	const ResponseHandler dispatch = [this](IMAPResponse& response, const BString&) {
		DispatchResponse(response);
	};
	try {
		const BString tag = NextTag();
		queued << tag << ' ' << command;
		for (const Argument& argument : arguments) {
			queued << ' ';
			if (!argument.literal) {
				queued << IMAPAstring(argument.text);
				continue;
			}
			const int64_t size = static_cast<int64_t>(strlen(argument.text));
			const bool wait = size > unwaitedLiteralLimit;
			queued << '{' << std::to_string(size).c_str() << (wait ? "}\r\n" : "+}\r\n");
			if (wait) {
				SendQueued();
				if (const int result = AwaitGoAhead(tag, dispatch); result >= 0)
					return result;
			}
			queued.Append(argument.text, size);
		}
		queued << "\r\n";
		SendQueued();
		return ReadResponses(tag, dispatch, nullptr);
	} catch (const std::bad_alloc&) {
		EndConnection();
		return kCommandNotCompleted;
	}
}

// Reads up to the server's go-ahead for a literal, a line starting with
// "+"; untagged responses meanwhile go to handle. -1 once it came, else the
// command's result: its completion came instead, or the connection ended.
int IMAPConnection::AwaitGoAhead(const BString& tag, const ResponseHandler& handle)
{
	BString line;
	IMAPResponse response;
	for (;;) {
		GetLine(line);
		if (line.Length() > 0 && line[0] == '+')
			return -1;
		response.Set(line);
		const bool untagged = line.Length() > 0 && line[0] == '*';
		handle(response, line);
		if (!untagged)
			return CompletionResult(response, tag);
	}
}

int IMAPConnection::Logout()
{
	return SendCommand("LOGOUT");
}

int IMAPConnection::Noop()
{
	return SendCommand("NOOP");
}

bool IMAPConnection::DispatchResponse(const IMAPResponse& response)
{
	if (selected != nullptr && selected->HandleResponse(response))
		return true;
	return HandleResponse(response);
}

bool IMAPConnection::HandleResponse(const IMAPResponse& response)
{
	if (response.word != "BYE")
		return false;
	HandleBye(response.rest);
	return true;
}

void IMAPConnection::HandleBye(const BString& text)
{
	connected = false;
	selected = nullptr;
	Bye(text.String());
}

void IMAPConnection::Bye(const char* text)
{
	std::cout << "Server Disconnected: " << text << '\n';
}
