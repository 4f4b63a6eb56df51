// Server bytes as the answer to the searches of a selected mailbox.

#include <cstddef>
#include <cstdint>

#include "FuzzPeer.h"
#include "IMAPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	RunMailboxSession(data, size, [](IMAPClient& client, IMAPFolder& folder) {
		UIDList list;
		folder.Search(list, "ALL");
		folder.UIDSearch(list, "UNSEEN");
		client.Close(folder);
	});
	return 0;
}
