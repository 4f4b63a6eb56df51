#ifndef OSTREL_IMAPRESPONSE_H
#define OSTREL_IMAPRESPONSE_H

#include <cstdint>
#include <vector>

#include "BString.h"

// One line received from the server, cut at its first two spaces. The split
// knows nothing of IMAP's grammar: quoted strings, lists and literals are
// not treated specially, and the line's last two bytes are always dropped.
class IMAPResponse {
public:
	// Replaces all three fields with the parts of line.
	void Set(const BString& line);

	BString tag;	// before the first space: "*" or the command's tag
	BString word;	// between the first and the second space
	BString rest;	// after the second space, less the line's last two bytes
};

// The responses of one command exchange, the completion last.
using IMAPResponseList = std::vector<IMAPResponse>;

// The count of a literal announcement, read as strtol reads base 10
// (leading white space and one sign allowed, digits up to the first other
// character). A literal holds 0 to 4294967295 bytes; anything else (no
// digit first, a sign of minus, a larger count) gives -1: no literal.
int64_t ReadLiteralCount(const char* text);

// A number sent by the server in a response's word, read as strtol reads
// base 10; 0 when no digit comes first or the value lies outside the
// signed 32-bit range.
int32_t ReadResponseNumber(const BString& text);

#endif
