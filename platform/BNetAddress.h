#ifndef OSTREL_BNETADDRESS_H
#define OSTREL_BNETADDRESS_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "BString.h"

// An IP address as a host is typed: dotted IPv4 ("192.0.2.1") or IPv6
// ("2001:db8::1"), which may name its zone after a "%" ("fe80::1%eth0"): the
// link that a link-local address is on.
struct IPLiteral {
	int family = AF_INET; // or AF_INET6
	unsigned char bytes[16] = {}; // in network order, Size() of them
	std::string zone; // empty when none was given

	size_t Size() const { return family == AF_INET ? 4 : 16; }
};

// The address that host is, none when it is a name (or nothing that could
// be read as an address). A zone is letters, digits and "-._~".
std::optional<IPLiteral> ReadIPLiteral(std::string_view host);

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
