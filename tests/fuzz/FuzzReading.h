#ifndef OSTREL_FUZZREADING_H
#define OSTREL_FUZZREADING_H

// Server bytes read in process: fed to the reader the connection reads
// with, as if they had come from the endpoint.

#include <cstddef>
#include <cstdint>

#include "IMAPReader.h"

// A broken invariant: the fuzzer keeps the input that broke it.
inline void Check(bool holds)
{
	if (!holds)
		__builtin_trap();
}

// Feeds size bytes to a reader at once and hands each complete line it cuts
// to line; take says how literal n (counted from 0) is taken. A streamed
// literal's data must come whole before its line goes on.
template <typename TakeOf, typename OnLine>
void ReadLines(const uint8_t* bytes, size_t size, TakeOf&& take, OnLine&& line)
{
	using Piece = IMAPReader::Piece;
	IMAPReader reader;
	reader.Feed(reinterpret_cast<const char*>(bytes), size);
	int64_t literals = 0;
	int64_t streamLeft = 0;
	for (Piece piece; (piece = reader.Next()) != Piece::None && piece != Piece::TooLong;) {
		if (piece == Piece::LiteralData) {
			Check(reader.Data().size() > 0 && static_cast<int64_t>(reader.Data().size()) <= streamLeft);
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
