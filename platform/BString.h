#ifndef OSTREL_BSTRING_H
#define OSTREL_BSTRING_H

#include <cstdint>
#include <string>

// A byte string value in the manner of the BeOS string class. Binary-safe:
// the content may hold zero bytes (message literals do); only the text
// constructor and the text operators stop at the first zero byte of their
// argument. Positions and lengths are signed 64-bit, -1 meaning "none".
class BString {
public:
	BString() = default;
	BString(const char* text);
	BString(const char* bytes, int64_t count);

	// The content, null-terminated; an empty string gives "", never null.
	const char* String() const { return fBytes.c_str(); }
	int64_t Length() const { return static_cast<int64_t>(fBytes.size()); }

	BString& operator=(const char* text);

	BString& operator<<(const char* text);
	BString& operator<<(const BString& other);
	BString& operator<<(char c);
	BString& operator<<(int32_t number);
	BString& operator<<(uint32_t number);
	BString& operator+=(char c);
	BString& Append(const char* bytes, int64_t count);

	// Callers read only positions inside the string.
	char operator[](int64_t position) const { return fBytes[static_cast<size_t>(position)]; }

	bool operator==(const char* text) const;
	bool operator==(const BString& other) const { return fBytes == other.fBytes; }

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
	std::string fBytes;
};

#endif
