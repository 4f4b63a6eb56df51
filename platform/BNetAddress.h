#ifndef OSTREL_BNETADDRESS_H
#define OSTREL_BNETADDRESS_H

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "BString.h"

// A server's host name and TCP port. Nothing is resolved here: the name is
// looked up each time an endpoint connects to it.
class BNetAddress {
public:
	BNetAddress(const char* host, uint16_t port);

	// A server as a person types it: "host", "host:PORT", "[IPv6]:PORT",
	// "[IPv6]" or a bare IPv6 address such as "::1"; defaultPort where no
	// port is given. A port is a decimal number from 1 to 65535. Text that
	// cannot be read gives an address whose InitCheck fails and whose
	// Problem says what is wrong; nothing connects to it.
	static BNetAddress FromText(const char* text, uint16_t defaultPort);

	// 0, or EINVAL for text that could not be read.
	int InitCheck() const;
	// Empty when the address is usable, else a line without its end:
	// Invalid server "TEXT": and what is wrong.
	const char* Problem() const { return fProblem.String(); }

	const char* Host() const { return fHost.String(); }
	uint16_t Port() const { return fPort; }

	// The socket address that a connection to this server last reached:
	// later connections try it before they look the name up again, so that
	// an address that does not answer costs its time-out once.
	void SetReached(const std::optional<sockaddr_storage>& reached) { fReached = reached; }
	const std::optional<sockaddr_storage>& Reached() const { return fReached; }

private:
	BString fHost;
	uint16_t fPort;
	BString fProblem;
	std::optional<sockaddr_storage> fReached;
};

#endif
