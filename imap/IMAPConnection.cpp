#include "IMAPConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <utility>

#include "BNetEndpoint.h"
#include "IMAPClient.h"
#include "IMAPCompression.h"
#include "IMAPFolder.h"

std::atomic<int32_t> IMAPConnection::tag_counter{0};

namespace {

// The result of a completion whose tag is the command's.
int CompletionResult(const IMAPResponse& completion)
{
	if (IsKeyword(completion.word, "OK"))
		return kCommandOK;
	if (IsKeyword(completion.word, "NO"))
		return kCommandNO;
	if (IsKeyword(completion.word, "BAD"))
		return kCommandBAD;
	return kCommandOther;
}

// The data items that may carry a fetch's message: RFC822, and BODY[] in
// answer to BODY.PEEK[].
constexpr const char* kMessageItems[] = {"RFC822", "BODY[]"};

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
	// Wraps after 2^31 commands, as atomic arithmetic does; no other memory
	// depends on the count.
	tag << IMAPConnection::tag_counter.fetch_add(1, std::memory_order_relaxed);
	return tag;
}

} // namespace

IMAPConnection::IMAPConnection(IMAPClient* client) :
	client(client)
{}

IMAPConnection::~IMAPConnection()
{
	if (connected)
		Logout();
}

int IMAPConnection::SendCommand(const char* command, IMAPResponseList& responses)
{
	// Collected responses are held at once; their text outside literals
	// counts against the same limit as one line.
	constexpr int64_t kOverhead = sizeof(IMAPResponse);
	int64_t collected = 0;
	const auto collect = [&](const IMAPResponse& response) {
		collected += kOverhead + response.tag.Length() + response.word.Length();
		collected += std::min<int64_t>(response.rest.Length(), kLineLimit);
		if (collected > kLineLimit)
			EndConnection("the server sent more than 64 MiB of responses to one command");
		responses.push_back(response);
	};
	SendOptions options;
	options.take = [&](const IMAPResponse& response, const BString&) {
		collect(response);
		return true;
	};
	options.complete = [&](const IMAPResponse& completion, int) { collect(completion); };
	options.joinsLiterals = true;
	return Exchange(command, std::move(options));
}

int IMAPConnection::SendCommand(const char* command)
{
	return Exchange(command, {});
}

int IMAPConnection::Run(IMAPConnection* connection, const char* command, const ResponseTaker& take)
{
	if (connection == nullptr)
		return kCommandNotCompleted;
	SendOptions options;
	if (take != nullptr)
		options.take = [&take](
						   const IMAPResponse& response, const BString&) { return take(response); };
	return connection->Exchange(command, std::move(options));
}

// Sends command and waits for its completion.
int IMAPConnection::Exchange(const char* command, SendOptions options)
{
	return Collect(Send(command, std::move(options)));
}

IMAPConnection::Ticket IMAPConnection::Send(const char* command, SendOptions options)
{
	if (std::strpbrk(command, "\r\n") != nullptr) {
		refusal = kCommandBAD;
		return kRefused;
	}
	if (endpoint == nullptr) {
		refusal = kCommandNotCompleted;
		return kRefused;
	}
	Command& entry = inFlight.emplace_back();
	entry.ticket = nextTicket++;
	entry.tag = NextTag();
	entry.take = std::move(options.take);
	entry.complete = std::move(options.complete);
	entry.joinsLiterals = options.joinsLiterals;
	entry.collected = options.detached;
	entry.awaitsContinuation = options.awaitsContinuation;
	entry.fetch = std::move(options.fetch);
	try {
		queued << entry.tag << ' ' << command << "\r\n";
	} catch (const std::bad_alloc&) {
		EndConnection("no memory for the command");
	}
	if (ended)
		entry.result = kCommandNotCompleted;
	return entry.ticket;
}

IMAPConnection::Ticket IMAPConnection::Send(const char* command)
{
	return Send(command, SendOptions());
}

IMAPConnection::Command* IMAPConnection::Find(Ticket ticket)
{
	if (inFlight.empty() || ticket < inFlight.front().ticket)
		return nullptr;
	const uint64_t index = ticket - inFlight.front().ticket;
	return index < inFlight.size() ? &inFlight[index] : nullptr;
}

