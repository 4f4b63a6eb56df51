#ifndef OSTREL_FUZZREADING_H
#define OSTREL_FUZZREADING_H

// Server bytes read in process: fed to the reader the connection reads
// with, as if they had come from the endpoint.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "IMAPReader.h"

// A broken invariant: the fuzzer keeps the input that broke it.
inline void Check(bool holds)
{
	if (!holds)
		__builtin_trap();
}

// A reader kept from input to input, so that its room is made once. Reset
// leaves it as a new one, but for a reader past its limit (it stays
// finished) or with another limit: such a one is made anew.
class KeptReader {
public:
	IMAPReader& Fresh(int64_t limit = 64 << 20)
	{
		if (reader && limit == fLimit && !fFinished)
			reader->Reset();
		else
			reader.emplace(limit);
		fLimit = limit;
		fFinished = false;
		return *reader;
	}
	void Finished() { fFinished = true; }

private:
	std::optional<IMAPReader> reader;
	int64_t fLimit = 0;
	bool fFinished = false;
};

// Feeds size bytes to a reader at once and hands each complete line it cuts
// to line; take says how literal n (counted from 0) is taken. A streamed
// literal's data must come whole before its line goes on.
template<typename TakeOf, typename OnLine>
void ReadLines(const uint8_t* bytes, size_t size, TakeOf&& take, OnLine&& line)
{
	using Piece = IMAPReader::Piece;
	static KeptReader kept;
	IMAPReader& reader = kept.Fresh();
	reader.Feed(reinterpret_cast<const char*>(bytes), size);
	int64_t literals = 0;
	int64_t streamLeft = 0;
	for (Piece piece; (piece = reader.Next()) != Piece::None;) {
		if (piece == Piece::TooLong) {
			kept.Finished();
			return;
		}
		if (piece == Piece::LiteralData) {
			Check(reader.Data().size() > 0
				&& static_cast<int64_t>(reader.Data().size()) <= streamLeft);
			streamLeft -= static_cast<int64_t>(reader.Data().size());
			continue;
		}
		Check(streamLeft == 0);
		if (piece == Piece::Line) {
			line(reader.Line());
			continue;
		}
		const IMAPReader::Take how = take(literals++);
		if (how == IMAPReader::Take::Stream)
			streamLeft = reader.LiteralSize();
		reader.TakeLiteral(how);
	}
}

#endif
