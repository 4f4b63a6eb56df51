/*
 * Parses IMAP server lines and formats command arguments without keeping any state between calls.
 * ReadDecimal reads the digits for literal counts, response numbers, SEARCH data and FETCH data,
 * each caller setting its own limit. LiteralAnnounced decides whether one line ends in an
 * announcement, and NextLiteral applies it line by line, stepping over the data between.
 * FindItemStart uses those spans to keep literal bytes from being taken for items, while
 * FetchItemUID and LastFetchItem give it the test for each position. For writing, IsAtom alone
 * chooses between the bare and the quoted form, so measuring, building and appending an argument
 * agree.
 */
#include "IMAPSyntax.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// RFC 3501 ATOM-CHAR: any 7-bit character but controls, space and the
// atom-specials ( ) { % * " \ ].
bool IsAtomChar(unsigned char c)
{
	if (c <= 0x20 || c >= 0x7f)
		return false;
	return std::strchr("(){%*\"\\]", c) == nullptr;
}

bool IsAtom(const char* text)
{
	// An empty string is no atom, so an empty argument is written as a pair of quotes instead of
	// vanishing from the command.
	if (*text == '\0')
		return false;
	for (const char* c = text; *c != '\0'; c++) {
		if (!IsAtomChar(static_cast<unsigned char>(*c)))
			return false;
	}
	return true;
}

bool EqualIgnoringCase(const char* a, size_t length, const char* b)
{
	// a need not end at length, so the length of b is compared too: strncasecmp alone would let
	// the four bytes IDLE match a longer b such as IDLEX.
	return strlen(b) == length && strncasecmp(a, b, length) == 0;
}

// Offers found each position of FETCH data where a data item may begin
// (after an opening parenthesis or a space, outside quoted strings and
// literals) with the depth of parentheses there, until found returns true.
template<typename Found> void FindItemStart(const BString& text, Found found)
{
	const int64_t length = text.Length();
	LiteralSpan literal{};
	int64_t nextLiteralFrom = 0;
	bool haveLiteral = NextLiteral(text, nextLiteralFrom, literal);
	bool quoted = false;
	int depth = 0;
	for (int64_t i = 0; i < length; i++) {
		if (haveLiteral && i == literal.data) {
			// The loop's own i++ then lands on the first byte after the data. With a count of 0
			// this steps back one, and the byte at data is read next as ordinary text; the next
			// span is fetched first, so the same literal is not met again.
			i += literal.count - 1;
			haveLiteral = NextLiteral(text, nextLiteralFrom, literal);
			continue;
		}
		const char c = text[i];
		if (quoted) {
			// The character after a backslash is skipped unseen, so an escaped quote does not end
			// the string.
			if (c == '\\')
				i++;
			else if (c == '"')
				quoted = false;
			continue;
		}
		if (c == '"') {
			quoted = true;
			continue;
		}
		// Depth changes before the position is offered, so an item that is itself a list is
		// offered with the depth inside its parenthesis.
		if (c == '(')
			depth++;
		else if (c == ')')
			depth--;
		const bool startsItem = i > 0 && (text[i - 1] == '(' || text[i - 1] == ' ');
		if (startsItem && found(i, depth))
			return;
	}
}

// The length of the quoted string whose opening quote is at open, up to its
// closing quote; -1 when it is not closed.
int64_t QuotedLength(const BString& text, int64_t open)
{
	for (int64_t i = open + 1; i < text.Length(); i++) {
		if (text[i] == '\\')
			i++;
		else if (text[i] == '"')
			return i - open - 1;
	}
	return -1;
}

} // namespace

bool IsKeyword(const BString& word, const char* keyword)
{
	const size_t length = std::strlen(keyword);
	return static_cast<size_t>(word.Length()) == length
		&& strncasecmp(word.String(), keyword, length) == 0;
}

bool BeginsWithKeyword(const BString& text, const char* keyword)
{
	const size_t length = std::strlen(keyword);
	// No word end is required: FETCHED begins with FETCH.
	return static_cast<size_t>(text.Length()) >= length
		&& strncasecmp(text.String(), keyword, length) == 0;
}

