/*
 * Runs response lines through IMAPResponse::Set and checks the tag, word and rest it splits them
 * into, including lines with missing parts, odd line ends and embedded bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "IMAPResponse.h"
#include "TestText.h"

TEST(IMAPResponse, SetSplitsAtTheFirstTwoSpaces)
{
	// Without a second space, word and rest both stay empty: "* SEARCH\r\n" yields only the tag.
	// An empty tag or word leaves what follows it empty too.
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
		{"* 5 EXISTS\n", "*", "5", "EXIST"}, // LF alone: a visible byte is lost
		{"* 5 EXISTS", "*", "5", "EXIS"}, // cut off: the last two bytes go all the same
		{" OK done\r\n", "", "", ""},
		{"*  x\r\n", "*", "", ""},
		{"", "", "", ""},
		{"nospace\r\n", "", "", ""},
		{"* 1 FETCH {3}\r\na b)\r\n", "*", "1", "FETCH {3}\r\na b)"},
		{std::string("* 2 X\0Y\r\n", 9), "*", "2", std::string("X\0Y", 3)},
	};
	IMAPResponse response;
	// One object serves all cases and starts out filled, so a Set that failed to clear a field
	// would show old text.
	response.Set(BString("QXT9 NO left over\r\n"));
	for (const Case& c : cases) {
		SCOPED_TRACE(Visible(c.line));
		response.Set(ToBString(c.line));
		EXPECT_EQ(Bytes(response.tag), c.tag);
		EXPECT_EQ(Bytes(response.word), c.word);
		EXPECT_EQ(Visible(Bytes(response.rest)), Visible(c.rest));
	}
}
