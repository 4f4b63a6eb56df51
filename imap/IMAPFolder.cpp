#include "IMAPFolder.h"

#include <strings.h>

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

// The value of "[UIDVALIDITY n]": a nonzero unsigned 32-bit number, else 0.
uint32_t ReadUIDValidity(const BString& code)
{
	constexpr int64_t kPrefix = 13;	// "[UIDVALIDITY "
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

IMAPFolder::IMAPFolder(const char* name)
	:
	name(name)
{
}

IMAPFolder::IMAPFolder(const IMAPFolder& other)
	:
	name(other.name),
	messages(other.messages),
	uidValidity(other.uidValidity),
	readOnly(other.readOnly),
	recent(other.recent),
	exists(other.exists)
{
}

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
	messages = other.messages;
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
	fetchesInFlight.clear();
	IMAPClient* client = connection->client;
	connection.reset();
	if (client != nullptr)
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
		// Noted, but left to others as well.
		if (IsUntagged(response) && BeginsWith(response.rest, "[UIDVALIDITY "))
			uidValidity = ReadUIDValidity(response.rest);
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
	ReceiveFetchesInFlight();
	connection->SendCommand("CLOSE");
	const int result = connection->Logout();
	ReleaseConnection();
	return result;
}

int IMAPFolder::Expunge()
{
	ReceiveFetchesInFlight();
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
	return PrivateSearch("UID SEARCH ", messages, "ALL");
}