const char* ReadDecimal(
	const char* text, int64_t limit, bool acceptSign, int64_t& value, bool& negative)
{
	// isspace and isdigit are defined only for unsigned char values and EOF, so bytes above 0x7f
	// must not reach them as negative numbers.
	const unsigned char* next = reinterpret_cast<const unsigned char*>(text);
	while (std::isspace(*next))
		next++;
	negative = false;
	if (acceptSign && (*next == '+' || *next == '-'))
		negative = *next++ == '-';
	// This return leaves value untouched, so a caller that ignores the result must have set it
	// beforehand, as FetchSequence does.
	if (!std::isdigit(*next))
		return nullptr;
	value = 0;
	for (; std::isdigit(*next); next++) {
		// Once value exceeds limit, further digits are passed over but not added. With limit
		// 4294967295, "99999999999" stops at 9999999999: large enough to be refused, and the
		// returned position is still after the last digit.
		if (value <= limit)
			value = value * 10 + (*next - '0');
	}
	return reinterpret_cast<const char*>(next);
}

int64_t ReadLiteralCount(const char* text)
{
	constexpr int64_t kLargestLiteral = 4294967295;
	int64_t value = 0;
	bool negative = false;
	// The sign is tested apart from the value, so "-0" is refused as well.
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
	// The limit is one above INT32_MAX so that 2147483648 does not stop the reading. With
	// INT32_MAX itself, "-21474836480" would stop at its tenth digit and pass for INT32_MIN; now
	// the eleventh still counts and the result is 0.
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
	// In "RFC822 {5}" with CR LF, length is 12 and the brace stands at 9. The byte between brace
	// and LF is not compared with CR.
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
		// A count of -1 announces no data, so the search goes on at the following line.
		if (LiteralAnnounced(text, from, lineFeed + 1, open, count) && count >= 0) {
			literal = {open, lineFeed + 1, count};
			// The next line begins right after the data, so line feeds inside the literal are
			// never searched. When the data is cut short, from lies past the end and the next call
			// returns false.
			from = literal.data + count;
			return true;
		}
		from = lineFeed + 1;
	}
	from = text.Length();
	return false;
}

BString IMAPQuoted(const char* text)
{
	BString quoted("\"");
	for (const char* c = text; *c != '\0'; c++) {
		if (*c == '"' || *c == '\\')
			quoted += '\\';
		quoted += *c;
	}
	quoted += '"';
	return quoted;
}

BString IMAPAstring(const char* text)
{
	return IsAtom(text) ? BString(text) : IMAPQuoted(text);
}

int64_t AstringLength(const char* text)
{
	const int64_t length = static_cast<int64_t>(strlen(text));
	if (IsAtom(text))
		return length;
	// Two quotes, the text and one backslash per escaped character: a"b takes 2 + 3 + 1 = 6 bytes.
	// AppendAstring fills exactly this many, so its escaping must change together with this count.
	return 2 + length
		+ std::count_if(text, text + length, [](char c) { return c == '"' || c == '\\'; });
}

void AppendAstring(BString& to, const char* text)
{
	if (IsAtom(text)) {
		to.Append(text, static_cast<int64_t>(strlen(text)));
		return;
	}
	char* at = to.AppendSpace(AstringLength(text));
	*at++ = '"';
	for (const char* c = text; *c != '\0'; c++) {
		if (*c == '"' || *c == '\\')
			*at++ = '\\';
		*at++ = *c;
	}
	*at = '"';
}

BString QuotedBytes(const char* quoted, int64_t length)
{
	BString bytes;
	bytes.Reserve(length);
	for (int64_t i = 0; i < length; i++) {
		// Only a backslash before a backslash or a quote is dropped. Before another character, or
		// as the last byte, it is kept.
		if (quoted[i] == '\\' && i + 1 < length && (quoted[i + 1] == '\\' || quoted[i + 1] == '"'))
			i++;
		bytes += quoted[i];
	}
	return bytes;
}

bool HasCapability(const BString& line, const char* atom)
{
	// "* CAPABILITY " and the atoms up to the line end, CR LF or a bare LF.
	const char* text = line.String();
	const char* end = text + line.Length();
	while (end > text && (end[-1] == '\n' || end[-1] == '\r'))
		end--;
	// The first space follows the asterisk and the second the word CAPABILITY, which is not
	// compared here. From then on next rests on the space before each atom.
	const char* first =
		static_cast<const char*>(memchr(text, ' ', static_cast<size_t>(end - text)));
	if (first == nullptr)
		return false;
	const char* next =
		static_cast<const char*>(memchr(first + 1, ' ', static_cast<size_t>(end - first - 1)));
	if (next == nullptr)
		return false;
	while (next < end) {
		next++;
		const char* atomEnd = next;
		while (atomEnd < end && *atomEnd != ' ')
			atomEnd++;
		if (EqualIgnoringCase(next, static_cast<size_t>(atomEnd - next), atom))
			return true;
		next = atomEnd;
	}
	return false;
}

