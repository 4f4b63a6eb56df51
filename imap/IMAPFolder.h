#ifndef OSTREL_IMAPFOLDER_H
#define OSTREL_IMAPFOLDER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

#include "BString.h"
#include "IMAPConnection.h"
#include "IMAPResponse.h"
#include "IMAPSyntax.h"

// Whether a fetch sets the message's \Seen flag, as RFC822 does, or leaves
// its flags alone, as BODY.PEEK[] does (its answer carries the same bytes
// as BODY[]).
enum class FetchMode {
	MarkSeen,
	Peek
};

// One mailbox: its name, the connection it is selected on (owned), its UIDs
// and the state the server reports about it. Copies never share a
// connection: a copy or an assigned-to mailbox has none.
//
// The three notifications may be overridden; their defaults print a line
// to Output(). A subclass is destroyed whole through a pointer to this
// class; the client's listings hold mailboxes of this class of its own
// making, never copies of the caller's.
class IMAPFolder {
public:
	IMAPFolder();
	explicit IMAPFolder(const char* name);
	IMAPFolder(const IMAPFolder& other);
	// Destroys a connection this mailbox holds (which logs it out), also
	// when other is this mailbox.
	IMAPFolder& operator=(const IMAPFolder& other);
	virtual ~IMAPFolder();

	// Takes the untagged data and response codes that concern the mailbox;
	// false for anything else.
	bool HandleResponse(const IMAPResponse& response);
	// Sets the name from the rest of a LIST or LSUB data response.
	void HandleList(const BString& text);

	// CLOSE and LOGOUT, then the connection is destroyed. CLOSE removes every
	// message flagged \Deleted for good. The result is that of LOGOUT. Every
	// command operation on a mailbox without a connection sends nothing and
	// returns kCommandNotCompleted.
	int Close();
	// The same without expunging: UNSELECT (RFC 3691) where the server
	// offers it, then LOGOUT; without it LOGOUT alone, which expunges
	// nothing either.
	int Unselect();
	int Expunge();

	// criteria go into the command unchanged.
	int Search(UIDList& list, const char* criteria);
	int UIDSearch(UIDList& list, const char* criteria);
	// Fills the mailbox's own UID list with UID SEARCH ALL.
	int InitMessages();

	// Fetches one whole message (RFC822) into message. message changes only
	// when the server delivers the message's literal whole; delivered tells
	// whether it did; of several literals for the message, the last is it.
	// UIDFetch takes the FETCH data whose UID item is uid; data without one
	// only through the sequence numbers as the server's EXPUNGE and EXISTS
	// reports leave them.
	int Fetch(BString& message, int32_t number);
	int Fetch(BString& message, int32_t number, bool& delivered);
	int UIDFetch(BString& message, uint32_t uid);
	int UIDFetch(BString& message, uint32_t uid, bool& delivered);
	// The same into sink, which holds the message only when delivered.
	int Fetch(const MessageSink& sink, int32_t number, bool& delivered);
	int UIDFetch(const MessageSink& sink, uint32_t uid, bool& delivered);
	// UIDFetch as mode tells: MarkSeen as above, Peek with UID FETCH n
	// BODY.PEEK[], whose BODY[] item is then the message, by the same rules.
	int UIDFetch(BString& message, uint32_t uid, bool& delivered, FetchMode mode);
	int UIDFetch(const MessageSink& sink, uint32_t uid, bool& delivered, FetchMode mode);

	// Pipelined UIDFetch: SendUIDFetch sends the command without waiting
	// (queued commands go out together before the next answers are read),
	// and sink must stay valid until ReceiveUIDFetch has taken this fetch's
	// result. ReceiveUIDFetch takes that of the oldest fetch sent ahead and
	// tells its UID. A server may answer several fetches in flight at once,
	// and complete them in any order: the data of each goes to its own sink.
	// Another command on the mailbox reads the answers that come before its
	// own; a fetch's result read so waits for ReceiveUIDFetch.
	void SendUIDFetch(uint32_t uid, const MessageSink& sink);
	void SendUIDFetch(uint32_t uid, const MessageSink& sink, FetchMode mode);
	int ReceiveUIDFetch(uint32_t& uid, bool& delivered);
	// Sends the queued commands now, so that the caller's own work overlaps
	// their round trip, not after it.
	void SendQueued();

	const char* Name() const { return name.String(); }
	bool IsSelected() const { return connection != nullptr; }
	bool IsReadOnly() const { return readOnly; }
	int32_t Recent() const { return recent; }
	int32_t Exists() const { return exists; }
	// The UIDs the selection's search found (its answer is awaited here when
	// it has not come yet).
	const UIDList& Messages() const
	{
		AwaitInitMessages();
		return messages;
	}
	// The UIDVALIDITY of the selection: UIDs name messages only together
	// with it. 0 when the server sent none.
	uint32_t UIDValidity() const { return uidValidity; }
	// Why the mailbox connection ended, in plain words; empty while it
	// goes on.
	const char* ConnectionEnding() const;
	// Where the mailbox's lines go: the output of the client that selected
	// it last, or standard output.
	std::ostream& Output() const;

	virtual void ExistsReceived(int32_t count);
	virtual void RecentReceived(int32_t count);
	virtual void ExpungeReceived(int32_t number);

private:
	friend class IMAPClient;
	friend class IMAPConnection;

	int PrivateSearch(const char* prefix, UIDList& list, const char* criteria);
	void HandleSearch(UIDList& list, const BString& text);
	int PrivateFetch(const BString& command, uint32_t uid, int32_t sequence, BString& message,
		bool& delivered, FetchMode mode = FetchMode::MarkSeen);
	int PrivateFetch(const BString& command, uint32_t uid, int32_t sequence,
		const MessageSink& sink, bool& delivered, FetchMode mode = FetchMode::MarkSeen);
	bool SendInitMessages();
	void FinishInitMessages(int result);
	void AwaitInitMessages() const;
	void FollowSequenceNumbers(const IMAPResponse& response);
	void ForgetSequenceNumbers();
	// The UID of sequence number sequence as the server's reports since the
	// selection leave it; 0 where they do not tell.
	uint32_t UIDOfSequenceNow(int64_t sequence) const;
	void ReleaseConnection();

	std::unique_ptr<IMAPConnection> connection;
	BString name;
	UIDList messages; // entry n-1 is the UID of sequence number n at the selection
	// The same, as EXPUNGE and EXISTS leave it, for the numbers the search
	// told; the UIDs of those after it, up to sequenceCount, are not known.
	// What a server announces costs nothing until it tells the UIDs.
	UIDList sequenceNow;
	int64_t sequenceCount = 0; // the messages by the server's reports
	uint32_t uidValidity = 0;
	std::ostream* output = nullptr; // the selecting client's; not owned
	// The selection's search while its answer is on its way.
	IMAPConnection::Ticket pendingInit = IMAPConnection::kRefused;
	bool initSearched = false;
	int initResult = kCommandNotCompleted;
	bool readOnly = false;
	int32_t recent = 0;
	int32_t exists = 0;
};

#endif