int IMAPConnection::Collect(Ticket ticket, bool* delivered)
{
	if (ticket == kRefused)
		return refusal;
	Command* entry = Find(ticket);
	if (entry == nullptr)
		return kCommandNotCompleted;
	Wait(ticket);
	const int result = entry->result;
	if (delivered != nullptr)
		*delivered = entry->fetch.has_value() && entry->fetch->delivered;
	entry->collected = true;
	// Entries sent without an operation waiting for them leave once done.
	while (!inFlight.empty() && inFlight.front().collected && inFlight.front().result >= 0)
		inFlight.pop_front();
	return result;
}

void IMAPConnection::Wait(Ticket ticket)
{
	Command* entry = Find(ticket);
	if (entry == nullptr)
		return;
	SendQueued();
	try {
		while (entry->result < 0)
			ReadResponse();
	} catch (const std::bad_alloc&) {
		// More than memory holds: the server's data cannot be taken, so the
		// connection cannot go on.
		EndConnection("the server sent more than memory holds");
		EndAllCommands();
	}
}

void IMAPConnection::Disown(Ticket ticket)
{
	if (Command* entry = Find(ticket); entry != nullptr) {
		entry->take = nullptr;
		entry->complete = nullptr;
	}
}

int IMAPConnection::Result(Ticket ticket)
{
	const Command* entry = Find(ticket);
	return entry != nullptr ? entry->result : kCommandNotCompleted;
}

const BString& IMAPConnection::Tag(Ticket ticket)
{
	return Find(ticket)->tag;
}

bool IMAPConnection::AwaitsContinuation(Ticket ticket)
{
	const Command* entry = Find(ticket);
	return entry != nullptr && entry->awaitsContinuation;
}

void IMAPConnection::AwaitContinuation(Ticket ticket)
{
	if (Command* entry = Find(ticket); entry != nullptr)
		entry->awaitsContinuation = true;
}

const BString& IMAPConnection::Challenge(Ticket ticket)
{
	return Find(ticket)->challenge;
}

// One send for every command line queued. Lines that carried a secret are
// overwritten once sent.
void IMAPConnection::SendQueued()
{
	if (queued.Length() == 0 || endpoint == nullptr)
		return;
	AwaitCompression();
	std::string_view bytes(queued.String(), static_cast<size_t>(queued.Length()));
	if (compression != nullptr && !compression->Deflate(bytes, bytes))
		EndConnection("no memory to compress the commands");
	else if (endpoint->Send(bytes.data(), bytes.size(), 0) < 0)
		EndSending();
	if (std::exchange(queuedSecret, false))
		Wipe(queued);
	queued.Truncate(0);
}

// The string keeps its block when it is emptied and filled again, so the
// zeros land on the bytes themselves.
void IMAPConnection::Wipe(BString& text)
{
	const int64_t length = text.Length();
	text.Truncate(0);
	if (length > 0)
		explicit_bzero(text.AppendSpace(length), static_cast<size_t>(length));
	text.Truncate(0);
}

// Reads one response and hands it to its owner: a completion to the command
// of its tag, FETCH data to the fetch it is for, other untagged data to the
// oldest command that takes it, and the rest to DispatchResponse.
void IMAPConnection::ReadResponse()
{
	BString line;
	fetchReading = {};
	const LiteralStream stream{
		[this](const BString& so_far, int64_t count) { return ClaimLiteral(so_far, count); },
		[this](const char* bytes, size_t size) { StreamClaimed(bytes, size); }};
	if (!GetLine(line, &stream)) {
		EndAllCommands();
		return;
	}
	IMAPResponse response;
	response.Set(line);
	if (line[0] == '+') {
		TakeContinuation(line);
		return;
	}
	NoteCapabilities(response, line);
	ShowAlert(response, Output());
	if (line[0] != '*') {
		Complete(response);
		return;
	}
	if (IsFetchData(line) && TakeFetchData(response))
		return;
	if (selected != nullptr)
		selected->FollowSequenceNumbers(response);
	// A server may run commands side by side: of two searches in flight,
	// each takes one SEARCH response before either takes a second.
	for (const bool again : {false, true}) {
		for (Command& entry : inFlight) {
			if (entry.result >= 0 || entry.take == nullptr || entry.tookData != again)
				continue;
			if (entry.take(response, line)) {
				entry.tookData = true;
				return;
			}
		}
	}
	DispatchResponse(response);
}

