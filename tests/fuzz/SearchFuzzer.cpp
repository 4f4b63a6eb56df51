// Server bytes as the answer to a search: the lines the reader cuts, with
// their literals joined, and the numbers of each SEARCH response's data.

#include <strings.h>

#include <cstddef>
#include <cstdint>

#include "FuzzReading.h"
#include "IMAPFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	// Kept from input to input, so that its room is made once.
	static IMAPResponse response;
	UIDList list;
	ReadLines(
		data, size, [](int64_t) { return IMAPReader::Take::Join; },
		[&](const BString& line) {
			response.Set(line);
			if (strcasecmp(response.word.String(), "SEARCH") != 0)
				return;
			ReadSearchData(response.rest, list);
			// Each number takes a digit and a space after it but the last.
			Check(static_cast<int64_t>(list.size()) <= (response.rest.Length() + 1) / 2);
		});
	return 0;
}
