// Compressed server bytes through the inflater of COMPRESS=DEFLATE and the
// reader behind it, given in pieces and inflated in pieces of bounded size.
// Six bytes first steer: the mode, how literals are taken, the most bytes
// inflated at once, the pieces given, and for plain input the deflating.
// Plain input is deflated here, each piece flushed as told: the reader fed
// its inflation must give what a reader fed the plain bytes gives. Input
// taken as the compressed stream itself must inflate to what zlib makes of
// it whole, up to where zlib stops, and stop there.

#define ZLIB_CONST
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "BString.h"
#include "FuzzReading.h"
#include "IMAPCompression.h"

namespace {

using Piece = IMAPReader::Piece;
using Take = IMAPReader::Take;
using Inflated = IMAPCompression::Inflated;

struct Control {
	uint8_t mode; // bit 0: compressed already; bits 1 to 4: the deflate level
	uint8_t takes; // two bits a literal, the fifth like the first
	uint8_t piece; // the most bytes inflated at once, in 16s, less one
	uint8_t giveStep; // of the sizes of the compressed pieces given
	uint8_t deflateStep; // of the sizes of the plain pieces deflated
	uint8_t flushes; // two bits a deflated piece
};

constexpr size_t kControlSize = 6;
constexpr int64_t kLineLimit = 1 << 20;
constexpr int kWindowBits = -15;

// Pieces scale with the input; the last takes the rest.
constexpr size_t kMostPieces = 64;

size_t PieceSize(size_t index, uint8_t step, size_t size)
{
	if (index + 1 == kMostPieces)
		return size;
	return 1 + (index * step + step / 2) % 256 * size / 2048;
}

Take TakeOf(const Control& control, int64_t literal)
{
	return static_cast<Take>((control.takes >> (2 * (literal % 4)) & 3) % 3);
}

// plain deflated in pieces, each flushed as control says, the last synced.
const std::string& Deflate(std::string_view plain, const Control& control)
{
	static z_stream stream{};
	static bool made = false;
	static int level = -1;
	const int wanted = (control.mode >> 1) % 10;
	if (made && level != wanted) {
		deflateEnd(&stream);
		made = false;
	}
	if (!made)
		deflateInit2(&stream, wanted, Z_DEFLATED, kWindowBits, 8, Z_DEFAULT_STRATEGY);
	else
		deflateReset(&stream);
	made = true;
	level = wanted;
	static std::string out;
	out.clear();
	constexpr int kFlushes[] = {Z_NO_FLUSH, Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH};
	for (size_t index = 0; index == 0 || !plain.empty(); index++) {
		const size_t size =
			std::min(plain.size(), PieceSize(index, control.deflateStep, plain.size()));
		stream.next_in = reinterpret_cast<const Bytef*>(plain.data());
		stream.avail_in = static_cast<uInt>(size);
		plain.remove_prefix(size);
		const int flush =
			plain.empty() ? Z_SYNC_FLUSH : kFlushes[control.flushes >> (2 * (index % 4)) & 3];
		do {
			char buffer[4096];
			stream.next_out = reinterpret_cast<Bytef*>(buffer);
			stream.avail_out = sizeof(buffer);
			deflate(&stream, flush);
			out.append(buffer, sizeof(buffer) - stream.avail_out);
		} while (stream.avail_out == 0 || stream.avail_in > 0);
	}
	return out;
}

// zlib's inflation of a whole input, taken as it is compared.
class Reference {
public:
	explicit Reference(std::string_view input)
	{
		static bool made = false;
		if (!made)
			inflateInit2(&fStream, kWindowBits);
		else
			inflateReset(&fStream);
		made = true;
		fStream.next_in = reinterpret_cast<const Bytef*>(input.data());
		fStream.avail_in = static_cast<uInt>(input.size());
	}

	// Whether bytes come next.
	bool Next(std::string_view bytes)
	{
		while (!bytes.empty()) {
			if (fAt == fHave && !More())
				return false;
			const size_t size = std::min(fHave - fAt, bytes.size());
			if (memcmp(fBuffer + fAt, bytes.data(), size) != 0)
				return false;
			fAt += size;
			bytes.remove_prefix(size);
		}
		return true;
	}

	// Whether nothing more comes, and zlib stopped at an error or the end.
	bool Over(bool stopped) { return fAt == fHave && !More() && fStopped == stopped; }

private:
	bool More()
	{
		while (!fStopped) {
			const uInt before = fStream.avail_in;
			fStream.next_out = reinterpret_cast<Bytef*>(fBuffer);
			fStream.avail_out = sizeof(fBuffer);
			const int status = inflate(&fStream, Z_SYNC_FLUSH);
			fHave = sizeof(fBuffer) - fStream.avail_out;
			fAt = 0;
			fStopped = status != Z_OK && status != Z_BUF_ERROR;
			if (fHave > 0)
				return true;
			if (fStream.avail_in == 0 || fStream.avail_in == before)
				return false;
		}
		return false;
	}

