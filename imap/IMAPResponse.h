#ifndef OSTREL_IMAPRESPONSE_H
#define OSTREL_IMAPRESPONSE_H

#include <cstdint>
#include <vector>

#include "BString.h"
#include "IMAPSyntax.h"

// One line received from the server, cut at its first two spaces. The split
// knows nothing of IMAP's grammar: quoted strings, lists and literals are
// not treated specially, and the line's last two bytes are always dropped.
class IMAPResponse {
public:
	// Replaces all three fields with the parts of line.
	void Set(const BString& line);

	BString tag; // before the first space: "*" or the command's tag
	BString word; // between the first and the second space
	BString rest; // after the second space, less the line's last two bytes
};

// The responses of one command exchange, the completion last.
using IMAPResponseList = std::vector<IMAPResponse>;

#endif
