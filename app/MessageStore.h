#ifndef OSTREL_MESSAGESTORE_H
#define OSTREL_MESSAGESTORE_H

#include <cstdint>
#include <optional>
#include <string>

#include "BDirectory.h"
#include "IMAPFolder.h"

// The message store: one directory of files named message<UID>, each
// holding one message of kMailbox and typed kMessageType, and the record
// of the mailbox the messages belong to.

constexpr char kMailbox[] = "INBOX";
constexpr char kMessageType[] = "message/rfc822";

// Opens the store, making it and its parents when missing. 0, or the errno
// value of the failure.
int OpenStore(BDirectory& store, const char* path);

// The UIDs of the messages in the store, sorted: one reading of the
// directory instead of a look-up for each UID of a large mailbox. None when
// the directory cannot be read.
std::optional<UIDList> StoredUIDs(const BDirectory& store);

// Whether message<uid> is in the store; stored is what StoredUIDs read.
bool IsStored(const BDirectory& store, const std::optional<UIDList>& stored, uint32_t uid);

// The account whose mailbox a store holds.
struct Account {
	std::string server; // host in lower case without a final dot, ':' and the port
	std::string user;
	std::string mailbox;

	bool operator==(const Account&) const = default;
};

// The account of the server and user answers, as typed, and mailbox.
Account AccountOf(const char* serverAnswer, const char* user, const char* mailbox);

// Whether the store may take the messages of an account's mailbox: a store
// holding messages belongs to the account and UIDVALIDITY its record names.
// A store of no messages, or one whose record (or an older record) does not
// name them, takes this account's and the mailbox's; the record is written
// whenever it is missing or incomplete, before the first new message is
// named. Prints why when the download must not go on.
class StoreCheck {
public:
	StoreCheck(const char* storePath, const Account& account, const std::optional<UIDList>& stored);

	// Whether no other account's messages are in the store.
	bool AccountPasses() const { return fAccountPasses; }
	// Whether the stored messages belong to validity, the selection's
	// UIDVALIDITY (0: the server told none).
	bool ValidityPasses(uint32_t validity);

	// 0, or the errno value of the failure.
	int Record(BDirectory& store);
	bool RecordNeeded() const { return fRecordNeeded; }
	void ReportRecordFailure(int status) const;

	enum class RecordState {
		Missing,
		Unreadable,
		Read
	};

private:
	const char* fStorePath;
	Account fAccount;
	bool fHoldsMessages;
	RecordState fState = RecordState::Missing;
	uint32_t fRecordedValidity = 0;
	uint32_t fValidity = 0; // what the record is to hold
	bool fRecordNeeded = false;
	bool fAccountPasses = true;
};

#endif
