#include "IMAPFolder.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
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

bool IsUntagged(const IMAPResponse& response)
{
	return response.tag == "*";
}

// The value of "[UIDVALIDITY n]": a nonzero unsigned 32-bit number, else 0.
uint32_t ReadUIDValidity(const BString& code)
{
	constexpr int64_t kPrefix = 13; // "[UIDVALIDITY "
	int64_t value = 0;
	bool negative = false;
	const char* end = ReadDecimal(code.String() + kPrefix, UINT32_MAX, false, value, negative);
	if (end == nullptr || *end != ']' || value > UINT32_MAX
		|| !std::isdigit(static_cast<unsigned char>(code[kPrefix])))
		return 0;
	return static_cast<uint32_t>(value);
}

} // namespace

IMAPFolder::IMAPFolder() = default;

IMAPFolder::IMAPFolder(const char* name) :
	name(name)
{}

IMAPFolder::IMAPFolder(const IMAPFolder& other) :
	name(other.name),
	messages(other.Messages()),
	uidValidity(other.uidValidity),
	readOnly(other.readOnly),
	recent(other.recent),
	exists(other.exists)
{}

// Assignment never hands over a connection, not even to itself.
IMAPFolder& IMAPFolder::operator=(const IMAPFolder& other)
{
	ReleaseConnection();
	if (this == &other)
		return *this;
	name = other.name;
	readOnly = other.readOnly;
	recent = other.recent;
	exists = other.exists;
	messages = other.Messages();
	uidValidity = other.uidValidity;
	return *this;
}

IMAPFolder::~IMAPFolder()
{
	// Before the other fields go: the connection's LOGOUT is still routed here.
	ReleaseConnection();
}

// The one place where a selection ends: destroys the connection, which logs
// it out if it still counts as connected, and takes this mailbox off its
// client's selected list (unless the client has let go of it already) so
// that no entry there outlives the selection.
void IMAPFolder::ReleaseConnection()
{
	if (connection == nullptr)
		return;
	connection->DropFetchSinks();
	// Its answer, should it still come, is no longer this mailbox's.
	if (pendingInit != IMAPConnection::kRefused) {
		connection->Disown(pendingInit);
		pendingInit = IMAPConnection::kRefused;
	}
	IMAPClient* client = connection->client;
	connection.reset();
	if (client != nullptr)
		client->UnSelect(this);
}

bool IMAPFolder::HandleResponse(const IMAPResponse& response)
{
	if (IsUntagged(response)) {
		if (IsKeyword(response.word, "FLAGS"))
			return true;
		if (IsKeyword(response.rest, "EXISTS")) {
			exists = ReadResponseNumber(response.word);
			ExistsReceived(exists);
			return true;
		}
		if (IsKeyword(response.rest, "RECENT")) {
			recent = ReadResponseNumber(response.word);
			RecentReceived(recent);
			return true;
		}
		if (IsKeyword(response.rest, "EXPUNGE")) {
			ExpungeReceived(ReadResponseNumber(response.word));
			return true;
		}
		if (BeginsWithKeyword(response.rest, "FETCH")) {
			Output() << "Fetched: " << ReadResponseNumber(response.word) << std::endl;
			return true;
		}
	}
	if (IsKeyword(response.word, "OK")) {
		// Noted, but left to others as well.
		if (IsUntagged(response) && BeginsWithKeyword(response.rest, "[UIDVALIDITY "))
			uidValidity = ReadUIDValidity(response.rest);
		if (BeginsWithKeyword(response.rest, "[READ-ONLY]")) {
			readOnly = true;
			return true;
		}
		if (BeginsWithKeyword(response.rest, "[READ-WRITE]")) {
			readOnly = false;
			return true;
		}
	}
	return false;
}

