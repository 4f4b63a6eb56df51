#ifndef OSTREL_MESSAGESTORE_H
#define OSTREL_MESSAGESTORE_H

#include <cstdint>
#include <optional>

#include "BDirectory.h"
#include "IMAPFolder.h"

// The message store: one directory of files named message<UID>, each
// holding one message of kMailbox and typed kMessageType, and the record
// of the mailbox the messages belong to.

constexpr char kMailbox[] = "INBOX";
constexpr char kMessageType[] = "message/rfc822";

// Opens the store, making it and its parents when missing, and removes the
// files in the making that runs now gone left. 0, or the errno value of the
// failure.
int OpenStore(BDirectory& store, const char* path);

// The UIDs of the messages in the store, sorted: one reading of the
// directory instead of a look-up for each UID of a large mailbox. None when
// the directory cannot be read.
std::optional<UIDList> StoredUIDs(const BDirectory& store);

// Whether message<uid> is in the store; stored is what StoredUIDs read.
bool IsStored(const BDirectory& store, const std::optional<UIDList>& stored, uint32_t uid);

// Whether the stored messages belong to the mailbox's UIDVALIDITY; a store
// of no messages, or of messages from before the record was kept, takes the
// mailbox's, recorded before its first new message is named. Prints why
// when the download must not go on.
class ValidityCheck {
public:
	ValidityCheck(const IMAPFolder& mailbox, const char* storePath,
		const std::optional<UIDList>& stored);

	bool Passes() const { return fPasses; }

	// Before the first new message is named. 0, or the errno value of the
	// failure.
	int Record(BDirectory& store);
	bool RecordNeeded() const { return fRecordNeeded; }
	void ReportRecordFailure(int status) const;

private:
	uint32_t fValidity;
	const char* fStorePath;
	bool fRecordNeeded = false;
	bool fPasses = true;
};

#endif
