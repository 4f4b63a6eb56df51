/*
 * Checks the functions that read IMAP numbers and find literals in response text. ReadLiteralCount
 * and ReadResponseNumber are tested at the edges of their ranges, LiteralAnnounced on single line
 * ends, and NextLiteral on whole joined responses, where it must step over each body before
 * looking for the next announcement.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IMAPSyntax.h"
#include "TestText.h"

TEST(IMAPSyntax, ReadsLiteralCountsWithoutOverflow)
{
	// Counts go up to 4294967295, hence the 64 bit type. Failure is -1, because 0 is a valid
	// count.
	struct Case {
		const char* text;
		int64_t wanted;
	} cases[] = {
		{"11", 11},
		{"0", 0},
		{" 7", 7}, // leading white space, as strtol allows
		{"+7", 7},
		{"12abc", 12},
		{"4294967295", 4294967295},
		{"2147483648", 2147483648}, // above 2^31 stays positive
		{"4294967296", -1}, // larger than any literal
		{"99999999999999999999999", -1},
		{"-5", -1},
		{"abc", -1},
		{"", -1},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(ReadLiteralCount(c.text), c.wanted);
	}
}

TEST(IMAPSyntax, ReadsResponseNumbersInTheSigned32BitRange)
{
	// Unlike a literal count, a number that is missing or out of range gives 0, which a caller
	// can't tell from a real 0.
	struct Case {
		const char* text;
		int32_t wanted;
	} cases[] = {
		{"12", 12},
		{"-3", -3},
		{"2147483647", 2147483647},
		{"2147483648", 0},
		{"-2147483648", INT32_MIN},
		{"-2147483649", 0},
		{"99999999999999999999", 0},
		{"FLAGS", 0},
		{"7x", 7},
		{"", 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(ReadResponseNumber(BString(c.text)), c.wanted);
	}
}

TEST(IMAPSyntax, FindsALiteralsAnnouncementAtTheLineEnd)
{
	// The closing brace must be the third byte from the end: "{5}x\n" has it there, "{3}\n" has
	// '3' instead. An announcement with an unusable count still returns true, with count -1. open
	// is an offset from the start of the text, not from lineStart, so "x{2}" on a line starting at
	// 7 gives 8.
	struct Case {
		const char* why;
		std::string text;
		int64_t lineStart;
		bool announced;
		int64_t open, count;
	} cases[] = {
		{"a plain announcement", "* 1 FETCH (A {12}\r\n", 0, true, 13, 12},
		{"the last brace counts", "* 1 FETCH (X-LABELS (\"{a}\") RFC822 {5}\r\n", 0, true, 35, 5},
		{"the byte before LF is not examined", "{5}x\n", 0, true, 0, 5},
		{"a brace pair just before a bare LF is none", "{3}\n", 0, false, 0, 0},
		{"a negative count: the line goes on", "{-5}\r\n", 0, true, 0, -1},
		{"no number", "{abc}\r\n", 0, true, 0, -1},
		{"empty braces", "{}\r\n", 0, true, 0, -1},
		{"beyond 32 bits", "{4294967296}\r\n", 0, true, 0, -1},
		{"no opening brace", "* 5 X }\r\n", 0, false, 0, 0},
		{"nothing before the closing brace", "}\r\n", 0, false, 0, 0},
		{"a line end alone", "\r\n", 0, false, 0, 0},
		{"a later line of the same response", "ab{5}\r\nx{2}\r\n", 7, true, 8, 2},
		{"an opening brace before the line starts", "{9\r\nab}\r\n", 4, false, 0, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		int64_t open = 0, count = 0;
		const BString text = ToBString(c.text);
		ASSERT_EQ(LiteralAnnounced(text, c.lineStart, text.Length(), open, count), c.announced);
		// open and count are compared only after a find; otherwise the table's zeros are fillers.
		if (c.announced) {
			EXPECT_EQ(open, c.open);
			EXPECT_EQ(count, c.count);
		}
	}
}

TEST(IMAPSyntax, WalksTheLiteralsOfAJoinedResponse)
{
	struct Case {
		const char* why;
		std::string text;
		std::vector<std::string> literals; // their data, made visible
	} cases[] = {
		{"two on one response", "* 1 FETCH (A {2}\r\nxy B {3}\r\nz\nw)", {"xy", "z\\nw"}},
		{"a brace in an earlier item", "* 1 FETCH (X-LABELS (\"{a}\") RFC822 {5}\r\nhello)",
			{"hello"}},
		{"a brace inside a literal announces nothing", "* 1 FETCH (A {6}\r\nx{2}\r\n)",
			{"x{2}\\r\\n"}},
		{"a negative count is no literal", "* 1 X {-5}\r\nab {2}\r\nxy)", {"xy"}},
		{"an announcement before a bare LF", "{5}x\nhello", {"hello"}},
		{"a bare LF after braces", "* 1 X {3}\nabc", {}},
		{"empty literals", "* 1 FETCH (A {0}\r\n B {1}\r\nq)", {"", "q"}},
		{"cut short", "* 1 FETCH (RFC822 {10}\r\nhel", {"hel"}},
		{"none", "* 1 FETCH (FLAGS ())", {}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		const BString text = ToBString(c.text);
		std::vector<std::string> found;
		LiteralSpan literal{};
		// NextLiteral itself moves from onward. The size test allows one literal more than
		// expected, so a walk that finds too many ends and fails the comparison instead of running
		// on.
		for (int64_t from = 0;
			 found.size() <= c.literals.size() && NextLiteral(text, from, literal);) {
			// open is the index of the announcement's opening brace, while data is where the body
			// starts.
			EXPECT_EQ(text[literal.open], '{');
			BString data;
			text.CopyInto(data, literal.data, literal.count);
			found.push_back(Visible(Bytes(data)));
		}
		EXPECT_EQ(found, c.literals);
	}
}
