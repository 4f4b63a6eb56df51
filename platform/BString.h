#ifndef OSTREL_BSTRING_H
#define OSTREL_BSTRING_H

#include <cstdint>

// A byte string value in the manner of the BeOS string class. Binary-safe:
// the content may hold zero bytes (message literals do); only the text
// constructor and the text operators stop at the first zero byte of their
// argument. Positions and lengths are signed 64-bit, -1 meaning "none".
//
// The bytes live in one malloc'ed block, grown with realloc: a string of
// many megabytes grows by moving pages, not by copying them, so it never
// needs twice its size to grow. An allocation that fails throws
// std::bad_alloc, as the standard containers do.
class BString {
public:
	BString() = default;
	BString(const char* text);
	BString(const char* bytes, int64_t count);
	BString(const BString& other);
	BString(BString&& other) noexcept;
	~BString();

	// The content, null-terminated; an empty string gives "", never null.
	const char* String() const { return fData != nullptr ? fData : ""; }
	int64_t Length() const { return fLength; }

	BString& operator=(const BString& other);
	BString& operator=(BString&& other) noexcept;
	BString& operator=(const char* text);

	BString& operator<<(const char* text);
	BString& operator<<(const BString& other);
	BString& operator<<(char c);
	BString& operator<<(int32_t number);
	BString& operator<<(uint32_t number);
	BString& operator+=(char c);
	BString& Append(const char* bytes, int64_t count);

	// Room for capacity bytes without another allocation.
	void Reserve(int64_t capacity);
	// Lengthens the string by count bytes left as they are (not zeroed) and
	// returns where they start, for a caller to fill; Truncate then gives
	// back what it did not fill.
	char* AppendSpace(int64_t count);
	// Shortens the string to length bytes (nothing when it is not shorter).
	void Truncate(int64_t length);

	// Callers read only positions inside the string.
	char operator[](int64_t position) const { return fData[position]; }

	bool operator==(const char* text) const;
	bool operator==(const BString& other) const;

	// 0 when the first n bytes equal those of text; a shorter content does
	// not match.
	int Compare(const char* text, int64_t n) const;

	int64_t FindFirst(char c) const;
	int64_t FindFirst(char c, int64_t from) const;
	int64_t FindFirst(const char* text) const;
	int64_t FindLast(char c) const;
	// The last c at or before position before (which is included); -1 when
	// there is none or before is negative.
	int64_t FindLast(char c, int64_t before) const;

	// Replaces target with the length bytes from position from, fewer when
	// the string ends sooner, none when length is 0 or less.
	BString& CopyInto(BString& target, int64_t from, int64_t length) const;

private:
	void Assign(const char* bytes, int64_t count);
	void Grow(int64_t needed);

	char* fData = nullptr; // fLength bytes and a zero byte, or none
	int64_t fLength = 0;
	int64_t fCapacity = 0; // bytes fData holds before its zero byte
};

#endif