void IMAPConnection::Complete(const IMAPResponse& completion)
{
	Command* entry = InFlightByTag(completion.tag);
	if (entry == nullptr) {
		BString reason("the server completed ");
		reason << (completion.tag.Length() > 0 ? completion.tag.String() : "an untagged line")
			   << ", which no command in flight carries";
		EndConnection(reason.String());
		EndAllCommands();
		return;
	}
	entry->result = CompletionResult(completion);
	if (entry->result != kCommandOK)
		lastRefused = completion;
	if (entry->complete != nullptr)
		entry->complete(completion, entry->result);
	else
		DispatchResponse(completion);
}

IMAPConnection::Command* IMAPConnection::InFlightByTag(const BString& tag)
{
	for (Command& entry : inFlight) {
		if (entry.result < 0 && entry.tag == tag)
			return &entry;
	}
	return nullptr;
}

// A go-ahead for a literal that no command waits for shifts everything
// after it: the connection cannot go on.
void IMAPConnection::TakeContinuation(const BString& line)
{
	for (Command& entry : inFlight) {
		if (entry.result < 0 && entry.awaitsContinuation) {
			entry.awaitsContinuation = false;
			// "+", a space, the text and the line end.
			int64_t end = line.Length();
			while (end > 1 && (line[end - 1] == '\n' || line[end - 1] == '\r'))
				end--;
			const int64_t start = line.Length() > 1 && line[1] == ' ' ? 2 : 1;
			line.CopyInto(entry.challenge, start, end - start);
			return;
		}
	}
	EndConnection("the server sent a go-ahead that no command asked for");
	EndAllCommands();
}

// The connection ended: every command still in flight is given the empty
// line as its completion, with kCommandNotCompleted.
void IMAPConnection::EndAllCommands()
{
	EndConnection("the server closed the connection");
	const IMAPResponse ending;
	for (Command& entry : inFlight) {
		if (entry.result >= 0)
			continue;
		entry.result = kCommandNotCompleted;
		entry.awaitsContinuation = false;
		if (entry.complete != nullptr)
			entry.complete(ending, entry.result);
		else
			DispatchResponse(ending);
	}
}

// Fetches in flight. A FETCH response belongs to a fetch through its UID
// item, else through the selected mailbox's sequence numbers as they stand
// after every EXPUNGE and EXISTS; where neither tells, it is unsolicited.

int IMAPConnection::ReceiveOldestFetch(uint32_t& uid, bool& delivered)
{
	delivered = false;
	for (Command& entry : inFlight) {
		if (!entry.collected && entry.fetch.has_value()) {
			uid = entry.fetch->uid;
			return Collect(entry.ticket, &delivered);
		}
	}
	return kCommandNotCompleted;
}

// A mailbox that goes away takes its sinks with it: the answers still on
// their way are read into nothing.
void IMAPConnection::DropFetchSinks()
{
	for (Command& entry : inFlight) {
		if (entry.fetch.has_value())
			entry.fetch->sink = {};
	}
}

// The uncompleted fetch that FETCH data with this sequence number and UID
// item (0: none) is for; none when it is for none, or nothing tells (then
// known is false).
IMAPConnection::Command* IMAPConnection::FetchFor(int64_t sequence, uint32_t uid, bool* known)
{
	if (uid == 0 && selected != nullptr)
		uid = selected->UIDOfSequenceNow(sequence);
	if (known != nullptr)
		*known = uid != 0;
	for (Command& entry : inFlight) {
		if (entry.result >= 0 || !entry.fetch.has_value())
			continue;
		const FetchWanted& fetch = *entry.fetch;
		if (fetch.uid != 0 ? uid != 0 && fetch.uid == uid : fetch.sequence == sequence)
			return &entry;
	}
	return nullptr;
}

