#ifndef OSTREL_IMAPRESPONSE_H
#define OSTREL_IMAPRESPONSE_H

#include <cstdint>
#include <vector>

#include "BString.h"

// One line received from the server, cut at its first two spaces. The split
// knows nothing of IMAP's grammar: quoted strings, lists and literals are
// not treated specially, and the line's last two bytes are always dropped.
class IMAPResponse {
public:
	// Replaces all three fields with the parts of line.
	void Set(const BString& line);

	BString tag; // before the first space: "*" or the command's tag
	BString word; // between the first and the second space
	BString rest; // after the second space, less the line's last two bytes
};

// The responses of one command exchange, the completion last.
using IMAPResponseList = std::vector<IMAPResponse>;

// Whether a response word is keyword: IMAP's keywords (FETCH, SEARCH, OK,
// BYE...) are compared without regard to case.
bool IsKeyword(const BString& word, const char* keyword);
// Whether text begins with keyword, compared as IsKeyword does.
bool BeginsWithKeyword(const BString& text, const char* keyword);

// Reads a decimal as strtol reads base 10: white space, then one sign when
// signs are accepted, then digits. value saturates just above limit, so no
// input can overflow. The position after the digits, or nullptr when no
// digit comes first.
const char* ReadDecimal(
	const char* text, int64_t limit, bool acceptSign, int64_t& value, bool& negative);

// The count of a literal announcement, read as strtol reads base 10
// (leading white space and one sign allowed, digits up to the first other
// character). A literal holds 0 to 4294967295 bytes; anything else (no
// digit first, a sign of minus, a larger count) gives -1: no literal.
int64_t ReadLiteralCount(const char* text);

// A number sent by the server in a response's word, read as strtol reads
// base 10; 0 when no digit comes first or the value lies outside the
// signed 32-bit range.
int32_t ReadResponseNumber(const BString& text);

// Whether one received line (from lineStart to length, ending in LF)
// announces a literal: its third-last byte is "}" and an opening brace
// stands in the line before it. count is what stands between the braces,
// as ReadLiteralCount reads it; when it is -1, no bytes follow, but the
// line still goes on after its line end. The one framing rule of both the
// reading of lines and the reading of literals out of them.
bool LiteralAnnounced(
	const BString& text, int64_t lineStart, int64_t length, int64_t& open, int64_t& count);

// One literal inside a response text whose literals are joined to their
// lines: its announcement's brace, the first byte of its data, its count.
struct LiteralSpan {
	int64_t open;
	int64_t data;
	int64_t count;
};

// The next literal of text at or after from, which must be the start of a
// line; from moves past it. False when no line from there announces one.
// The data may run past the end of text when the text was cut short.
bool NextLiteral(const BString& text, int64_t& from, LiteralSpan& literal);

#endif
