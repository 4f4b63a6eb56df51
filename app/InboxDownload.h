#ifndef OSTREL_INBOXDOWNLOAD_H
#define OSTREL_INBOXDOWNLOAD_H

#include "ExitStatus.h"
#include "IMAPFolder.h"
#include "MessageStore.h"

class IMAPClient;

// Copies every message of INBOX that the store at storePath does not hold
// yet into it, through client, logged in to account, fetching in mode
// (Peek leaves the messages' flags as they are); then ends the session
// without expunging. kExitComplete when every new message is stored.
ExitStatus DownloadInbox(
	IMAPClient& client, const char* storePath, const Account& account, FetchMode mode);

#endif