// The name is the last field of the text: a literal (its bytes exactly), a
// quoted string (escapes undone) or, unquoted, whatever follows the last
// space.
void IMAPFolder::HandleList(const BString& text)
{
	const int64_t length = text.Length();
	if (length == 0) {
		name = "";
		return;
	}
	LiteralSpan literal{};
	for (int64_t from = 0; NextLiteral(text, from, literal);) {
		if (literal.data + literal.count == length) {
			text.CopyInto(name, literal.data, literal.count);
			return;
		}
	}
	if (text[length - 1] == '"') {
		int64_t open = text.FindLast('"', length - 2);
		while (open > 0 && IsEscaped(text, open))
			open = text.FindLast('"', open - 1);
		BString quoted;
		text.CopyInto(quoted, open + 1, length - open - 2);
		name = QuotedBytes(quoted.String(), quoted.Length());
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

int IMAPFolder::Unselect()
{
	if (connection == nullptr)
		return kCommandNotCompleted;
	if (connection->Offers("UNSELECT"))
		connection->SendCommand("UNSELECT");
	const int result = connection->Logout();
	ReleaseConnection();
	return result;
}

int IMAPFolder::Expunge()
{
	return IMAPConnection::Run(connection.get(), "EXPUNGE");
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
	if (connection == nullptr)
		return kCommandNotCompleted;
	if (!SendInitMessages())
		return connection->Collect(IMAPConnection::kRefused);
	AwaitInitMessages();
	return initResult;
}

// The selection's own search, sent without waiting for it: its answer is
// read with whatever comes next on the mailbox connection, or when the list
// is asked for.
bool IMAPFolder::SendInitMessages()
{
	IMAPConnection::SendOptions options;
	options.take = [this](const IMAPResponse& response, const BString&) {
		if (!IsKeyword(response.word, "SEARCH"))
			return false;
		HandleSearch(messages, response.rest);
		initSearched = true;
		return true;
	};
	options.complete = [this](const IMAPResponse& completion, int result) {
		FinishInitMessages(result);
		connection->DispatchResponse(completion);
	};
	// No operation takes its result: it leaves the queue once done.
	options.detached = true;
	const IMAPConnection::Ticket sent = connection->Send("UID SEARCH ALL", std::move(options));
	if (sent == IMAPConnection::kRefused)
		return false;
	initSearched = false;
	pendingInit = sent;
	return true;
}

void IMAPFolder::FinishInitMessages(int result)
{
	// A bare "* SEARCH" is how a server says that nothing matched.
	if (result == kCommandOK && !initSearched)
		messages.clear();
	// UIDs ascend with sequence numbers: sorted, the list maps them.
	sequenceNow = messages;
	std::sort(sequenceNow.begin(), sequenceNow.end());
	sequenceNow.erase(std::unique(sequenceNow.begin(), sequenceNow.end()), sequenceNow.end());
	if (result != kCommandOK || (!sequenceNow.empty() && sequenceNow.front() == 0))
		sequenceNow.clear();
	sequenceCount = static_cast<int64_t>(sequenceNow.size());
	initResult = result;
	pendingInit = IMAPConnection::kRefused;
}

void IMAPFolder::AwaitInitMessages() const
{
	if (pendingInit != IMAPConnection::kRefused && connection != nullptr)
		connection->Wait(pendingInit);
}

// Follows the server's EXPUNGE and EXISTS reports in the sequence map. Where
// they do not fit it, nothing is known any more.
void IMAPFolder::FollowSequenceNumbers(const IMAPResponse& response)
{
	const int64_t number = ReadResponseNumber(response.word);
	if (IsKeyword(response.rest, "EXPUNGE")) {
		if (number < 1 || number > sequenceCount) {
			ForgetSequenceNumbers();
			return;
		}
		if (static_cast<uint64_t>(number) <= sequenceNow.size())
			sequenceNow.erase(sequenceNow.begin() + (number - 1));
		sequenceCount--;
	} else if (IsKeyword(response.rest, "EXISTS")) {
		// New messages: their UIDs are not known.
		if (number >= sequenceCount)
			sequenceCount = number;
		else
			ForgetSequenceNumbers();
	}
}

void IMAPFolder::ForgetSequenceNumbers()
{
	sequenceNow.clear();
	sequenceCount = 0;
}

uint32_t IMAPFolder::UIDOfSequenceNow(int64_t sequence) const
{
	if (sequence < 1 || static_cast<uint64_t>(sequence) > sequenceNow.size())
		return 0;
	return sequenceNow[static_cast<size_t>(sequence) - 1];
}

int IMAPFolder::PrivateSearch(const char* prefix, UIDList& list, const char* criteria)
{
	BString command(prefix);
	command << criteria;
	bool searched = false;
	const int result =
		IMAPConnection::Run(connection.get(), command.String(), [&](const IMAPResponse& response) {
			if (!IsKeyword(response.word, "SEARCH"))
				return false;
			HandleSearch(list, response.rest);
			searched = true;
			return true;
		});
	// A server answers every search with SEARCH data; a bare "* SEARCH" (no
	// word after the split) is how it says that nothing matched.
	if (result == kCommandOK && !searched)
		list.clear();
	return result;
}

void IMAPFolder::HandleSearch(UIDList& list, const BString& text)
{
	ReadSearchData(text, list);
}

int IMAPFolder::Fetch(BString& message, int32_t number)
{
	bool delivered = false;
	return Fetch(message, number, delivered);
}

namespace {

BString FetchCommand(int32_t number)
{
	BString command("FETCH ");
	command << number << " RFC822";
	return command;
}

BString UIDFetchCommand(uint32_t uid, FetchMode mode = FetchMode::MarkSeen)
{
	BString command("UID FETCH ");
	command << uid << (mode == FetchMode::Peek ? " BODY.PEEK[]" : " RFC822");
	return command;
}

// item is the data item that carries the message in the answer.
IMAPConnection::SendOptions FetchOptions(
	uint32_t uid, int32_t sequence, const MessageSink& sink, FetchMode mode)
{
	IMAPConnection::SendOptions options;
	const char* item = mode == FetchMode::Peek ? "BODY[]" : "RFC822";
	options.fetch = IMAPConnection::FetchWanted{uid, sequence, sink, item, false};
	return options;
}

} // namespace

int IMAPFolder::Fetch(BString& message, int32_t number, bool& delivered)
{
	return PrivateFetch(FetchCommand(number), 0, number, message, delivered);
}

int IMAPFolder::Fetch(const MessageSink& sink, int32_t number, bool& delivered)
{
	return PrivateFetch(FetchCommand(number), 0, number, sink, delivered);
}

int IMAPFolder::UIDFetch(BString& message, uint32_t uid)
{
	bool delivered = false;
	return UIDFetch(message, uid, delivered);
}

int IMAPFolder::UIDFetch(BString& message, uint32_t uid, bool& delivered)
{
	return PrivateFetch(UIDFetchCommand(uid), uid, 0, message, delivered);
}

int IMAPFolder::UIDFetch(const MessageSink& sink, uint32_t uid, bool& delivered)
{
	return PrivateFetch(UIDFetchCommand(uid), uid, 0, sink, delivered);
}

int IMAPFolder::UIDFetch(BString& message, uint32_t uid, bool& delivered, FetchMode mode)
{
	return PrivateFetch(UIDFetchCommand(uid, mode), uid, 0, message, delivered, mode);
}

int IMAPFolder::UIDFetch(const MessageSink& sink, uint32_t uid, bool& delivered, FetchMode mode)
{
	return PrivateFetch(UIDFetchCommand(uid, mode), uid, 0, sink, delivered, mode);
}

void IMAPFolder::SendUIDFetch(uint32_t uid, const MessageSink& sink)
{
	SendUIDFetch(uid, sink, FetchMode::MarkSeen);
}

void IMAPFolder::SendUIDFetch(uint32_t uid, const MessageSink& sink, FetchMode mode)
{
	if (connection != nullptr)
		connection->Send(UIDFetchCommand(uid, mode).String(), FetchOptions(uid, 0, sink, mode));
}

void IMAPFolder::SendQueued()
{
	if (connection != nullptr)
		connection->SendQueued();
}

int IMAPFolder::ReceiveUIDFetch(uint32_t& uid, bool& delivered)
{
	delivered = false;
	if (connection == nullptr)
		return kCommandNotCompleted;
	return connection->ReceiveOldestFetch(uid, delivered);
}

// The message arrives in a scratch string that replaces message only once
// it came whole, so a failed fetch leaves message as it was.
int IMAPFolder::PrivateFetch(const BString& command, uint32_t uid, int32_t sequence,
	BString& message, bool& delivered, FetchMode mode)
{
	// Room for the first megabytes at once; beyond, the string grows as the
	// bytes come, so an announced size costs nothing before they do.
	constexpr int64_t kFirstRoom = 8 << 20;
	BString scratch;
	const MessageSink sink{[&](int64_t size) {
							   scratch.Truncate(0);
							   scratch.Reserve(std::min(size, kFirstRoom));
						   },
		[&](const char* bytes, size_t size) { scratch.Append(bytes, static_cast<int64_t>(size)); }};
	const int result = PrivateFetch(command, uid, sequence, sink, delivered, mode);
	if (delivered)
		message = std::move(scratch);
	return result;
}

int IMAPFolder::PrivateFetch(const BString& command, uint32_t uid, int32_t sequence,
	const MessageSink& sink, bool& delivered, FetchMode mode)
{
	delivered = false;
	if (connection == nullptr)
		return kCommandNotCompleted;
	return connection->Collect(
		connection->Send(command.String(), FetchOptions(uid, sequence, sink, mode)), &delivered);
}

const char* IMAPFolder::ConnectionEnding() const
{
	return connection != nullptr ? connection->Ending() : "the mailbox is not selected";
}

std::ostream& IMAPFolder::Output() const
{
	return output != nullptr ? *output : std::cout;
}

void IMAPFolder::ExistsReceived(int32_t count)
{
	Output() << "Exists: " << count << std::endl;
}

void IMAPFolder::RecentReceived(int32_t count)
{
	Output() << "Recent: " << count << std::endl;
}

void IMAPFolder::ExpungeReceived(int32_t number)
{
	Output() << "Expunged: " << number << std::endl;
}
