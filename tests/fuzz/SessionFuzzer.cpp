// Server bytes as the answer to a whole mailbox session over a real socket:
// the selection, fetches by UID and by number, EXPUNGE, CLOSE and LOGOUT.

#include <cstddef>
#include <cstdint>

#include "FuzzPeer.h"
#include "IMAPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	RunMailboxSession(data, size, [](IMAPClient& client, IMAPFolder& folder) {
		BString message;
		bool delivered = false;
		folder.UIDFetch(message, 1, delivered);
		if (!folder.Messages().empty())
			folder.UIDFetch(message, folder.Messages().back(), delivered);
		folder.Fetch(message, 2, delivered);
		folder.Expunge();
		client.Close(folder);
	});
	return 0;
}
