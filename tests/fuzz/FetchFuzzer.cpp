// Server bytes as FETCH answers to a selected mailbox: the lines the reader
// cuts, with each literal joined or streamed as the first byte's bits say,
// the UID item of FETCH data read, and every response offered to a mailbox.

#include <strings.h>

#include <cstddef>
#include <cstdint>

#include "DroppedOutput.h"
#include "FuzzReading.h"
#include "IMAPFolder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	return DropStandardOutput();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size == 0)
		return 0;
	const uint8_t takes = data[0];
	IMAPFolder folder("INBOX");
	// Kept from input to input, so that its room is made once.
	static IMAPResponse response;
	ReadLines(
		data + 1, size - 1,
		[takes](int64_t literal) {
			return (takes >> (literal % 8) & 1) != 0 ? IMAPReader::Take::Stream
													 : IMAPReader::Take::Join;
		},
		[&](const BString& line) {
			response.Set(line);
			if (response.tag == "*" && strncasecmp(response.rest.String(), "FETCH", 5) == 0) {
				uint32_t uid = 0;
				FetchItemUID(response.rest, uid);
			}
			folder.HandleResponse(response);
		});
	return 0;
}
