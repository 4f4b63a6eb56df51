#ifndef OSTREL_IMAPSYNTAX_H
#define OSTREL_IMAPSYNTAX_H

#include <cstdint>
#include <vector>

#include "BString.h"

// What every class reads from the server's lines or writes into commands:
// keywords, numbers, literals, quoting, capabilities, SEARCH and FETCH data.

// Message numbers as the server lists them: UIDs or sequence numbers.
using UIDList = std::vector<uint32_t>;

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

// text as an IMAP quoted string: in double quotes, with backslash and double
// quote escaped.
BString IMAPQuoted(const char* text);

// text as an IMAP astring argument: bare when it is a non-empty atom,
// otherwise quoted as IMAPQuoted does.
BString IMAPAstring(const char* text);
// The length of IMAPAstring(text).
int64_t AstringLength(const char* text);
// IMAPAstring(text) at the end of to, written in place: no other string
// ever holds it.
void AppendAstring(BString& to, const char* text);

// The bytes of a quoted string's content (between its quotes), escapes
// undone.
BString QuotedBytes(const char* quoted, int64_t length);

// True when atom is one of the capabilities that a CAPABILITY data line
// (as received, line end included) lists: whole atoms, compared without
// regard to case.
bool HasCapability(const BString& line, const char* atom);

// The numbers of SEARCH data (the rest of a SEARCH response) into list, in
// the server's order, up to the first thing that is not one.
void ReadSearchData(const BString& text, UIDList& list);

// "* " and a number, then FETCH data: what a line must begin with for its
// literals to be a fetched message.
bool IsFetchData(const BString& line);
// The sequence number of FETCH data, as a line beginning "* n FETCH".
int64_t FetchSequence(const BString& line);

// The UID data item of FETCH data (the rest of a FETCH response, literals
// joined), read outside quoted strings and literals; false when the data
// carries none.
bool FetchItemUID(const BString& text, uint32_t& uid);

// The value of one data item of FETCH data.
struct FetchItemValue {
	enum class Kind {
		None,
		Literal,
		Quoted,
		Nil
	};
	Kind kind = Kind::None;
	int64_t open = 0; // a literal's announcement's brace, or a quoted string's first quote
	int64_t length = 0; // of a quoted string between its quotes, escapes still in
};

// The value of the last data item named name (such as RFC822; compared
// without regard to case) in FETCH data, read as FetchItemUID reads, among
// the items of the data's own list; None when no such item has a value
// that is a literal, a quoted string or NIL.
FetchItemValue LastFetchItem(const BString& text, const char* name);

// Whether the literal announced at open in line is the value of the data
// item name.
bool LiteralFollowsItem(const BString& line, int64_t open, const char* name);

#endif
