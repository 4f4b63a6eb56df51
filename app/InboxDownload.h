#ifndef OSTREL_INBOXDOWNLOAD_H
#define OSTREL_INBOXDOWNLOAD_H

class IMAPClient;

// Copies every message of INBOX that the store at storePath does not hold
// yet into it, through client, logged in; then ends the session. True when
// the run completed: every new message is stored.
bool DownloadInbox(IMAPClient& client, const char* storePath);

#endif