IMAPConnection::Command* IMAPConnection::OldestFetchInFlight()
{
	for (Command& entry : inFlight) {
		if (entry.result < 0 && entry.fetch.has_value())
			return &entry;
	}
	return nullptr;
}

// A fetch's message is the value of the last item of the FETCH data for it
// that is its message item (RFC822, or BODY[] for a peek), or, where no
// such item has a value, its first literal; later data for the same fetch
// replaces it. A literal that may be the message streams into that fetch's
// sink as it comes, and each that follows the message item starts the sink
// again; a quoted string or NIL is taken with the whole data
// (TakeFetchData). Other literals are joined to their line where a command
// collects what it gets, or where a UID item after them may still name
// their fetch, and dropped unread where only fetches would see them.
IMAPConnection::LiteralUse IMAPConnection::ClaimLiteral(const BString& line, int64_t count)
{
	const bool first = !fetchReading.literalSeen;
	fetchReading.literalSeen = true;
	if (!IsFetchData(line))
		return LiteralUse::Join;
	const int64_t open = line.FindLast('{');
	Command* owner = nullptr;
	bool known = true;
	const auto followsMessageItem = [&](const char* item) {
		return LiteralFollowsItem(line, open, item);
	};
	if (first || std::ranges::any_of(kMessageItems, followsMessageItem)) {
		uint32_t uid = 0;
		FetchItemUID(line, uid);
		owner = FetchFor(FetchSequence(line), uid, &known);
	}
	if (owner != nullptr && !first && !LiteralFollowsItem(line, open, owner->fetch->item))
		owner = nullptr;
	if (owner == nullptr)
		return CollectsLiterals() || !known ? LiteralUse::Join : LiteralUse::Skip;
	fetchReading.claimant = owner->ticket;
	fetchReading.expected = count;
	fetchReading.received = 0;
	owner->fetch->delivered = false;
	if (owner->fetch->sink.begin != nullptr)
		owner->fetch->sink.begin(count);
	return LiteralUse::Stream;
}

void IMAPConnection::StreamClaimed(const char* bytes, size_t size)
{
	fetchReading.received += static_cast<int64_t>(size);
	const MessageSink& sink = Find(fetchReading.claimant)->fetch->sink;
	if (sink.write != nullptr)
		sink.write(bytes, size);
}

bool IMAPConnection::CollectsLiterals() const
{
	for (const Command& entry : inFlight) {
		if (entry.result < 0 && entry.joinsLiterals)
			return true;
	}
	return false;
}

// Whole FETCH data: the fetch it is for takes it when it carried that
// fetch's message (or NIL in its place), or when that fetch is the oldest in
// flight (whose answers come now, as when one fetch at a time is sent).
// Anything else is left to be routed as unsolicited.
bool IMAPConnection::TakeFetchData(const IMAPResponse& response)
{
	uint32_t uid = 0;
	FetchItemUID(response.rest, uid);
	Command* owner = FetchFor(ReadResponseNumber(response.word), uid);
	if (owner == nullptr)
		return false;
	FetchWanted& fetch = *owner->fetch;
	const FetchItemValue value = LastFetchItem(response.rest, fetch.item);
	if (value.kind == FetchItemValue::Kind::Quoted) {
		const BString message = QuotedBytes(response.rest.String() + value.open + 1, value.length);
		if (fetch.sink.begin != nullptr)
			fetch.sink.begin(message.Length());
		if (fetch.sink.write != nullptr)
			fetch.sink.write(message.String(), static_cast<size_t>(message.Length()));
		fetch.delivered = true;
		return true;
	}
	if (value.kind == FetchItemValue::Kind::Nil) {
		fetch.delivered = false;
		return true;
	}
	if (owner->ticket == fetchReading.claimant && fetchReading.received == fetchReading.expected) {
		fetch.delivered = true;
		return true;
	}
	// Named only by a UID item after it, the message was held with its line.
	if (fetchReading.claimant == kRefused && DeliverJoinedMessage(response.rest, fetch))
		return true;
	return owner == OldestFetchInFlight();
}

