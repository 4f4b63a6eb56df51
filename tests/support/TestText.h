#ifndef OSTREL_TESTTEXT_H
#define OSTREL_TESTTEXT_H

#include <string>

#include "BString.h"

// The bytes of a string, zero bytes included.
inline std::string Bytes(const BString& text)
{
	return std::string(text.String(), static_cast<size_t>(text.Length()));
}

inline BString ToBString(const std::string& bytes)
{
	return BString(bytes.data(), static_cast<int64_t>(bytes.size()));
}

inline bool Contains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

// CR, LF and NUL made visible for failure messages.
inline std::string Visible(const std::string& bytes)
{
	std::string shown;
	for (char c : bytes) {
		if (c == '\r')
			shown += "\\r";
		else if (c == '\n')
			shown += "\\n";
		else if (c == '\0')
			shown += "\\0";
		else
			shown += c;
	}
	return shown;
}

#endif
