// ostrel_fetch_memory HOST USER PASSWORD: fetches every message of INBOX
// into one BString with the library's in-memory UIDFetch and prints the
// size of the largest; bench/compare measures its peak RSS.

#include <cstdio>

#include "IMAPClient.h"
#include "IMAPFolder.h"

namespace {

// Quiet: the bench reads only the last line.
class QuietFolder : public IMAPFolder {
public:
	using IMAPFolder::IMAPFolder;
	void ExistsReceived(int32_t) override {}
	void RecentReceived(int32_t) override {}
	void ExpungeReceived(int32_t) override {}
};

} // namespace

int main(int argc, char* argv[])
{
	if (argc != 4) {
		fprintf(stderr, "usage: %s HOST USER PASSWORD\n", argv[0]);
		return 2;
	}
	IMAPClient client(argv[1], argv[2], argv[3]);
	// The bench's own plaintext Dovecot, which may be reached over a veth pair.
	client.SetPlaintextAllowed(true);
	if (!client.Connect() || client.Login() != kCommandOK)
		return 1;
	QuietFolder inbox("INBOX");
	if (client.Select(inbox) != kCommandOK)
		return 1;
	BString message;
	int64_t largest = 0;
	for (const uint32_t uid : inbox.Messages()) {
		bool delivered = false;
		if (inbox.UIDFetch(message, uid, delivered) != kCommandOK || !delivered)
			return 1;
		if (message.Length() > largest)
			largest = message.Length();
	}
	client.Close(inbox);
	client.Logout();
	printf("\nlargest message: %lld bytes\n", static_cast<long long>(largest));
	return 0;
}
