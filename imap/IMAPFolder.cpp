#include "IMAPFolder.h"

#include <cctype>
#include <iostream>

#include "IMAPClient.h"
#include "IMAPConnection.h"

namespace {

// A quote at position is escaped when an odd number of backslashes stands
// directly before it.
bool IsEscaped(const BString& text, int64_t position)
{
	int64_t backslashes = 0;
	for (int64_t i = position - 1; i >= 0 && text[i] == '\\'; i--)
		backslashes++;
	return backslashes % 2 == 1;
}

BString Unescaped(const BString& quoted)
{
	BString plain;
	for (int64_t i = 0; i < quoted.Length(); i++) {
		const char c = quoted[i];
		if (c == '\\' && i + 1 < quoted.Length() && (quoted[i + 1] == '\\' || quoted[i + 1] == '"'))
			plain += quoted[++i];
		else
			plain += c;
	}
	return plain;
}

bool IsUntagged(const IMAPResponse& response)
{
	return response.tag == "*";
}

bool BeginsWith(const BString& text, const char* prefix)
{
	return text.Compare(prefix, static_cast<int64_t>(std::char_traits<char>::length(prefix))) == 0;
}

} // namespace

IMAPFolder::IMAPFolder() = default;

IMAPFolder::IMAPFolder(const char* name)
	:
	name(name)
{
}

IMAPFolder::IMAPFolder(const IMAPFolder& other)
	:
	name(other.name),
	messages(other.messages),
	readOnly(other.readOnly),
	recent(other.recent),
	exists(other.exists)
{
}

IMAPFolder& IMAPFolder::operator=(const IMAPFolder& other)
{
	if (this == &other)
		return *this;
	ReleaseConnection();
	name = other.name;
	readOnly = other.readOnly;
	recent = other.recent;
	exists = other.exists;
	messages = other.messages;
	return *this;
}

IMAPFolder::~IMAPFolder()
{
	// Before the other fields go: the connection's LOGOUT is still routed here.
	ReleaseConnection();
}

// Destroys the connection, which logs it out if it still counts as
// connected, and takes this mailbox off its client's selected list so that
// no entry there outlives the selection.
void IMAPFolder::ReleaseConnection()
{
	if (connection == nullptr)
		return;
	IMAPClient* client = connection->client;
	connection.reset();
	client->UnSelect(this);
}

bool IMAPFolder::HandleResponse(const IMAPResponse& response)
{
	if (IsUntagged(response)) {
		if (response.word == "FLAGS")
			return true;
		if (response.rest == "EXISTS") {
			exists = ReadResponseNumber(response.word);
			ExistsReceived(exists);
			return true;
		}
		if (response.rest == "RECENT") {
			recent = ReadResponseNumber(response.word);
			RecentReceived(recent);
			return true;
		}
		if (response.rest == "EXPUNGE") {
			ExpungeReceived(ReadResponseNumber(response.word));
			return true;
		}
		if (BeginsWith(response.rest, "FETCH")) {
			std::cout << "Fetched: " << ReadResponseNumber(response.word) << std::endl;
			return true;
		}
	}
	if (response.word == "OK") {
		if (BeginsWith(response.rest, "[READ-ONLY]")) {
			readOnly = true;
			return true;
		}
		if (BeginsWith(response.rest, "[READ-WRITE]")) {
			readOnly = false;
			return true;
		}
	}
	return false;
}

// The name is the last field of the text: a quoted string (escapes undone)
// or, unquoted, whatever follows the last space.
void IMAPFolder::HandleList(const BString& text)
{
	const int64_t length = text.Length();
	if (length == 0) {
		name = "";
		return;
	}
	if (text[length - 1] == '"') {
		int64_t open = text.FindLast('"', length - 2);
		while (open > 0 && IsEscaped(text, open))
			open = text.FindLast('"', open - 1);
		BString quoted;
		text.CopyInto(quoted, open + 1, length - open - 2);
		name = Unescaped(quoted);
		return;
	}
	const int64_t space = text.FindLast(' ');
	text.CopyInto(name, space + 1, length - space - 1);
}

int IMAPFolder::Close()
{
	if (connection == nullptr)
		return kCommandNotCompleted;
	connection->SendCommand("CLOSE");
	const int result = connection->Logout();
	ReleaseConnection();
	return result;
}

int IMAPFolder::Expunge()
{
	if (connection == nullptr)
		return kCommandNotCompleted;
	return connection->SendCommand("EXPUNGE");
}

int IMAPFolder::Search(UIDList& list, const char* criteria)
{
	return PrivateSearch("SEARCH ", list, criteria);
}

