#include "IMAPReader.h"

#include <algorithm>
#include <cstring>

#include "IMAPSyntax.h"

namespace {

// Room kept between lines and between feeds; what one long line or one large
// feed needed beyond it is given back once handed out.
constexpr int64_t kKeptRoom = 1 << 20;

// Room for most lines from the start, so that they cost no reallocation.
constexpr int64_t kFirstLineRoom = 1024;

// The least a joined literal's room grows by at once.
constexpr int64_t kLiteralStep = 256 * 1024;

} // namespace

IMAPReader::IMAPReader(int64_t lineLimit) :
	lineLimit(lineLimit)
{
	line.Reserve(kFirstLineRoom);
}

void IMAPReader::Feed(const char* bytes, size_t size)
{
	if (finished)
		return;
	dataSize = 0;
	const std::string_view unread = Unread();
	if (unread.empty()) {
		if (held.capacity() > static_cast<size_t>(kKeptRoom))
			std::string().swap(held);
		held.clear();
		fed = bytes;
		fedSize = size;
	} else {
		if (fed == held.data())
			held.erase(0, consumed);
		else
			held.assign(unread);
		held.append(bytes, size);
		fed = held.data();
		fedSize = held.size();
	}
	consumed = 0;
}

IMAPReader::Piece IMAPReader::Next()
{
	dataSize = 0;
	if (state == State::Announced)
		TakeLiteral(Take::Skip);
	if (finished)
		return Piece::TooLong;
	if (state == State::Between)
		StartLine();
	if (state == State::InLiteral) {
		const Piece piece = ReadLiteral();
		if (piece != Piece::None || state == State::InLiteral)
			return piece;
	}
	return ReadText();
}

void IMAPReader::TakeLiteral(Take how)
{
	if (state != State::Announced)
		return;
	state = State::InLiteral;
	take = how;
	literalLeft = literalSize;
	if (how == Take::Join) {
		// Bytes announced past the limit would be held only to be refused.
		if (literalSize > lineLimit - counted)
			finished = true;
		return;
	}
	line.Truncate(literalOpen);
	line << "{0}\r\n";
}

std::string_view IMAPReader::Data() const
{
	if (dataSize == 0)
		return {};
	return std::string_view(fed + dataStart, dataSize);
}

bool IMAPReader::InsideLine() const
{
	return finished || consumed < fedSize || state == State::Announced || state == State::InLiteral
		|| (state == State::Text && line.Length() > 0);
}

void IMAPReader::Reset()
{
	held.clear();
	fed = nullptr;
	fedSize = 0;
	consumed = 0;
	dataSize = 0;
	line.Truncate(0);
	state = State::Between;
}

// Appends text up to the next LF; there the framing rule says whether the
// line ends, a literal follows or the line goes on.
IMAPReader::Piece IMAPReader::ReadText()
{
	for (;;) {
		const std::string_view unread = Unread();
		if (unread.empty())
			return Piece::None;
		const char* lineFeed = static_cast<const char*>(memchr(unread.data(), '\n', unread.size()));
		const int64_t size = lineFeed != nullptr ? lineFeed - unread.data() + 1
												 : static_cast<int64_t>(unread.size());
		// Checked before the bytes are held, so a line never holds more.
		if (size > lineLimit - counted) {
			finished = true;
			return Piece::TooLong;
		}
		line.Append(unread.data(), size);
		counted += size;
		consumed += static_cast<size_t>(size);
		if (lineFeed == nullptr)
			return Piece::None;

		int64_t open = 0;
		int64_t count = 0;
		if (!LiteralAnnounced(line, partStart, line.Length(), open, count)) {
			state = State::Between;
			return Piece::Line;
		}
		if (count < 0) {
			ContinueLine();
			continue;
		}
		state = State::Announced;
		literalOpen = open;
		literalSize = count;
		return Piece::Literal;
	}
}

// Takes the literal's bytes that have come; None when more are needed or
// when the literal is over, and the line goes on.
IMAPReader::Piece IMAPReader::ReadLiteral()
{
	const std::string_view unread = Unread();
	const int64_t size = std::min(static_cast<int64_t>(unread.size()), literalLeft);
	const size_t start = consumed;
	if (take == Take::Join && size > 0) {
		// The room grows with the bytes that came, never past the literal's
		// end: an announced size costs nothing until its bytes arrive.
		const int64_t length = line.Length();
		line.Reserve(std::min(length + literalLeft,
			std::max(length + size, length + std::max(length, kLiteralStep))));
		line.Append(unread.data(), size);
		counted += size;
	}
	consumed += static_cast<size_t>(size);
	literalLeft -= size;
	if (literalLeft == 0)
		ContinueLine();
	if (take == Take::Stream && size > 0) {
		dataStart = start;
		dataSize = static_cast<size_t>(size);
		return Piece::LiteralData;
	}
	return Piece::None;
}

void IMAPReader::StartLine()
{
	// A line far longer than most is not kept in memory once handed out.
	if (line.Length() > kKeptRoom)
		line = BString();
	line.Truncate(0);
	counted = 0;
	ContinueLine();
}

// The line goes on with a new part, which the framing rule reads from its
// own start.
void IMAPReader::ContinueLine()
{
	state = State::Text;
	partStart = line.Length();
}

std::string_view IMAPReader::Unread() const
{
	return std::string_view(fed + consumed, fedSize - consumed);
}
