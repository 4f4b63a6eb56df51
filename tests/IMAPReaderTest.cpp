/*
 * Feeds IMAP server text to an IMAPReader and checks the pieces it gives back: lines, literal
 * announcements, literal data and the end at the size limit. The table tests drain the reader
 * through a Transcript, which turns pieces into text entries that can be compared with expected
 * lists. A reader is driven by Feed, then by Next, with TakeLiteral called after a Literal piece
 * to settle what becomes of its body. Other tests call the reader directly to check an untaken
 * literal, the finished state, peak memory and the use of the caller's buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "IMAPReader.h"
#include "TestText.h"

namespace {

using Piece = IMAPReader::Piece;
using Take = IMAPReader::Take;

// How the literals of an input are taken, one letter each in order (Join,
// Stream, sKip); the last letter goes on for the rest.
Take TakeOf(const std::string& takes, size_t literal)
{
	// With "JS", literal 0 gives J, and literals 1, 2 and later give S. The string needs at least
	// one letter, since size() - 1 wraps around for an empty one.
	const char letter = takes[std::min(literal, takes.size() - 1)];
	return letter == 'J' ? Take::Join : letter == 'S' ? Take::Stream : Take::Skip;
}

// What a reader hands out, made visible: one entry per piece, the data of
// LiteralData pieces that follow each other joined, since only their cuts
// depend on how the bytes were fed.
class Transcript {
public:
	explicit Transcript(std::string takes) :
		fTakes(std::move(takes))
	{}

	// Everything the reader gives from what it has been fed.
	void Drain(IMAPReader& reader)
	{
		// The flag outlives the call. A reader past its limit answers TooLong again and again, so
		// without the flag this loop would not end and later drains would add more entries.
		for (Piece piece; !fTooLong && (piece = reader.Next()) != Piece::None;) {
			if (piece == Piece::LiteralData) {
				fData += reader.Data();
				continue;
			}
			// Any other piece ends a run of data, so the run is stored first and the entries keep
			// the order in which the reader gave them.
			EndData();
			if (piece == Piece::Line)
				fPieces.push_back("line " + Visible(Bytes(reader.Line())));
			else if (piece == Piece::Literal) {
				// At this point Line() is the response so far, up to and including the
				// announcement's line end.
				fPieces.push_back("literal " + std::to_string(reader.LiteralSize()) + " "
					+ Visible(Bytes(reader.Line())));
				// The choice has to be made before the next call of Next, which otherwise skips
				// the literal. fLiterals counts on across drains, so the letters match literals of
				// the whole input, not of one Feed.
				reader.TakeLiteral(TakeOf(fTakes, fLiterals++));
			} else {
				fPieces.push_back("too long");
				fTooLong = true;
			}
		}
	}

	std::vector<std::string> Pieces()
	{
		// Input may end inside a streamed literal, with no later piece to close the run. "a line
		// cut short" gets its "data abc" entry here.
		EndData();
		return fPieces;
	}

private:
	void EndData()
	{
		// No entry is made for empty data, so a streamed literal of size 0 shows only its
		// announcement.
		if (!fData.empty())
			fPieces.push_back("data " + Visible(fData));
		fData.clear();
	}

	std::string fTakes;
	size_t fLiterals = 0;
	bool fTooLong = false;
	std::string fData;
	std::vector<std::string> fPieces;
};

// input fed in pieces of the given sizes (the last goes on), each piece
// drained at once.
std::vector<std::string> Read(const std::string& input, const std::string& takes, int64_t limit,
	const std::vector<size_t>& cuts)
{
	IMAPReader reader(limit);
	Transcript transcript(takes);
	for (size_t at = 0, cut = 0; at < input.size(); cut++) {
		// Cuts {3, 7} split 12 bytes into 3, 7 and 2. The list must not be empty, and its last
		// size must not be 0, or the loop would stop advancing.
		const size_t size = std::min(cuts[std::min(cut, cuts.size() - 1)], input.size() - at);
		reader.Feed(input.data() + at, size);
		transcript.Drain(reader);
		at += size;
	}
	return transcript.Pieces();
}

// 64 MiB, far above any input in the table. It also marks the cases that the test of InsideLine
// can use, so a case with a real limit must have another value.
constexpr int64_t kNoLimit = 64 << 20;

// One input with the entries a Transcript must show for it; why names the case in failure
// messages.
struct Case {
	const char* why;
	std::string input;
	std::string takes;
	int64_t limit;
	std::vector<std::string> pieces;
};

// A literal whose body looks like a completion and holds bare LFs.
const std::string kFetch = "* 1 FETCH (RFC822 {12}\r\nQXT1 OK x\r\n\n)\r\nQXT1 OK done\r\n";
const std::string kTwoLiterals = "* 1 FETCH (A {3}\r\nabc B {2}\r\nxy)\r\n";

// Expected pieces are in the escaped form that Visible gives. A joined literal stays in the line
// with its count, while a streamed or skipped one leaves "{0}\r\n" in place of its announcement
// and body. The limit of 15 counts line ends: "* OK 12345678\r\n" is exactly 15 bytes and passes.
// "* X {5}\r\n" is 9 bytes, a joined body makes it 14, and ")\r\n" takes it to 17, which is too
// long. Streamed, the 7 byte body adds nothing, and the line ends at 12.
const Case kCases[] = {
	{"lines", "* 1 EXISTS\r\nQXT1 OK done\r\n", "J", kNoLimit,
		{"line * 1 EXISTS\\r\\n", "line QXT1 OK done\\r\\n"}},
	{"bare LF lines and empty ones", "* OK a\nb\n\r\n\n", "J", kNoLimit,
		{"line * OK a\\n", "line b\\n", "line \\r\\n", "line \\n"}},
	{"a literal joined", kFetch, "J", kNoLimit,
		{"literal 12 * 1 FETCH (RFC822 {12}\\r\\n",
			"line * 1 FETCH (RFC822 {12}\\r\\nQXT1 OK x\\r\\n\\n)\\r\\n",
			"line QXT1 OK done\\r\\n"}},
	{"a literal streamed", kFetch, "S", kNoLimit,
		{"literal 12 * 1 FETCH (RFC822 {12}\\r\\n", "data QXT1 OK x\\r\\n\\n",
			"line * 1 FETCH (RFC822 {0}\\r\\n)\\r\\n", "line QXT1 OK done\\r\\n"}},
	{"a literal skipped", kFetch, "K", kNoLimit,
		{"literal 12 * 1 FETCH (RFC822 {12}\\r\\n", "line * 1 FETCH (RFC822 {0}\\r\\n)\\r\\n",
			"line QXT1 OK done\\r\\n"}},
	{"an empty literal is announced", "* 1 FETCH (RFC822 {0}\r\n)\r\n", "S", kNoLimit,
		{"literal 0 * 1 FETCH (RFC822 {0}\\r\\n", "line * 1 FETCH (RFC822 {0}\\r\\n)\\r\\n"}},
	{"the byte before the LF is not looked at", "* X {2}x\nab)\r\n", "S", kNoLimit,
		{"literal 2 * X {2}x\\n", "data ab", "line * X {0}\\r\\n)\\r\\n"}},
	{"a negative count: no literal, the line goes on", "* OK {-5}\r\nab\r\nQXT1 OK\r\n", "J",
		kNoLimit, {"line * OK {-5}\\r\\nab\\r\\n", "line QXT1 OK\\r\\n"}},
	{"a count beyond any literal", "* OK {4294967296}\r\nab\r\n", "J", kNoLimit,
		{"line * OK {4294967296}\\r\\nab\\r\\n"}},
	{"braces around no number", "* OK {x}\r\nab\r\n", "J", kNoLimit,
		{"line * OK {x}\\r\\nab\\r\\n"}},
	{"a closing brace alone", "* OK }\r\nab\r\n", "J", kNoLimit,
		{"line * OK }\\r\\n", "line ab\\r\\n"}},
	{"a brace pair before a bare LF", "* OK {3}\nab\r\n", "J", kNoLimit,
		{"line * OK {3}\\n", "line ab\\r\\n"}},
	{"an announcement inside a literal", "* X {6}\r\na{2}\r\n)\r\n", "J", kNoLimit,
		{"literal 6 * X {6}\\r\\n", "line * X {6}\\r\\na{2}\\r\\n)\\r\\n"}},
	{"an opening brace inside a literal", "* X {2}\r\n{9}\r\n", "J", kNoLimit,
		{"literal 2 * X {2}\\r\\n", "line * X {2}\\r\\n{9}\\r\\n"}},
	{"two literals joined", kTwoLiterals, "J", kNoLimit,
		{"literal 3 * 1 FETCH (A {3}\\r\\n", "literal 2 * 1 FETCH (A {3}\\r\\nabc B {2}\\r\\n",
			"line * 1 FETCH (A {3}\\r\\nabc B {2}\\r\\nxy)\\r\\n"}},
	{"the first joined, the second streamed", kTwoLiterals, "JS", kNoLimit,
		{"literal 3 * 1 FETCH (A {3}\\r\\n", "literal 2 * 1 FETCH (A {3}\\r\\nabc B {2}\\r\\n",
			"data xy", "line * 1 FETCH (A {3}\\r\\nabc B {0}\\r\\n)\\r\\n"}},
	{"the first skipped, the second joined", kTwoLiterals, "KJ", kNoLimit,
		{"literal 3 * 1 FETCH (A {3}\\r\\n", "literal 2 * 1 FETCH (A {0}\\r\\n B {2}\\r\\n",
			"line * 1 FETCH (A {0}\\r\\n B {2}\\r\\nxy)\\r\\n"}},
	{"a line at the limit", "* OK 12345678\r\n", "J", 15, {"line * OK 12345678\\r\\n"}},
	{"a line past the limit, for good", "* OK 123456789\r\n* OK\r\n", "J", 15, {"too long"}},
	{"the limit is a line's, not the input's", "* OK 12345678\r\n* OK 12345678\r\n", "J", 15,
		{"line * OK 12345678\\r\\n", "line * OK 12345678\\r\\n"}},
	{"past the limit without a line end", "* OK 12345678901", "J", 15, {"too long"}},
	{"a joined literal counts", "* X {5}\r\n12345)\r\n", "J", 15,
		{"literal 5 * X {5}\\r\\n", "too long"}},
	{"a joined literal past the limit by itself", "* X {7}\r\n1234567)\r\n", "J", 15,
		{"literal 7 * X {7}\\r\\n", "too long"}},
	{"a streamed literal does not count", "* X {7}\r\n1234567)\r\n", "S", 15,
		{"literal 7 * X {7}\\r\\n", "data 1234567", "line * X {0}\\r\\n)\\r\\n"}},
	{"a skipped literal does not count", "* X {7}\r\n1234567)\r\n", "K", 15,
		{"literal 7 * X {7}\\r\\n", "line * X {0}\\r\\n)\\r\\n"}},
	{"text after a streamed literal counts", "* X {5}\r\n12345)1234567\r\n", "S", 15,
		{"literal 5 * X {5}\\r\\n", "data 12345", "too long"}},
	{"a line cut short", "* 1 FETCH (RFC822 {9}\r\nabc", "S", kNoLimit,
		{"literal 9 * 1 FETCH (RFC822 {9}\\r\\n", "data abc"}},
};

} // namespace

TEST(IMAPReader, CutsLinesAndLiteralsAlikeForEverySplit)
{
	for (const Case& c : kCases) {
		SCOPED_TRACE(c.why);
		// All at once comes first, as the plainest form to read when a case fails.
		EXPECT_EQ(Read(c.input, c.takes, c.limit, {c.input.size()}), c.pieces);
		// Single bytes put a cut between CR and LF, inside the braces and inside the count, so the
		// reader has to carry its state across each of them.
		EXPECT_EQ(Read(c.input, c.takes, c.limit, {1}), c.pieces);
		EXPECT_EQ(Read(c.input, c.takes, c.limit, {3, 7}), c.pieces);
		// Every split in two parts. The second size is larger than what is left, and Read trims
		// it.
		for (size_t cut = 1; cut < c.input.size(); cut++) {
			SCOPED_TRACE("cut after " + std::to_string(cut));
			EXPECT_EQ(Read(c.input, c.takes, c.limit, {cut, c.input.size()}), c.pieces);
		}
	}
}

// Fed up to every byte, a reader holds part of a line unless the bytes end
// where a line does, whatever becomes of the literals.
TEST(IMAPReader, HoldsPartOfALineAtEveryCutButALineEnd)
{
	for (const Case& c : kCases) {
		// The readers below are built without these small limits, so the expected pieces of such
		// cases would not apply.
		if (c.limit != kNoLimit)
			continue;
		SCOPED_TRACE(c.why);
		// Offset 0 counts as a line end, because a reader that was fed nothing is not inside a
		// line.
		std::vector<size_t> lineEnds{0};
		IMAPReader joining;
		joining.Feed(c.input.data(), c.input.size());
		// Joining keeps each line as long as it was in the input, so adding up the lengths gives
		// input offsets. For kFetch these are 0, 39 and 53. Streaming or skipping would shorten
		// the lines and spoil the sums.
		for (Piece piece; (piece = joining.Next()) != Piece::None;) {
			if (piece == Piece::Literal)
				joining.TakeLiteral(Take::Join);
			else if (piece == Piece::Line)
				lineEnds.push_back(lineEnds.back() + static_cast<size_t>(joining.Line().Length()));
		}
		for (const char* takes : {"J", "S", "K"}) {
			// Runs from nothing fed to the whole input, both ends included.
			for (size_t cut = 0; cut <= c.input.size(); cut++) {
				IMAPReader reader;
				Transcript transcript(takes);
				reader.Feed(c.input.data(), cut);
				transcript.Drain(reader);
				const bool atLineEnd =
					std::find(lineEnds.begin(), lineEnds.end(), cut) != lineEnds.end();
				// A cut right after an announcement or a literal's last byte is still inside the
				// line, since the rest of the response has yet to come.
				EXPECT_EQ(reader.InsideLine(), !atLineEnd) << takes << " cut after " << cut;
			}
		}
	}
}

TEST(IMAPReader, TakesALiteralOnlyWhenAnnounced)
{
	IMAPReader reader;
	const std::string input = "* OK x\r\n* 1 FETCH (RFC822 {3}\r\nabc)\r\n";
	reader.Feed(input.data(), input.size());
	ASSERT_EQ(reader.Next(), Piece::Line);
	reader.TakeLiteral(Take::Join); // nothing announced: no effect
	ASSERT_EQ(reader.Next(), Piece::Literal);
	// Not taken: the next Next skips it rather than hold it.
	ASSERT_EQ(reader.Next(), Piece::Line);
	// The "{0}" without "abc" also shows that the early Join was not kept for the literal that
	// came later.
	EXPECT_EQ(Bytes(reader.Line()), "* 1 FETCH (RFC822 {0}\r\n)\r\n");
	EXPECT_EQ(reader.Next(), Piece::None);
	EXPECT_FALSE(reader.InsideLine());
}

TEST(IMAPReader, ResetForgetsWhatWasNotHandedOut)
{
	// What follows the Reset must be read as the start of a line. In the first step "* OK b" is
	// dropped, so the "\r\n" is an empty line. In the second, 3 bytes of the literal are still
	// due, yet "cde)" is plain text. In the third, "* OK" must not be swallowed as literal data.
	struct Step {
		std::string before, after;
		std::vector<std::string> pieces; // of after
	} steps[] = {
		{"* OK a\r\n* OK b", "\r\n* OK c\r\n", {"line \\r\\n", "line * OK c\\r\\n"}},
		{"* 1 FETCH (RFC822 {5}\r\nab", "cde)\r\n* OK\r\n", {"line cde)\\r\\n", "line * OK\\r\\n"}},
		{"* 1 FETCH (RFC822 {5}\r\n", "* OK\r\n", {"line * OK\\r\\n"}},
	};
	for (const Step& step : steps) {
		SCOPED_TRACE(Visible(step.before));
		IMAPReader reader;
		Transcript before("S");
		reader.Feed(step.before.data(), step.before.size());
		before.Drain(reader);
		reader.Reset();
		EXPECT_FALSE(reader.InsideLine());
		// A new Transcript, so that entries from before the Reset stay out of the comparison.
		Transcript after("S");
		reader.Feed(step.after.data(), step.after.size());
		after.Drain(reader);
		EXPECT_EQ(after.Pieces(), step.pieces);
	}
}

TEST(IMAPReader, StaysFinishedPastTheLimit)
{
	IMAPReader reader(8);
	const std::string input = "* OK 12345\r\n";
	reader.Feed(input.data(), input.size());
	ASSERT_EQ(reader.Next(), Piece::TooLong);
	reader.Reset();
	// These 6 bytes would fit the limit of 8, so TooLong can only come from the earlier 12 byte
	// line. Reset does not lift it.
	reader.Feed("* OK\r\n", 6);
	EXPECT_EQ(reader.Next(), Piece::TooLong);
	EXPECT_TRUE(reader.InsideLine());
}

namespace {

// The most memory the process has held, in KiB.
long PeakKiB()
{
	// VmHWM is the peak resident size, so memory that was held and freed again still shows.
	// Without this file both readings are -1 and their difference is 0.
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("VmHWM:", 0) == 0)
			return std::stol(line.substr(6));
	}
	return -1;
}

} // namespace

// A literal far larger than the limit is handed out or dropped as it comes,
// never held.
TEST(IMAPReader, StreamsAndSkipsAHugeLiteralInLittleMemory)
{
	// Has to be a multiple of the piece size, because the loop feeds whole pieces: 700 MiB is 2800
	// pieces of 256 KiB. A remainder would run past the literal into the line.
	constexpr int64_t kSize = int64_t{700} << 20;
	const std::string piece(256 * 1024, 'x');
	// Read after piece is filled, so that buffer is not counted as growth.
	const long before = PeakKiB();
	for (const Take take : {Take::Stream, Take::Skip}) {
		IMAPReader reader;
		const std::string announcement = "* 1 FETCH (RFC822 {" + std::to_string(kSize) + "}\r\n";
		reader.Feed(announcement.data(), announcement.size());
		ASSERT_EQ(reader.Next(), Piece::Literal);
		reader.TakeLiteral(take);
		int64_t streamed = 0;
		for (int64_t fed = 0; fed < kSize; fed += static_cast<int64_t>(piece.size())) {
			reader.Feed(piece.data(), piece.size());
			// With Skip, Next gives None at once for each piece, and streamed stays 0.
			for (Piece got; (got = reader.Next()) != Piece::None;) {
				ASSERT_EQ(got, Piece::LiteralData);
				streamed += static_cast<int64_t>(reader.Data().size());
			}
		}
		reader.Feed(")\r\n", 3);
		ASSERT_EQ(reader.Next(), Piece::Line);
		EXPECT_EQ(Bytes(reader.Line()), "* 1 FETCH (RFC822 {0}\r\n)\r\n");
		EXPECT_EQ(streamed, take == Take::Stream ? kSize : 0);
	}
	// The bound is 16 MiB in KiB, for both passes together.
	EXPECT_LT(PeakKiB() - before, 16 * 1024);
}

// Streamed data is handed out from the caller's bytes; what a Feed finds
// unread is held before the caller may reuse them.
TEST(IMAPReader, ReadsFedBytesInPlaceAndHoldsWhatIsLeftUnread)
{
	IMAPReader reader;
	std::string first = "* 1 FETCH (RFC822 {3}\r\nabc)\r\n* OK le";
	reader.Feed(first.data(), first.size());
	ASSERT_EQ(reader.Next(), Piece::Literal);
	reader.TakeLiteral(Take::Stream);
	ASSERT_EQ(reader.Next(), Piece::LiteralData);
	// Equal addresses, not just equal text, show that the data was not copied.
	EXPECT_EQ(reader.Data().data(), first.data() + first.find("abc"));
	ASSERT_EQ(reader.Next(), Piece::Line);
	EXPECT_EQ(Bytes(reader.Line()), "* 1 FETCH (RFC822 {0}\r\n)\r\n");

	std::string second = "ft\r\n";
	// "* OK le" is still unread here, as Next was not called until None. This Feed has to save it.
	reader.Feed(second.data(), second.size());
	// Both buffers are overwritten before Next runs, so "* OK left" can only come from bytes the
	// reader copied during the second Feed.
	first.assign(first.size(), 'x');
	second.assign(second.size(), 'x');
	ASSERT_EQ(reader.Next(), Piece::Line);
	EXPECT_EQ(Bytes(reader.Line()), "* OK left\r\n");
	EXPECT_EQ(reader.Next(), Piece::None);
	EXPECT_FALSE(reader.InsideLine());
}
