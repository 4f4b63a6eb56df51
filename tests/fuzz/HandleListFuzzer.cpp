// The rest of LIST and LSUB data, read into a mailbox name.

#include <cstddef>
#include <cstdint>

#include "IMAPFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const BString text(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
	IMAPFolder folder("INBOX");
	folder.HandleList(text);
	// A name never holds more than the text it came from.
	if (BString(folder.Name()).Length() > text.Length())
		__builtin_trap();
	return 0;
}
