// Response lines routed to a mailbox, one per line of the input.

#include <cstddef>
#include <cstdint>

#include "DroppedOutput.h"
#include "IMAPFolder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	return DropStandardOutput();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const char* bytes = reinterpret_cast<const char*>(data);
	IMAPFolder folder("INBOX");
	IMAPResponse response;
	size_t start = 0;
	while (start < size) {
		size_t end = start;
		while (end < size && bytes[end] != '\n')
			end++;
		// The LF stays with its line: "a\nb" gives "a\n" and then "b", a last line without an end.
		// A lone LF is a line of one byte.
		if (end < size)
			end++;
		response.Set(BString(bytes + start, static_cast<int64_t>(end - start)));
		folder.HandleResponse(response);
		start = end;
	}
	return 0;
}
