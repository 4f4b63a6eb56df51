#ifndef OSTREL_BNETADDRESS_H
#define OSTREL_BNETADDRESS_H

#include <cstdint>

#include "BString.h"

// A server's host name and TCP port. Nothing is resolved here: the name is
// looked up each time an endpoint connects to it.
class BNetAddress {
public:
	BNetAddress(const char* host, uint16_t port);

	const char* Host() const { return fHost.String(); }
	uint16_t Port() const { return fPort; }

private:
	BString fHost;
	uint16_t fPort;
};

#endif
