#include <gtest/gtest.h>

#include <string>

#include "IMAPResponse.h"
#include "TestText.h"

TEST(IMAPResponse, SetSplitsAtTheFirstTwoSpaces)
{
	struct Case {
		std::string line, tag, word, rest;
	} cases[] = {
		{"* 5 EXISTS\r\n", "*", "5", "EXISTS"},
		{"* CAPABILITY IMAP4rev1 IDLE\r\n", "*", "CAPABILITY", "IMAP4rev1 IDLE"},
		{"QXT12 OK LOGIN completed\r\n", "QXT12", "OK", "LOGIN completed"},
		{"* FLAGS (\\Answered \\Seen)\r\n", "*", "FLAGS", "(\\Answered \\Seen)"},
		{"* SEARCH\r\n", "*", "", ""},
		{"QXT4 OK\r\n", "QXT4", "", ""},
		{"* OK \r\n", "*", "OK", ""},
		{"* OK x\r\n", "*", "OK", "x"},
		{"* 5 EXISTS\n", "*", "5", "EXIST"},	// LF alone: a visible byte is lost
		{"* 5 EXISTS", "*", "5", "EXIS"},	// cut off: the last two bytes go all the same
		{" OK done\r\n", "", "", ""},
		{"*  x\r\n", "*", "", ""},
		{"", "", "", ""},
		{"nospace\r\n", "", "", ""},
		{"* 1 FETCH {3}\r\na b)\r\n", "*", "1", "FETCH {3}\r\na b)"},
		{std::string("* 2 X\0Y\r\n", 9), "*", "2", std::string("X\0Y", 3)},
	};
	IMAPResponse response;
	response.Set(BString("QXT9 NO left over\r\n"));
	for (const Case& c : cases) {
		SCOPED_TRACE(Visible(c.line));
		response.Set(ToBString(c.line));
		EXPECT_EQ(Bytes(response.tag), c.tag);
		EXPECT_EQ(Bytes(response.word), c.word);
		EXPECT_EQ(Visible(Bytes(response.rest)), Visible(c.rest));
	}
}

TEST(IMAPResponse, ReadsLiteralCountsWithoutOverflow)
{
	struct Case {
		const char* text;
		int64_t wanted;
	} cases[] = {
		{"11", 11},
		{"0", 0},
		{" 7", 7},	// leading white space, as strtol allows
		{"+7", 7},
		{"12abc", 12},
		{"4294967295", 4294967295},
		{"2147483648", 2147483648},	// above 2^31 stays positive
		{"4294967296", -1},	// larger than any literal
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

TEST(IMAPResponse, ReadsResponseNumbersInTheSigned32BitRange)
{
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
