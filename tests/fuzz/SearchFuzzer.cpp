// Server bytes as the answer to the searches of a selected mailbox.

#include <cstddef>
#include <cstdint>

#include "FuzzPeer.h"
#include "IMAPClient.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	InitializeFuzzPeer();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	IMAPConnection::tag_counter = 0;
	FuzzPeer peer({MailboxPrelude() + std::string(reinterpret_cast<const char*>(data), size)});
	{
		IMAPClient client("127.0.0.1", "alice", "secret");
		IMAPFolder folder("INBOX");
		if (client.Select(folder) == kCommandOK) {
			UIDList list;
			folder.Search(list, "ALL");
			folder.UIDSearch(list, "UNSEEN");
			client.Close(folder);
		}
	}
	return 0;
}