// The message literal of FETCH data whose literals are joined: the last
// that is the value of the fetch's message item, else the first.
bool IMAPConnection::DeliverJoinedMessage(const BString& text, FetchWanted& fetch)
{
	LiteralSpan literal{};
	LiteralSpan message{};
	bool found = false;
	for (int64_t from = 0; NextLiteral(text, from, literal);) {
		if (!found || LiteralFollowsItem(text, literal.open, fetch.item))
			message = literal;
		found = true;
	}
	if (!found || message.data + message.count > text.Length())
		return false;
	if (fetch.sink.begin != nullptr)
		fetch.sink.begin(message.count);
	if (fetch.sink.write != nullptr)
		fetch.sink.write(text.String() + message.data, static_cast<size_t>(message.count));
	fetch.delivered = true;
	return true;
}

// Reads one line, with every literal it announces joined to it, streamed
// to stream or dropped, as stream decides. True when the line came whole;
// otherwise the connection has ended.
bool IMAPConnection::GetLine(BString& line, const LiteralStream* stream)
{
	for (;;) {
		switch (reader.Next()) {
			case IMAPReader::Piece::Line:
				line = reader.TakeLine();
				return true;
			case IMAPReader::Piece::Literal: {
				const LiteralUse use = stream != nullptr
					? stream->claims(reader.Line(), reader.LiteralSize())
					: LiteralUse::Join;
				reader.TakeLiteral(use == LiteralUse::Join ? IMAPReader::Take::Join
						: use == LiteralUse::Stream        ? IMAPReader::Take::Stream
														   : IMAPReader::Take::Skip);
				break;
			}
			case IMAPReader::Piece::LiteralData: {
				const std::string_view data = reader.Data();
				stream->write(data.data(), data.size());
				break;
			}
			case IMAPReader::Piece::TooLong:
				EndConnection("the server sent a line of more than 64 MiB");
				return false;
			case IMAPReader::Piece::None:
				if (!ReceiveMore())
					return false;
				break;
		}
	}
}

// Feeds the reader what the endpoint has, waiting for it. Compressed, the
// bytes are inflated a piece at a time, and more are received only once the
// inflater has used all it had, so that memory stays bounded.
bool IMAPConnection::ReceiveMore()
{
	if (receiveBuffer == nullptr)
		receiveBuffer = std::make_unique<char[]>(kReceivePiece);
	for (;;) {
		if (compression != nullptr) {
			const IMAPCompression::Inflated inflated = compression->Inflate(reader);
			if (inflated == IMAPCompression::Inflated::Fed)
				return true;
			if (inflated != IMAPCompression::Inflated::NeedInput) {
				EndConnection(inflated == IMAPCompression::Inflated::Corrupt
						? "the server's compressed data is corrupt"
						: "no memory to inflate the server's data");
				return false;
			}
		}
		const ssize_t got = endpoint->Receive(receiveBuffer.get(), kReceivePiece, 0);
		if (got <= 0) {
			EndReceiving(got);
			return false;
		}
		if (compression == nullptr) {
			reader.Feed(receiveBuffer.get(), static_cast<size_t>(got));
			return true;
		}
		compression->Give(receiveBuffer.get(), static_cast<size_t>(got));
	}
}

// The endpoint stays, closed, so that nothing more is sent or read on it.
// The first reason given is the one kept.
std::ostream& IMAPConnection::Output() const
{
	return client != nullptr ? client->Output() : std::cout;
}

void IMAPConnection::EndConnection(const char* reason)
{
	if (ending.Length() == 0)
		ending = reason;
	ended = true;
	if (endpoint != nullptr)
		endpoint->Close();
}

// A send that failed: nothing more can go out, nor come back for it.
void IMAPConnection::EndSending()
{
	const int error = errno;
	BString reason;
	if (error == ETIMEDOUT)
		reason << "the server took nothing for " << SilenceText(silenceLimit);
	else
		reason << "the connection failed: " << strerror(error);
	EndConnection(reason.String());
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
	// Sent unasked at login, as Dovecot does to a client that asked before:
	// noted for Offers as it was read.
	if (response.tag == "*" && IsKeyword(response.word, "CAPABILITY"))
		return true;
	if (!IsKeyword(response.word, "BYE"))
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
	Output() << "Server Disconnected: " << text << '\n';
}
