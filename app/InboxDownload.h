#ifndef OSTREL_INBOXDOWNLOAD_H
#define OSTREL_INBOXDOWNLOAD_H

#include "ExitStatus.h"
#include "MessageStore.h"

class IMAPClient;

// Copies every message of INBOX that the store at storePath does not hold
// yet into it, through client, logged in to account; then ends the
// session. kExitComplete when every new message is stored.
ExitStatus DownloadInbox(IMAPClient& client, const char* storePath, const Account& account);

#endif