// Reads the numbers one after the other; the first thing that is not an
// unsigned 32-bit decimal ends the reading.
void ReadSearchData(const BString& text, UIDList& list)
{
	list.clear();
	int64_t number = 0;
	bool negative = false;
	// ReadDecimal skips the white space between numbers. After the last one it skips the line end
	// too, meets the terminator and returns nullptr.
	for (const char* next = text.String();
		 (next = ReadDecimal(next, UINT32_MAX, false, number, negative)) != nullptr
		 && number <= UINT32_MAX;)
		list.push_back(static_cast<uint32_t>(number));
}

bool IsFetchData(const BString& line)
{
	if (line.Length() < 3 || line[0] != '*' || line[1] != ' ')
		return false;
	int64_t i = 2;
	while (i < line.Length() && std::isdigit(static_cast<unsigned char>(line[i])))
		i++;
	// i > 2 demands at least one digit, which FetchSequence relies on.
	return i > 2 && i + 7 <= line.Length() && strncasecmp(line.String() + i, " FETCH ", 7) == 0;
}

int64_t FetchSequence(const BString& line)
{
	int64_t sequence = 0;
	bool negative = false;
	ReadDecimal(line.String() + 2, INT32_MAX, false, sequence, negative);
	return sequence;
}

bool FetchItemUID(const BString& text, uint32_t& uid)
{
	const int64_t length = text.Length();
	bool found = false;
	FindItemStart(text, [&](int64_t i, int) {
		if (i + 4 >= length || strncasecmp(text.String() + i, "UID ", 4) != 0)
			return false;
		int64_t value = 0;
		bool negative = false;
		const char* digits = text.String() + i + 4;
		// ReadDecimal would skip further white space, so the digit must stand directly after the
		// single space.
		if (!std::isdigit(static_cast<unsigned char>(*digits)))
			return false;
		const char* end = ReadDecimal(digits, UINT32_MAX, false, value, negative);
		// The number must end where the item ends: "UID 12x" is passed over, and the search
		// continues with uid unchanged.
		if (end == nullptr || value > UINT32_MAX || (*end != ' ' && *end != ')' && *end != '\0'))
			return false;
		uid = static_cast<uint32_t>(value);
		found = true;
		return true;
	});
	return found;
}

FetchItemValue LastFetchItem(const BString& text, const char* name)
{
	const int64_t length = text.Length();
	const int64_t nameLength = static_cast<int64_t>(strlen(name));
	FetchItemValue last;
	FindItemStart(text, [&](int64_t i, int depth) {
		const int64_t value = i + nameLength + 1;
		// The space must directly follow the name, so RFC822 does not match RFC822.SIZE, where a
		// dot stands at value - 1.
		if (depth != 1 || value >= length || text[value - 1] != ' '
			|| strncasecmp(text.String() + i, name, static_cast<size_t>(nameLength)) != 0)
			return false;
		if (text[value] == '{') {
			last = {FetchItemValue::Kind::Literal, value, 0};
		} else if (text[value] == '"') {
			// An unclosed string leaves the value found earlier in place.
			if (const int64_t quoted = QuotedLength(text, value); quoted >= 0)
				last = {FetchItemValue::Kind::Quoted, value, quoted};
		} else if (value + 3 <= length && strncasecmp(text.String() + value, "NIL", 3) == 0
			&& (value + 3 == length || text[value + 3] == ' ' || text[value + 3] == ')')) {
			last = {FetchItemValue::Kind::Nil, value, 0};
		}
		// Never stopping the walk lets a later item of the same name overwrite an earlier one.
		return false;
	});
	return last;
}

bool LiteralFollowsItem(const BString& line, int64_t open, const char* name)
{
	const int64_t length = static_cast<int64_t>(strlen(name));
	// In "* 1 FETCH (RFC822 {5}" the brace is at 18, so start is 18 - 6 - 1 = 11, just after the
	// parenthesis.
	const int64_t start = open - length - 1;
	return start >= 1 && (line[start - 1] == ' ' || line[start - 1] == '(') && line[open - 1] == ' '
		&& strncasecmp(line.String() + start, name, static_cast<size_t>(length)) == 0;
}
