#include "IMAPResponse.h"

#include <strings.h>

#include <cstring>

#include <cctype>

const char* ReadDecimal(
	const char* text, int64_t limit, bool acceptSign, int64_t& value, bool& negative)
{
	const unsigned char* next = reinterpret_cast<const unsigned char*>(text);
	while (std::isspace(*next))
		next++;
	negative = false;
	if (acceptSign && (*next == '+' || *next == '-'))
		negative = *next++ == '-';
	if (!std::isdigit(*next))
		return nullptr;
	value = 0;
	for (; std::isdigit(*next); next++) {
		if (value <= limit)
			value = value * 10 + (*next - '0');
	}
	return reinterpret_cast<const char*>(next);
}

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
	if (ReadDecimal(text, kLargestLiteral, true, value, negative) == nullptr || negative
		|| value > kLargestLiteral)
		return -1;
	return value;
}

int32_t ReadResponseNumber(const BString& text)
{
	constexpr int64_t kLargest = INT32_MAX;
	int64_t value = 0;
	bool negative = false;
	if (ReadDecimal(text.String(), kLargest + 1, true, value, negative) == nullptr)
		return 0;
	if (negative)
		value = -value;
	if (value > kLargest || value < INT32_MIN)
		return 0;
	return static_cast<int32_t>(value);
}

bool LiteralAnnounced(
	const BString& text, int64_t lineStart, int64_t length, int64_t& open, int64_t& count)
{
	if (length - lineStart < 3 || text[length - 3] != '}')
		return false;
	open = text.FindLast('{', length - 4);
	if (open < lineStart)
		return false;
	// Read in place: the closing brace ends the digits as the end of a copy
	// would.
	count = ReadLiteralCount(text.String() + open + 1);
	return true;
}

bool NextLiteral(const BString& text, int64_t& from, LiteralSpan& literal)
{
	while (from < text.Length()) {
		const int64_t lineFeed = text.FindFirst('\n', from);
		if (lineFeed < 0)
			break;
		int64_t open = 0;
		int64_t count = 0;
		if (LiteralAnnounced(text, from, lineFeed + 1, open, count) && count >= 0) {
			literal = {open, lineFeed + 1, count};
			from = literal.data + count;
			return true;
		}
		from = lineFeed + 1;
	}
	from = text.Length();
	return false;
}

bool IsKeyword(const BString& word, const char* keyword)
{
	const size_t length = std::strlen(keyword);
	return static_cast<size_t>(word.Length()) == length
		&& strncasecmp(word.String(), keyword, length) == 0;
}

bool BeginsWithKeyword(const BString& text, const char* keyword)
{
	const size_t length = std::strlen(keyword);
	return static_cast<size_t>(text.Length()) >= length
		&& strncasecmp(text.String(), keyword, length) == 0;
}
