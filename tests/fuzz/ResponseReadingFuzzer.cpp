// Server bytes cut by the reader into lines and literals, and each line
// split into a response. Four bytes first steer the reading: how literals
// are taken, the sizes of the pieces fed, the line limit. A reader fed the
// bytes whole and one fed them in pieces must give the same pieces, but for
// the cuts of literal data; while every literal is joined, the lines are the
// bytes themselves.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "FuzzReading.h"
#include "IMAPResponse.h"

namespace {

using Piece = IMAPReader::Piece;
using Take = IMAPReader::Take;

struct Control {
	uint8_t takes; // two bits a literal, the fifth like the first
	uint8_t firstPiece; // of the sizes of the pieces fed, as PieceSize reads them
	uint8_t pieceStep;
	uint8_t limit; // in 64 bytes, less one
};

constexpr size_t kControlSize = 4;

// Pieces scale with the input, so that a long input costs no more feeds
// than a short one; the last takes the rest.
constexpr size_t kMostPieces = 64;

Take TakeOf(const Control& control, int64_t literal)
{
	return static_cast<Take>((control.takes >> (2 * (literal % 4)) & 3) % 3);
}

int64_t LimitOf(const Control& control)
{
	return 64 * (int64_t{control.limit} + 1);
}

// A reader fed in pieces, each only once the pieces before it are used up.
class PieceFeeder {
public:
	PieceFeeder(IMAPReader& reader, const char* bytes, size_t size, const Control& control) :
		reader(reader),
		fBytes(bytes),
		fSize(size),
		fControl(control)
	{}

	Piece Next()
	{
		for (;;) {
			const Piece piece = reader.Next();
			if (piece != Piece::None || fFed == fSize)
				return piece;
			const size_t size = std::min(fSize - fFed, PieceSize());
			reader.Feed(fBytes + fFed, size);
			fFed += size;
		}
	}

	IMAPReader& reader;

private:
	size_t PieceSize()
	{
		if (++fPieces == kMostPieces)
			return fSize;
		return 1 + (fControl.firstPiece + fPieces * fControl.pieceStep) % 256 * fSize / 2048;
	}

	const char* fBytes;
	size_t fSize;
	Control fControl;
	size_t fFed = 0;
	size_t fPieces = 0;
};

bool SameBytes(const BString& a, const BString& b)
{
	return a.Length() == b.Length()
		&& memcmp(a.String(), b.String(), static_cast<size_t>(a.Length())) == 0;
}

// The pieces reader gives the same bytes as data, cut anyhow.
void CheckSameData(std::string_view data, PieceFeeder& pieces)
{
	while (!data.empty()) {
		Check(pieces.Next() == Piece::LiteralData);
		const std::string_view got = pieces.reader.Data();
		Check(!got.empty() && got.size() <= data.size()
			&& memcmp(got.data(), data.data(), got.size()) == 0);
		data.remove_prefix(got.size());
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < kControlSize)
		return 0;
	const Control control{data[0], data[1], data[2], data[3]};
	const char* bytes = reinterpret_cast<const char*>(data) + kControlSize;
	size -= kControlSize;

	const int64_t limit = LimitOf(control);
	static KeptReader keptWhole;
	static KeptReader keptPieces;
	IMAPReader& whole = keptWhole.Fresh(limit);
	whole.Feed(bytes, size);
	PieceFeeder pieces(keptPieces.Fresh(limit), bytes, size, control);
	// Kept from input to input, so that its room is made once.
	static IMAPResponse response;
	int64_t literals = 0;
	int64_t streamLeft = 0;
	bool joined = true; // every literal so far
	size_t lineEnd = 0; // of the last line, in bytes, while joined
	for (Piece got; (got = whole.Next()) != Piece::None;) {
		if (got == Piece::LiteralData) {
			Check(!whole.Data().empty() && static_cast<int64_t>(whole.Data().size()) <= streamLeft);
			streamLeft -= static_cast<int64_t>(whole.Data().size());
			CheckSameData(whole.Data(), pieces);
			continue;
		}
		Check(pieces.Next() == got);
		if (got == Piece::TooLong) {
			Check(whole.InsideLine());
			keptWhole.Finished();
			keptPieces.Finished();
			return 0;
		}
		// A line or an announcement, each up to its LF and within the limit.
		const BString& line = whole.Line();
		const size_t length = static_cast<size_t>(line.Length());
		Check(streamLeft == 0 && length > 0 && line[line.Length() - 1] == '\n'
			&& line.Length() <= limit && SameBytes(line, pieces.reader.Line()));
		if (got == Piece::Line) {
			Check(!joined
				|| (length <= size - lineEnd
					&& memcmp(line.String(), bytes + lineEnd, length) == 0));
			lineEnd += length;
			response.Set(line);
			Check(response.tag.Length() + response.word.Length() + response.rest.Length()
				<= line.Length());
			continue;
		}
		Check(whole.LiteralSize() >= 0 && whole.LiteralSize() <= 4294967295
			&& pieces.reader.LiteralSize() == whole.LiteralSize());
		const Take take = TakeOf(control, literals++);
		joined = joined && take == Take::Join;
		if (take == Take::Stream)
			streamLeft = whole.LiteralSize();
		whole.TakeLiteral(take);
		pieces.reader.TakeLiteral(take);
	}
	Check(pieces.Next() == Piece::None && whole.InsideLine() == pieces.reader.InsideLine());
	Check(!joined || whole.InsideLine() == (lineEnd < size));
	return 0;
}