	static inline z_stream fStream{};
	char fBuffer[4096];
	size_t fHave = 0;
	size_t fAt = 0;
	bool fStopped = false;
};

// A reader fed the inflation of compressed, given in pieces, each only once
// the inflater has used the last.
class InflatingFeeder {
public:
	InflatingFeeder(IMAPReader& reader, std::string_view compressed, const Control& control) :
		reader(reader),
		compression(1 + size_t{control.piece} * 16),
		fCompressed(compressed),
		fSize(compressed.size()),
		fStep(control.giveStep),
		fLimit(1 + size_t{control.piece} * 16)
	{
		Check(compression.IsReady());
	}

	// The reader's next piece; None once the inflater has stopped.
	Piece Next(Reference* reference = nullptr)
	{
		for (;;) {
			const Piece piece = reader.Next();
			if (piece != Piece::None || outcome != Inflated::Fed)
				return piece;
			outcome = Inflate();
			if (outcome != Inflated::Fed)
				return Piece::None;
			const std::string_view fed = reader.Unread();
			Check(!fed.empty() && fed.size() <= fLimit);
			Check(reference == nullptr || reference->Next(fed));
		}
	}

	IMAPReader& reader;
	IMAPCompression compression;
	Inflated outcome = Inflated::Fed; // why the inflater stopped

private:
	Inflated Inflate()
	{
		for (;;) {
			const Inflated inflated = compression.Inflate(reader);
			if (inflated != Inflated::NeedInput || fCompressed.empty())
				return inflated;
			const size_t size = std::min(fCompressed.size(), PieceSize(fGiven++, fStep, fSize));
			compression.Give(fCompressed.data(), size);
			fCompressed.remove_prefix(size);
		}
	}

	std::string_view fCompressed;
	size_t fSize;
	uint8_t fStep;
	size_t fLimit;
	size_t fGiven = 0;
};

bool SameBytes(const BString& a, const BString& b)
{
	return a.Length() == b.Length()
		&& memcmp(a.String(), b.String(), static_cast<size_t>(a.Length())) == 0;
}

// A reader fed the plain bytes whole, and one fed their deflation in
// pieces, give the same pieces but for the cuts of literal data.
void CompareWithPlain(std::string_view plain, const Control& control)
{
	static KeptReader keptWhole;
	static KeptReader keptInflated;
	IMAPReader& whole = keptWhole.Fresh(kLineLimit);
	whole.Feed(plain.data(), plain.size());
	InflatingFeeder inflated(keptInflated.Fresh(kLineLimit), Deflate(plain, control), control);
	int64_t literals = 0;
	std::string_view data; // of the whole reader's literal, not matched yet
	for (;;) {
		if (!data.empty()) {
			Check(inflated.Next() == Piece::LiteralData);
			const std::string_view got = inflated.reader.Data();
			Check(got.size() <= data.size() && memcmp(got.data(), data.data(), got.size()) == 0);
			data.remove_prefix(got.size());
			continue;
		}
		const Piece piece = whole.Next();
		if (piece == Piece::LiteralData) {
			data = whole.Data();
			continue;
		}
		Check(inflated.Next() == piece);
		if (piece == Piece::None || piece == Piece::TooLong)
			break;
		Check(SameBytes(whole.Line(), inflated.reader.Line()));
		if (piece == Piece::Literal) {
			const Take take = TakeOf(control, literals++);
			whole.TakeLiteral(take);
			inflated.reader.TakeLiteral(take);
		}
	}
	if (whole.Next() == Piece::TooLong) {
		keptWhole.Finished();
		keptInflated.Finished();
		return;
	}
	Check(inflated.outcome == Inflated::NeedInput
		&& whole.InsideLine() == inflated.reader.InsideLine());
}

// The input as the compressed stream: zlib's inflation of it, and the end
// where zlib stops.
void ReadCompressed(std::string_view compressed, const Control& control)
{
	static KeptReader kept;
	Reference reference(compressed);
	InflatingFeeder inflated(kept.Fresh(kLineLimit), compressed, control);
	int64_t literals = 0;
	for (Piece piece; (piece = inflated.Next(&reference)) != Piece::None;) {
		if (piece == Piece::TooLong) {
			kept.Finished();
			return;
		}
		if (piece == Piece::Line)
			Check(inflated.reader.Line()[inflated.reader.Line().Length() - 1] == '\n');
		if (piece == Piece::Literal)
			inflated.reader.TakeLiteral(TakeOf(control, literals++));
	}
	Check(inflated.outcome == Inflated::NeedInput || inflated.outcome == Inflated::Corrupt);
	Check(reference.Over(inflated.outcome == Inflated::Corrupt));
	Check(inflated.compression.Inflate(inflated.reader) == inflated.outcome);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < kControlSize)
		return 0;
	const Control control{data[0], data[1], data[2], data[3], data[4], data[5]};
	const std::string_view bytes(
		reinterpret_cast<const char*>(data) + kControlSize, size - kControlSize);
	if ((control.mode & 1) == 0)
		CompareWithPlain(bytes, control);
	else
		ReadCompressed(bytes, control);
	return 0;
}
