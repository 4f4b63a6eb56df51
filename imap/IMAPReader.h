#ifndef OSTREL_IMAPREADER_H
#define OSTREL_IMAPREADER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "BString.h"

// Cuts what a server sends into response lines and literal data, with no
// I/O of its own: bytes go in through Feed, and Next says what they give.
//
// A line ends at an LF that announces no literal (LiteralAnnounced decides);
// after a literal, or after an announcement whose count is no literal's,
// the line goes on. The pieces are the same however the bytes are split
// between calls of Feed, but for where LiteralData pieces are cut.
//
// Fed bytes are read in place, not copied: they must stay as they are until
// Next gives None (all of them are used then), or until the next Feed or
// Reset. A Feed that comes while bytes of the last one are unread holds
// those and the new ones in the reader's own room. A failed allocation
// throws std::bad_alloc, as BString does.
class IMAPReader {
public:
	enum class Piece {
		None, // more bytes are needed
		Line, // Line() holds one complete line, up to and including its LF
		Literal, // a literal is announced: Line() holds the line so far, up to
			// and including "{n}\r\n"; LiteralSize() is n. TakeLiteral must
			// be called before the next Next.
		LiteralData, // Data() holds the next bytes of a literal being streamed
		TooLong, // the line passed the limit: the reader is finished for good
	};
	enum class Take {
		Join, // the literal's bytes are appended to the line and count against its limit
		Stream, // handed out as LiteralData pieces; the line shows "{0}\r\n" in place
			// of the announcement
		Skip, // dropped unread into nothing; the line shows "{0}\r\n" as for Stream
	};

	// lineLimit bounds the bytes of a line outside its literals plus those
	// of the literals joined to it.
	explicit IMAPReader(int64_t lineLimit = 64 << 20);
	IMAPReader(const IMAPReader&) = delete;
	IMAPReader& operator=(const IMAPReader&) = delete;

	void Feed(const char* bytes, size_t size);
	Piece Next();
	const BString& Line() const { return line; }
	// The line handed out last, moved out of the reader.
	BString TakeLine() { return std::move(line); }
	int64_t LiteralSize() const { return literalSize; }
	// Without a literal announced, nothing happens. A Next without it skips
	// the literal, so that no caller can make the reader hold it.
	void TakeLiteral(Take how);
	// Valid until the next Feed or Next.
	std::string_view Data() const;
	// Whether part of a line or of a literal is held: at the end of the
	// connection such a line did not come whole.
	bool InsideLine() const;
	// The bytes fed and not handed out yet; valid until the next Feed, Next
	// or Reset. (At the start of compression they are compressed already.)
	std::string_view Unread() const;
	// Forgets everything fed and not handed out (at the start of TLS, bytes
	// that came before it must not count as having come through it). A
	// reader past its limit stays finished.
	void Reset();

private:
	enum class State {
		Between, // no line begun; Line() is the last one handed out
		Text, // in a line, outside literals
		Announced, // a literal announced, its Take not given yet
		InLiteral, // taking the bytes of a literal as take says
	};

	Piece ReadText();
	Piece ReadLiteral();
	void StartLine();
	void ContinueLine();

	const int64_t lineLimit;
	const char* fed = nullptr; // the bytes being read: the caller's, or held's
	size_t fedSize = 0;
	size_t consumed = 0; // of fed, handed out
	std::string held; // fed bytes left unread when more came
	BString line;
	State state = State::Between;
	bool finished = false; // past the limit
	int64_t partStart = 0; // where the part of line that ends at the next LF began
	int64_t counted = 0; // the line's bytes against the limit
	int64_t literalOpen = 0; // the announcement's opening brace in line
	int64_t literalSize = 0;
	int64_t literalLeft = 0; // bytes of the literal still to come
	Take take = Take::Skip;
	size_t dataStart = 0; // of the last LiteralData piece in fed
	size_t dataSize = 0;
};

#endif
