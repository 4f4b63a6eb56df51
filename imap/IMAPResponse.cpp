/*
 * Splits a line by position alone, emptying each field it cannot fill.
 */
#include "IMAPResponse.h"

void IMAPResponse::Set(const BString& line)
{
	const int64_t length = line.Length();
	const int64_t firstSpace = line.FindFirst(' ');
	if (firstSpace < 1) {
		tag = word = rest = "";
		return;
	}
	line.CopyInto(tag, 0, firstSpace);

	const int64_t secondSpace = line.FindFirst(' ', firstSpace + 1);
	// Also without a second space: "+ idling\r\n" keeps only its tag.
	if (secondSpace <= firstSpace + 1) {
		word = rest = "";
		return;
	}
	line.CopyInto(word, firstSpace + 1, secondSpace - firstSpace - 1);

	// Less that space and two end bytes: "A1 OK done\r\n" gives 12-5-3=4.
	const int64_t restLength = length - secondSpace - 3;
	if (restLength > 0)
		line.CopyInto(rest, secondSpace + 1, restLength);
	else
		rest = "";
}
