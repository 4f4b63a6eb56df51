#include "IMAPResponse.h"

#include <cctype>

namespace {

// Reads an optionally signed decimal as strtol does, saturating at limit so
// that no input can overflow. Returns false when no digit comes first.
bool ReadDecimal(const char* text, int64_t limit, int64_t& value, bool& negative)
{
	const unsigned char* next = reinterpret_cast<const unsigned char*>(text);
	while (std::isspace(*next))
		next++;
	negative = false;
	if (*next == '+' || *next == '-')
		negative = *next++ == '-';
	if (!std::isdigit(*next))
		return false;
	value = 0;
	for (; std::isdigit(*next); next++) {
		if (value <= limit)
			value = value * 10 + (*next - '0');
	}
	return true;
}

} // namespace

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
	if (secondSpace <= firstSpace + 1) {
		word = rest = "";
		return;
	}
	line.CopyInto(word, firstSpace + 1, secondSpace - firstSpace - 1);

	const int64_t restLength = length - secondSpace - 3;
	if (restLength > 0)
		line.CopyInto(rest, secondSpace + 1, restLength);
	else
		rest = "";
}

int64_t ReadLiteralCount(const char* text)
{
	constexpr int64_t kLargestLiteral = 4294967295;
	int64_t value = 0;
	bool negative = false;
	if (!ReadDecimal(text, kLargestLiteral, value, negative) || negative || value > kLargestLiteral)
		return -1;
	return value;
}

int32_t ReadResponseNumber(const BString& text)
{
	constexpr int64_t kLargest = INT32_MAX;
	int64_t value = 0;
	bool negative = false;
	if (!ReadDecimal(text.String(), kLargest + 1, value, negative))
		return 0;
	if (negative)
		value = -value;
	if (value > kLargest || value < INT32_MIN)
		return 0;
	return static_cast<int32_t>(value);
}
