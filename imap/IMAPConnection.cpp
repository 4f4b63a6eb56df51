#include "IMAPConnection.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "BNetEndpoint.h"
#include "IMAPClient.h"
#include "IMAPFolder.h"

int32_t IMAPConnection::tag_counter = 0;

namespace {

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

bool HasToken(const BString& text, const char* token)
{
	const size_t tokenLength = strlen(token);
	const char* start = text.String();
	for (const char* found = strstr(start, token); found != nullptr;
			found = strstr(found + 1, token)) {
		const bool startsWord = found == start || found[-1] == ' ';
		const char after = found[tokenLength];
		if (startsWord && (after == ' ' || after == '\0'))
			return true;
	}
	return false;
}

// Whether an untagged CAPABILITY response lists atom, as a whole atom in
// any case.
bool ListsCapability(const IMAPResponseList& responses, const char* atom)
{
	const size_t atomLength = strlen(atom);
	for (const IMAPResponse& response : responses) {
		if (response.word != "CAPABILITY")
			continue;
		for (const char* next = response.rest.String(); *next != '\0';) {
			const size_t length = strcspn(next, " ");
			if (length == atomLength && strncasecmp(next, atom, length) == 0)
				return true;
			next += length + (next[length] == ' ' ? 1 : 0);
		}
	}
	return false;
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

	if (endpoint->Connect(client->address) != 0) {
		printf("Connect error: Connection Failed.\n");
		return false;
	}

	// The greeting arrives unasked and lands in this list as well. Nothing
	// of the exchange is dispatched.
	IMAPResponseList responses;
	bool capable = false;
	loginDisabled = false;
	if (SendCommand("CAPABILITY", responses) == kCommandOK) {
		for (const IMAPResponse& response : responses) {
			if (response.word != "CAPABILITY")
				continue;
			if (response.rest.FindFirst("IMAP4rev1") >= 0)
				capable = true;
			if (HasToken(response.rest, "LOGINDISABLED"))
				loginDisabled = true;
		}
	}
	if (!capable) {
		endpoint.reset();
		printf("Connect error: Server Not IMAP4rev1 Capable");
		return false;
	}
	// Encrypt where the password would otherwise be refused or cross a network.
	if (ListsCapability(responses, "STARTTLS") && (loginDisabled || !endpoint->IsLoopbackPeer())
		&& !StartTLS()) {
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

	responses.clear();
	if (SendCommand("CAPABILITY", responses) != kCommandOK
		|| !ListsCapability(responses, "IMAP4rev1")) {
		printf("Connect error: Server Not IMAP4rev1 Capable");
		return false;
	}
	loginDisabled = ListsCapability(responses, "LOGINDISABLED");
	return true;
}

int IMAPConnection::SendCommand(const char* command, IMAPResponseList& responses)
{
	if (std::strpbrk(command, "\r\n") != nullptr)
		return kCommandBAD;
	if (endpoint == nullptr)
		return kCommandNotCompleted;

	const BString tag = NextTag();
	BString line;
	line << tag << ' ' << command << "\r\n";
	// A failed send shows in the reading that follows.
	endpoint->Send(line.String(), static_cast<size_t>(line.Length()), 0);

	BString received;
	do {
		GetLine(received);
		IMAPResponse response;
		response.Set(received);
		responses.push_back(std::move(response));
	} while (received.Length() > 0 && received[0] == '*');

	return CompletionResult(responses.back(), tag);
}

int IMAPConnection::SendCommand(const char* command)
{
	IMAPResponseList responses;
	const int result = SendCommand(command, responses);
	HandleResponses(responses);
	return result;
}

// Reads one line, with every literal it announces joined to it. Nothing past
// the line's LF or a literal's count is taken from the endpoint.
void IMAPConnection::GetLine(BString& line)
{
	line = "";
	// Bytes before this position came from literals: they are message data
	// and can never announce a literal themselves.
	int64_t literalEnd = 0;
	for (;;) {
		char byte = 0;
		do {
			if (endpoint->Receive(&byte, 1, 0) <= 0)
				return;
			line += byte;
		} while (byte != '\n');

		const int64_t length = line.Length();
		if (length < 3 || line[length - 3] != '}')
			return;
		const int64_t open = line.FindLast('{');
		if (open < literalEnd)
			return;

		BString countText;
		line.CopyInto(countText, open + 1, length - open - 4);
		const int64_t count = ReadLiteralCount(countText.String());
		if (count > 0 && !ReceiveLiteral(line, count))
			return;
		literalEnd = line.Length();
	}
}

// Appends count bytes of literal data to line; false when the connection
// ended first (the bytes that came are appended all the same). The scratch
// buffer grows with the data, so an announced size costs nothing until its
// bytes arrive.
bool IMAPConnection::ReceiveLiteral(BString& line, int64_t count)
{
	constexpr size_t kFirstStep = 256 * 1024;
	const size_t total = static_cast<size_t>(count);
	std::vector<char> scratch;
	size_t received = 0;
	bool complete = true;
	while (received < total) {
		if (received == scratch.size())
			scratch.resize(std::min(total, std::max(kFirstStep, 2 * scratch.size())));
		const ssize_t got = endpoint->Receive(scratch.data() + received, scratch.size() - received, 0);
		if (got <= 0) {
			complete = false;
			break;
		}
		received += static_cast<size_t>(got);
	}
	line.Append(scratch.data(), static_cast<int64_t>(received));
	return complete;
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

void IMAPConnection::HandleResponses(const IMAPResponseList& responses)
{
	for (const IMAPResponse& response : responses)
		DispatchResponse(response);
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
