/*
 * Keeps a string as a length and an owned heap block, so zero bytes may occur inside it. Copies,
 * assignments and the stream operators end in Append, which gets room through Grow and Reserve,
 * the one place that allocates; moves hand the block over instead. A block has room for fCapacity
 * bytes plus a terminator, and a zero follows the last byte after each change. Until something is
 * stored there may be no block at all, so code that touches fData first checks for a length or a
 * block.
 */
#include "BString.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace {

int64_t PositionIn(const char* data, const void* found)
{
	return found == nullptr ? -1 : static_cast<const char*>(found) - data;
}

int64_t TextLength(const char* text)
{
	return text != nullptr ? static_cast<int64_t>(strlen(text)) : 0;
}

} // namespace

BString::BString(const char* text)
{
	Assign(text, TextLength(text));
}

BString::BString(const char* bytes, int64_t count)
{
	Assign(bytes, count);
}

BString::BString(const BString& other)
{
	Assign(other.fData, other.fLength);
}

// Leaves other without a block, an empty string that can be destroyed or filled again.
BString::BString(BString&& other) noexcept :
	fData(std::exchange(other.fData, nullptr)),
	fLength(std::exchange(other.fLength, 0)),
	fCapacity(std::exchange(other.fCapacity, 0))
{}

BString::~BString()
{
	free(fData);
}

BString& BString::operator=(const BString& other)
{
	if (this != &other)
		Assign(other.fData, other.fLength);
	return *this;
}

BString& BString::operator=(BString&& other) noexcept
{
	if (this != &other) {
		free(fData);
		fData = std::exchange(other.fData, nullptr);
		fLength = std::exchange(other.fLength, 0);
		fCapacity = std::exchange(other.fCapacity, 0);
	}
	return *this;
}

BString& BString::operator=(const char* text)
{
	Assign(text, TextLength(text));
	return *this;
}

void BString::Assign(const char* bytes, int64_t count)
{
	// The block is kept for reuse. Append returns early for null or empty input, so the terminator
	// is set again below; otherwise "abc" assigned "" would still read as "abc" through its
	// pointer.
	fLength = 0;
	Append(bytes, count);
	if (fData != nullptr)
		fData[fLength] = '\0';
}

// Grows the block for at least needed bytes: geometrically, so that appends
// one at a time stay cheap.
void BString::Grow(int64_t needed)
{
	// The first block holds 15 bytes; needing a 16th then gives 30.
	if (needed > fCapacity)
		Reserve(std::max({needed, 2 * fCapacity, int64_t{15}}));
}

// With realloc, so that large blocks move by remapping their pages.
void BString::Reserve(int64_t capacity)
{
	if (capacity <= fCapacity)
		return;
	// The extra byte is for the terminator. If realloc fails, the old block and fData stay valid,
	// so the string is unchanged when the exception leaves.
	void* grown = realloc(fData, static_cast<size_t>(capacity) + 1);
	if (grown == nullptr)
		throw std::bad_alloc();
	fData = static_cast<char*>(grown);
	fCapacity = capacity;
	fData[fLength] = '\0';
}

// Counts the new bytes as part of the string before the caller has filled them. The pointer holds
// until the block next grows.
char* BString::AppendSpace(int64_t count)
{
	if (count <= 0)
		return fData != nullptr ? fData + fLength : nullptr;
	Grow(fLength + count);
	char* space = fData + fLength;
	fLength += count;
	fData[fLength] = '\0';
	return space;
}

void BString::Truncate(int64_t length)
{
	// Also keeps an empty string without a block from being written to.
	if (length < 0 || length >= fLength)
		return;
	fLength = length;
	fData[fLength] = '\0';
}

BString& BString::operator<<(const char* text)
{
	return Append(text, TextLength(text));
}

BString& BString::operator<<(const BString& other)
{
	// Growing may move the block that the source bytes are in, so appending a string to itself
	// goes through a copy.
	if (&other == this) {
		const BString copy(other);
		return Append(copy.fData, copy.fLength);
	}
	return Append(other.fData, other.fLength);
}

BString& BString::operator<<(char c)
{
	return Append(&c, 1);
}

BString& BString::operator<<(int32_t number)
{
	const std::string digits = std::to_string(number);
	return Append(digits.data(), static_cast<int64_t>(digits.size()));
}

BString& BString::operator<<(uint32_t number)
{
	const std::string digits = std::to_string(number);
	return Append(digits.data(), static_cast<int64_t>(digits.size()));
}

BString& BString::operator+=(char c)
{
	return Append(&c, 1);
}

BString& BString::Append(const char* bytes, int64_t count)
{
	if (count <= 0 || bytes == nullptr)
		return *this;
	Grow(fLength + count);
	memcpy(fData + fLength, bytes, static_cast<size_t>(count));
	fLength += count;
	fData[fLength] = '\0';
	return *this;
}

bool BString::operator==(const char* text) const
{
	const int64_t length = TextLength(text);
	return length == fLength
		&& (length == 0 || memcmp(fData, text, static_cast<size_t>(length)) == 0);
}

bool BString::operator==(const BString& other) const
{
	return fLength == other.fLength
		&& (fLength == 0 || memcmp(fData, other.fData, static_cast<size_t>(fLength)) == 0);
}

// Gives 1 when either side has fewer than n bytes, so that result tells a mismatch, not an order.
int BString::Compare(const char* text, int64_t n) const
{
	if (n <= 0)
		return 0;
	const size_t count = static_cast<size_t>(n);
	if (fLength < n || strnlen(text, count) < count)
		return 1;
	return memcmp(fData, text, count);
}

int64_t BString::FindFirst(char c) const
{
	return FindFirst(c, 0);
}

int64_t BString::FindFirst(char c, int64_t from) const
{
	if (from < 0)
		from = 0;
	if (from >= fLength)
		return -1;
	return PositionIn(fData, memchr(fData + from, c, static_cast<size_t>(fLength - from)));
}

int64_t BString::FindFirst(const char* text) const
{
	// An empty text is found at 0, even in an empty string.
	const int64_t length = TextLength(text);
	if (length == 0)
		return 0;
	if (fLength == 0)
		return -1;
	return PositionIn(
		fData, memmem(fData, static_cast<size_t>(fLength), text, static_cast<size_t>(length)));
}

int64_t BString::FindLast(char c) const
{
	return FindLast(c, fLength - 1);
}

int64_t BString::FindLast(char c, int64_t before) const
{
	if (before < 0 || fLength == 0)
		return -1;
	// The byte at before is searched too: with 5 bytes, before 2 searches the first 3 and before 9
	// all 5.
	const int64_t end = std::min(before, fLength - 1) + 1;
	return PositionIn(fData, memrchr(fData, c, static_cast<size_t>(end)));
}

BString& BString::CopyInto(BString& target, int64_t from, int64_t length) const
{
	// Assign would overwrite the bytes it is reading, so a string copied into itself is read from
	// a copy.
	if (&target == this) {
		BString copy(*this);
		return copy.CopyInto(target, from, length);
	}
	if (length <= 0 || from < 0 || from >= fLength) {
		target.Truncate(0);
		return target;
	}
	// A length past the end is cut: from 3 with length 10 in 5 bytes copies 2.
	target.Assign(fData + from, std::min(length, fLength - from));
	return target;
}
