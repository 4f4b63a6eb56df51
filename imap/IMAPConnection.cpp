#include "IMAPConnection.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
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

// "60 seconds", or milliseconds where the time-out is not whole seconds.
BString SilenceText(std::chrono::milliseconds limit)
{
	const bool whole = limit.count() % 1000 == 0;
	const std::string count = std::to_string(whole ? limit.count() / 1000 : limit.count());
	BString text(count.c_str());
	text << (whole ? " seconds" : " ms");
	return text;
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
	if (endpoint == nullptr) {
		endpoint = std::make_unique<BNetEndpoint>(SOCK_STREAM);
		if (endpoint->InitCheck() != 0) {
			endpoint.reset();
			printf("Connect error: InitCheck Failed\n");
			return false;
		}
	}
	if (client != nullptr) {
		silenceLimit = client->timeout;
		endpoint->SetTimeout(client->timeout);
		endpoint->SetConnectTimeout(client->connectTimeout);
	}

	if (client == nullptr || endpoint->Connect(client->address) != 0) {
		printf("Connect error: Connection Failed.\n");
		return false;
	}

	// The greeting arrives unasked and is read with the rest.
	bool offersTLS = false;
	if (!AskCapabilities(&offersTLS)) {
		endpoint.reset();
		printf("Connect error: Server Not IMAP4rev1 Capable");
		return false;
	}
	// Encrypt where the password would otherwise be refused or cross a network.
	if (offersTLS && (loginDisabled || !endpoint->IsLoopbackPeer()) && !StartTLS()) {
		endpoint.reset();
		return false;
	}

	printf("Connected\n");
	connected = true;
	return true;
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
	if (endpoint->StartTLS(client->address.Host()) != 0) {
		printf("Connect error: TLS %s\n", endpoint->TLSError());
		return false;
	}

	if (!AskCapabilities(nullptr)) {
		printf("Connect error: Server Not IMAP4rev1 Capable");
		return false;
	}
	return true;
}

// CAPABILITY, completed with OK and listing IMAP4rev1. Notes LOGINDISABLED
// and, when asked, STARTTLS; what an earlier answer said is forgotten.
// Nothing of the exchange is dispatched.
bool IMAPConnection::AskCapabilities(bool* offersTLS)
{
	bool capable = false;
	loginDisabled = false;
	const int result = Exchange("CAPABILITY", [&](IMAPResponse& response, const BString& line) {
		if (strcasecmp(response.word.String(), "CAPABILITY") != 0)
			return;
		capable = capable || HasCapability(line, "IMAP4rev1");
		loginDisabled = loginDisabled || HasCapability(line, "LOGINDISABLED");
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
			EndConnection("the server sent more than 64 MiB of responses to one command");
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
		EndConnection("no memory for the command");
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
			// A line that did not come whole is no data: in its place comes
			// the empty line, as after a close.
			if (!GetLine(line, stream))
				line = "";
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
		EndConnection("the server sent more than memory holds");
		return kCommandNotCompleted;
	}
}

// Reads one line, with every literal it announces joined to it (or handed
// to stream). Nothing past the line's LF or a literal's count is taken from
// the endpoint. True when the line came whole; otherwise the connection has
// ended and the line holds what came.
bool IMAPConnection::GetLine(BString& line, const LiteralStream* stream)
{
	line = "";
	int64_t outsideLiterals = 0;
	for (;;) {
		const int64_t lineStart = line.Length();
		if (!ReceiveLineText(line, outsideLiterals))
			return false;
		int64_t open = 0;
		int64_t count = 0;
		if (!LiteralAnnounced(line, lineStart, line.Length(), open, count))
			return true;
		if (count < 0)
			continue;
		if (stream != nullptr && stream->claims(line, count)) {
			line.Truncate(open);
			line << "{0}\r\n";
			if (!StreamLiteral(*stream, count))
				return false;
		} else if (count > 0 && !ReceiveLiteral(line, count))
			return false;
	}
}

// Appends bytes up to and including the next LF.
bool IMAPConnection::ReceiveLineText(BString& line, int64_t& outsideLiterals)
{
	char byte = 0;
	do {
		const ssize_t got = endpoint->Receive(&byte, 1, 0);
		if (got <= 0) {
			EndReceiving(got);
			return false;
		}
		if (++outsideLiterals > kLineLimit) {
			EndConnection("the server sent a line of more than 64 MiB");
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
			EndReceiving(got);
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
			EndReceiving(got);
			return false;
		}
		stream.write(streamBuffer.get(), static_cast<size_t>(got));
		count -= got;
	}
	return true;
}

// The endpoint stays, closed, so that nothing more is sent or read on it.
// The first reason given is the one kept.
void IMAPConnection::EndConnection(const char* reason)
{
	if (ending.Length() == 0)
		ending = reason;
	if (endpoint != nullptr)
		endpoint->Close();
}

// A receive that gave no byte: got is its result, 0 when the server closed
// the connection.
void IMAPConnection::EndReceiving(ssize_t got)
{
	if (got == 0) {
		EndConnection("the server closed the connection");
		return;
	}
	const int error = errno;
	BString reason;
	if (error == ETIMEDOUT) {
		reason << "the server sent nothing for " << SilenceText(silenceLimit);
	} else
		reason << "the connection failed: " << strerror(error);
	EndConnection(reason.String());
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
	BString command("LOGIN ");
	command << IMAPAstring(client->user.String()) << ' ' << IMAPAstring(client->password.String());
	return SendCommand(command.String());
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
	if (ending.Length() == 0) {
		ending = "the server ended the session";
		if (text.Length() > 0)
			ending << ": " << text;
	}
	connected = false;
	selected = nullptr;
	Bye(text.String());
}

void IMAPConnection::Bye(const char* text)
{
	std::cout << "Server Disconnected: " << text << '\n';
}