int IMAPFolder::PrivateSearch(const char* prefix, UIDList& list, const char* criteria)
{
	ReceiveFetchesInFlight();
	BString command(prefix);
	command << criteria;
	bool searched = false;
	const int result = IMAPConnection::Run(connection.get(), command.String(),
		[&](const IMAPResponse& response) {
			if (response.word != "SEARCH")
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

// Reads the numbers one after the other; the first thing that is not an
// unsigned 32-bit decimal ends the reading.
void ReadSearchData(const BString& text, UIDList& list)
{
	list.clear();
	int64_t number = 0;
	bool negative = false;
	for (const char* next = text.String();
			(next = ReadDecimal(next, UINT32_MAX, false, number, negative)) != nullptr
			&& number <= UINT32_MAX;)
		list.push_back(static_cast<uint32_t>(number));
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

BString UIDFetchCommand(uint32_t uid)
{
	BString command("UID FETCH ");
	command << uid << " RFC822";
	return command;
}

std::function<bool(const IMAPResponse&)> SequenceMatcher(int32_t number)
{
	return [number](const IMAPResponse& response) {
		return ReadResponseNumber(response.word) == number;
	};
}

} // namespace

int IMAPFolder::Fetch(BString& message, int32_t number, bool& delivered)
{
	return PrivateFetch(FetchCommand(number), SequenceMatcher(number), message, 0, delivered);
}

int IMAPFolder::Fetch(const MessageSink& sink, int32_t number, bool& delivered)
{
	return PrivateFetch(FetchCommand(number), SequenceMatcher(number), sink, 0, delivered);
}

int IMAPFolder::UIDFetch(BString& message, uint32_t uid)
{
	bool delivered = false;
	return UIDFetch(message, uid, delivered);
}

int IMAPFolder::UIDFetch(BString& message, uint32_t uid, bool& delivered)
{
	return PrivateFetch(UIDFetchCommand(uid), UIDMatcher(uid), message, uid, delivered);
}

int IMAPFolder::UIDFetch(const MessageSink& sink, uint32_t uid, bool& delivered)
{
	return PrivateFetch(UIDFetchCommand(uid), UIDMatcher(uid), sink, uid, delivered);
}

void IMAPFolder::SendUIDFetch(uint32_t uid, const MessageSink& sink)
{
	if (connection == nullptr)
		return;
	fetchesInFlight.push_back({UIDMatcher(uid), sink, uid, false});
	connection->SendAhead(UIDFetchCommand(uid).String());
}

int IMAPFolder::ReceiveUIDFetch(uint32_t& uid, bool& delivered)
{
	delivered = false;
	if (fetchesInFlight.empty())
		return kCommandNotCompleted;
	uid = fetchesInFlight.front().uid;
	return ReceiveOldestFetch(delivered);
}

// The UID item names the message. Without one, the sequence number maps to
// a UID through the list made at selection, which expunges since then may
// have shifted.
IMAPFolder::FetchMatcher IMAPFolder::UIDMatcher(uint32_t uid) const
{
	return [this, uid](const IMAPResponse& response) {
		if (uint32_t item = 0; FetchItemUID(response.rest, item))
			return item == uid;
		return UIDOfSequence(ReadResponseNumber(response.word)) == uid;
	};
}

// The UID of sequence number sequence by the list made at selection; 0 (no
// UID) outside it.
uint32_t IMAPFolder::UIDOfSequence(int64_t sequence) const
{
	if (sequence < 1 || static_cast<uint64_t>(sequence) > messages.size())
		return 0;
	return messages[static_cast<size_t>(sequence) - 1];
}

// The message arrives in a scratch string that replaces message only once
// it came whole, so a failed fetch leaves message as it was.
int IMAPFolder::PrivateFetch(const BString& command, const FetchMatcher& isWanted,
	BString& message, uint32_t uid, bool& delivered)
{
	// Room for the first megabytes at once; beyond, the string grows as the
	// bytes come, so an announced size costs nothing before they do.
	constexpr int64_t kFirstRoom = 8 << 20;
	BString scratch;
	const MessageSink sink{
		[&](int64_t size) {
			scratch.Truncate(0);
			scratch.Reserve(std::min(size, kFirstRoom));
		},
		[&](const char* bytes, size_t size) { scratch.Append(bytes, static_cast<int64_t>(size)); }};
	const int result = PrivateFetch(command, isWanted, sink, uid, delivered);
	if (delivered)
		message = std::move(scratch);
	return result;
}

int IMAPFolder::PrivateFetch(const BString& command, const FetchMatcher& isWanted,
	const MessageSink& sink, uint32_t uid, bool& delivered)
{
	delivered = false;
	if (connection == nullptr)
		return kCommandNotCompleted;
	ReceiveFetchesInFlight();
	fetchesInFlight.push_back({isWanted, sink, uid, false});
	connection->SendAhead(command.String());
	return ReceiveOldestFetch(delivered);
}

// Other commands wait until every fetch in flight has its answers.
void IMAPFolder::ReceiveFetchesInFlight()
{
	bool delivered = false;
	while (!fetchesInFlight.empty())
		ReceiveOldestFetch(delivered);
}

namespace {

// "* " and a number, then FETCH data: what a line must begin with for its
// literals to be a fetched message.
bool IsFetchData(const BString& line)
{
	if (line.Length() < 3 || line[0] != '*' || line[1] != ' ')
		return false;
	int64_t i = 2;
	while (i < line.Length() && std::isdigit(static_cast<unsigned char>(line[i])))
		i++;
	return i > 2 && i + 7 <= line.Length() && strncasecmp(line.String() + i, " FETCH ", 7) == 0;
}

bool FollowsRFC822Item(const BString& line, int64_t open)
{
	return open >= 7 && strncasecmp(line.String() + open - 7, "RFC822 ", 7) == 0;
}

} // namespace

// The fetch that a literal beginning now is for: the one whose UID the data
// names before the literal, else the one its sequence number maps to (also
// when it has a message already: a later literal replaces it), else the
// oldest while it has none.
IMAPFolder::FetchInFlight* IMAPFolder::ClaimantOf(const BString& line)
{
	uint32_t uid = 0;
	int64_t sequence = 0;
	bool negative = false;
	// The line is FETCH data: its sequence number follows "* ".
	if (!FetchItemUID(line, uid)
		&& ReadDecimal(line.String() + 2, INT32_MAX, false, sequence, negative) != nullptr)
		uid = UIDOfSequence(sequence);
	for (FetchInFlight& fetch : fetchesInFlight) {
		if (uid != 0 && fetch.uid == uid)
			return &fetch;
	}
	FetchInFlight* oldest = &fetchesInFlight.front();
	return !oldest->delivered ? oldest : nullptr;
}

// The fetch in flight that FETCH data is for. The UID item, read once,
// names it; data without one goes by each fetch's own matching.
IMAPFolder::FetchInFlight* IMAPFolder::OwnerOf(const IMAPResponse& response)
{
	if (!BeginsWith(response.rest, "FETCH"))
		return nullptr;
	uint32_t item = 0;
	const bool named = FetchItemUID(response.rest, item);
	for (FetchInFlight& fetch : fetchesInFlight) {
		if (named && fetch.uid != 0 ? fetch.uid == item : fetch.isWanted(response))
			return &fetch;
	}
	return nullptr;
}

// Reads the answers of the oldest fetch in flight. A message is the RFC822
// literal of the FETCH data that a fetch wants, or its first literal when
// none follows the RFC822 item; it streams into that fetch's sink as it
// comes and counts as delivered when all its bytes came. FETCH data that no
// fetch in flight wants is dispatched.
int IMAPFolder::ReceiveOldestFetch(bool& delivered)
{
	bool literalSeen = false;	// in the response being read
	bool claimedRFC822 = false;
	FetchInFlight* claimant = nullptr;
	int64_t expected = 0;
	int64_t received = 0;
	IMAPConnection::LiteralStream stream{
		[&](const BString& line, int64_t count) {
			const bool first = !literalSeen;
			literalSeen = true;
			if (!IsFetchData(line))
				return false;
			const bool afterRFC822 = FollowsRFC822Item(line, line.FindLast('{'));
			if (!(first || (afterRFC822 && !claimedRFC822)))
				return false;
			claimant = ClaimantOf(line);
			if (claimant == nullptr)
				return false;
			claimant->delivered = false;
			claimedRFC822 = afterRFC822;
			expected = count;
			received = 0;
			claimant->sink.begin(count);
			return true;
		},
		[&](const char* bytes, size_t size) {
			received += static_cast<int64_t>(size);
			claimant->sink.write(bytes, size);
		}};
	auto handle = [&](IMAPResponse& response, const BString&) {
		FetchInFlight* owner = OwnerOf(response);
		if (owner != nullptr && owner == claimant && received == expected)
			owner->delivered = true;
		literalSeen = claimedRFC822 = false;
		claimant = nullptr;
		if (owner == nullptr)
			connection->DispatchResponse(response);
	};
	const int result = connection->ReadAhead(handle, &stream);
	delivered = fetchesInFlight.front().delivered;
	fetchesInFlight.pop_front();
	return result;
}

bool FetchItemUID(const BString& text, uint32_t& uid)
{
	const int64_t length = text.Length();
	LiteralSpan literal{};
	int64_t nextLiteralFrom = 0;
	bool haveLiteral = NextLiteral(text, nextLiteralFrom, literal);
	bool quoted = false;
	for (int64_t i = 0; i < length; i++) {
		if (haveLiteral && i == literal.data) {
			i += literal.count - 1;
			haveLiteral = NextLiteral(text, nextLiteralFrom, literal);
			continue;
		}
		const char c = text[i];
		if (quoted) {
			if (c == '\\')
				i++;
			else if (c == '"')
				quoted = false;
			continue;
		}
		if (c == '"') {
			quoted = true;
			continue;
		}
		const bool startsItem = i > 0 && (text[i - 1] == '(' || text[i - 1] == ' ');
		if (!startsItem || i + 4 >= length || strncasecmp(text.String() + i, "UID ", 4) != 0)
			continue;
		int64_t value = 0;
		bool negative = false;
		const char* digits = text.String() + i + 4;
		if (!std::isdigit(static_cast<unsigned char>(*digits)))
			continue;
		const char* end = ReadDecimal(digits, UINT32_MAX, false, value, negative);
		if (end != nullptr && value <= UINT32_MAX && (*end == ' ' || *end == ')' || *end == '\0')) {
			uid = static_cast<uint32_t>(value);
			return true;
		}
	}
	return false;
}

const char* IMAPFolder::ConnectionEnding() const
{
	return connection != nullptr ? connection->Ending() : "the mailbox is not selected";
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
