/*
 * Exercises BString through its public interface, with zero bytes inside the content in several
 * tests, since code that stopped at the first one would lose data unnoticed. Where content holds
 * zero bytes, the checks compare by length, through std::string or BString, because EXPECT_STREQ
 * sees only what precedes the first zero byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "BString.h"

TEST(BString, HoldsZeroBytesAndAppendsExactCounts)
{
	BString text("a");
	text.Append("\0b\0", 3) << 'c';
	ASSERT_EQ(text.Length(), 5);
	EXPECT_EQ(text[1], '\0');
	EXPECT_EQ(text[3], '\0');
	EXPECT_FALSE(text == "a");
	BString copy(text);
	text << "x";
	EXPECT_EQ(copy.Length(), 5) << "a copy is independent of its source";
}

TEST(BString, AppendsNumbersInDecimal)
{
	BString text;
	// The two limits pick different overloads: UINT32_MAX taken as signed would print -1, and
	// INT32_MIN has no positive counterpart in 32 bits.
	text << INT32_MIN << ' ' << UINT32_MAX << ' ' << 0;
	EXPECT_TRUE(text == "-2147483648 4294967295 0");
	EXPECT_STREQ(BString().String(), "") << "an empty string reads as an empty text, never null";
}

TEST(BString, FindsCharactersAndTexts)
{
	const BString text("a{b}c{d");
	EXPECT_EQ(text.FindFirst('{'), 1);
	EXPECT_EQ(text.FindFirst('{', 2), 5);
	EXPECT_EQ(text.FindFirst('{', 6), -1);
	EXPECT_EQ(text.FindFirst('{', 100), -1);
	EXPECT_EQ(text.FindFirst("c{"), 4);
	EXPECT_EQ(text.FindFirst("zz"), -1);
	EXPECT_EQ(text.FindLast('{'), 5);
	// The bound is 4, so the brace at 5 is out of reach and the one at 1 is found.
	EXPECT_EQ(text.FindLast('{', 4), 1);
	EXPECT_EQ(text.FindLast('{', 0), -1);
	EXPECT_EQ(text.FindLast('{', -1), -1) << "a negative bound finds nothing";
	EXPECT_EQ(text.FindLast('x'), -1);
}

TEST(BString, ComparesPrefixesOnly)
{
	const BString text("FETCH (FLAGS)");
	EXPECT_EQ(text.Compare("FETCH", 5), 0);
	EXPECT_NE(text.Compare("fetch", 5), 0) << "case-sensitive";
	EXPECT_NE(BString("FET").Compare("FETCH", 5), 0) << "a shorter content does not match";
	EXPECT_TRUE(text == "FETCH (FLAGS)");
	EXPECT_FALSE(text == "FETCH");
}

TEST(BString, CopiesRangesWithinBounds)
{
	const BString text("0123456789");
	BString target("old");
	struct Case {
		int64_t from, length;
		const char* wanted;
	} cases[] = {
		{2, 3, "234"},
		{8, 10, "89"}, // fewer when the string ends sooner
		{3, 0, ""},
		{3, -4, ""},
		{10, 1, ""},
		{-1, 3, ""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << "from " << c.from << " length " << c.length);
		// One target serves all rows, so a row that wants "" also shows that the previous content
		// is replaced, not kept.
		text.CopyInto(target, c.from, c.length);
		EXPECT_STREQ(target.String(), c.wanted);
	}
	BString self("abcdef");
	// Source and target share one block here: the three bytes must survive being written over
	// their own string.
	self.CopyInto(self, 1, 3);
	EXPECT_STREQ(self.String(), "bcd") << "copying into itself";
}

TEST(BString, ReservesAndFillsSpaceInPlace)
{
	BString text("ab");
	text.Reserve(100);
	text.Reserve(1); // never shrinks
	EXPECT_STREQ(text.String(), "ab");
	char* space = text.AppendSpace(4);
	memcpy(space, "c\0de", 4);
	ASSERT_EQ(text.Length(), 6);
	EXPECT_EQ(std::string(text.String(), 6), std::string("abc\0de", 6));
	EXPECT_EQ(text.String()[6], '\0') << "still terminated";
	EXPECT_EQ(text.AppendSpace(0), text.String() + 6);
	EXPECT_EQ(text.Length(), 6);

	// Growth may move the block, so the earlier pointer is dropped and space is taken anew.
	space = text.AppendSpace(1 << 20); // beyond the room reserved
	space[(1 << 20) - 1] = 'z';
	// Keeps the six known bytes and three that were never filled, which is why only the first six
	// are compared.
	text.Truncate(7 + 2);
	EXPECT_EQ(std::string(text.String(), 6), std::string("abc\0de", 6)) << "kept through growth";
	text.Truncate(100);
	text.Truncate(-1);
	EXPECT_EQ(text.Length(), 9) << "neither lengthens nor fails";
	text.Truncate(3);
	EXPECT_STREQ(text.String(), "abc");
	text.Truncate(0);
	EXPECT_EQ(text.Length(), 0);
	EXPECT_STREQ(text.String(), "");
	text << "again";
	EXPECT_TRUE(text == "again");
}

TEST(BString, KeepsZeroBytesThroughCopiesMovesAndComparisons)
{
	const BString text("x\0y\0z", 5);
	BString copy(text);
	EXPECT_TRUE(copy == text);
	// The two differ only in their fifth byte, behind both zero bytes.
	EXPECT_FALSE(copy == BString("x\0y\0w", 5)) << "compared past the zero bytes";
	EXPECT_FALSE(copy == "x");
	EXPECT_EQ(text.FindFirst('\0'), 1);
	EXPECT_EQ(text.FindLast('\0'), 3);
	EXPECT_EQ(text.FindFirst('z'), 4);
	BString part;
	text.CopyInto(part, 2, 3);
	EXPECT_EQ(
		std::string(part.String(), static_cast<size_t>(part.Length())), std::string("y\0z", 3));
	BString moved(std::move(copy));
	EXPECT_TRUE(moved == text);
	BString assigned;
	assigned = std::move(moved);
	EXPECT_TRUE(assigned == text);
	// The bytes appended lie in the very block that may move as it grows. Five bytes become ten,
	// and position 8 is the second copy's position 3, a zero byte.
	assigned << assigned;
	EXPECT_EQ(assigned.Length(), 10);
	EXPECT_EQ(assigned[8], '\0');
}