int IMAPFolder::UIDSearch(UIDList& list, const char* criteria)
{
	return PrivateSearch("UID SEARCH ", list, criteria);
}

int IMAPFolder::InitMessages()
{
	return PrivateSearch("UID SEARCH ", messages, "ALL");
}

int IMAPFolder::PrivateSearch(const char* prefix, UIDList& list, const char* criteria)
{
	if (connection == nullptr)
		return kCommandNotCompleted;
	BString command(prefix);
	command << criteria;
	IMAPResponseList responses;
	const int result = connection->SendCommand(command.String(), responses);

	bool searched = false;
	for (const IMAPResponse& response : responses) {
		if (response.word == "SEARCH") {
			HandleSearch(list, response.rest);
			searched = true;
		} else
			connection->DispatchResponse(response);
	}
	// A server answers every search with SEARCH data; a bare "* SEARCH" (no
	// word after the split) is how it says that nothing matched.
	if (result == kCommandOK && !searched)
		list.clear();
	return result;
}

// Reads the numbers one after the other; the first thing that is not an
// unsigned 32-bit decimal ends the reading.
void IMAPFolder::HandleSearch(UIDList& list, const BString& text)
{
	list.clear();
	const unsigned char* next = reinterpret_cast<const unsigned char*>(text.String());
	for (;;) {
		while (std::isspace(*next))
			next++;
		if (!std::isdigit(*next))
			return;
		uint64_t number = 0;
		for (; std::isdigit(*next); next++) {
			number = number * 10 + (*next - '0');
			if (number > UINT32_MAX)
				return;
		}
		list.push_back(static_cast<uint32_t>(number));
	}
}

int IMAPFolder::Fetch(BString& message, int32_t number)
{
	bool delivered = false;
	return Fetch(message, number, delivered);
}

int IMAPFolder::Fetch(BString& message, int32_t number, bool& delivered)
{
	BString command("FETCH ");
	command << number << " RFC822";
	return PrivateFetch(command, [number](int32_t sequence) { return sequence == number; },
		message, delivered);
}

int IMAPFolder::UIDFetch(BString& message, uint32_t uid)
{
	bool delivered = false;
	return UIDFetch(message, uid, delivered);
}

int IMAPFolder::UIDFetch(BString& message, uint32_t uid, bool& delivered)
{
	BString command("UID FETCH ");
	command << uid << " RFC822";
	// The server reports sequence numbers; they map to UIDs through the list
	// made at selection.
	auto isWanted = [this, uid](int32_t sequence) {
		return sequence >= 1 && static_cast<uint64_t>(sequence) <= messages.size()
			&& messages[static_cast<size_t>(sequence) - 1] == uid;
	};
	return PrivateFetch(command, isWanted, message, delivered);
}

int IMAPFolder::PrivateFetch(const BString& command, const std::function<bool(int32_t)>& isWanted,
	BString& message, bool& delivered)
{
	delivered = false;
	if (connection == nullptr)
		return kCommandNotCompleted;
	IMAPResponseList responses;
	const int result = connection->SendCommand(command.String(), responses);
	for (const IMAPResponse& response : responses) {
		if (BeginsWith(response.rest, "FETCH") && isWanted(ReadResponseNumber(response.word))) {
			if (HandleFetch(message, response.rest))
				delivered = true;
		} else
			connection->DispatchResponse(response);
	}
	return result;
}

// Replaces message with the literal of FETCH data whose announcement ends
// its line and whose bytes all came; other data (flags alone, a literal cut
// short) leaves message as it was.
bool IMAPFolder::HandleFetch(BString& message, const BString& text)
{
	const int64_t open = text.FindFirst('{');
	const int64_t lineEnd = text.FindFirst('\n');
	if (open < 0 || lineEnd < open + 3 || text[lineEnd - 1] != '\r' || text[lineEnd - 2] != '}')
		return false;
	BString countText;
	text.CopyInto(countText, open + 1, lineEnd - open - 3);
	const int64_t count = ReadLiteralCount(countText.String());
	if (count < 0 || count > text.Length() - lineEnd - 1)
		return false;
	text.CopyInto(message, lineEnd + 1, count);
	return true;
}

void IMAPFolder::ExistsReceived(int32_t count)
{
	std::cout << "Exists: " << count << std::endl;
}

void IMAPFolder::RecentReceived(int32_t count)
{
	std::cout << "Recent: " << count << std::endl;
}

void IMAPFolder::ExpungeReceived(int32_t number)
{
	std::cout << "Expunged: " << number << std::endl;
}
