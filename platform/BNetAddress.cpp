/*
 * Turns a server text into a host and port, or into an address that carries the reason it cannot
 * be used. FromText picks a reader by the first character; the reader splits the text into a
 * ServerText, and ReadPort then checks the port if one was given. A problem found while splitting
 * keeps the port from being read, and its message ends up in fProblem, which InitCheck reports as
 * EINVAL. ReadIPLiteral decides what counts as a numeric address for both readers.
 */
#include "BNetAddress.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace {

// A server text taken apart: the host, the port text when one was given,
// or what is wrong.
struct ServerText {
	std::string host;
	// Empty but present for "host:", which is an error; absent for "host", which takes the default
	// port.
	std::optional<std::string> port;
	const char* problem = nullptr;
};

bool IsIPv6Address(const std::string& text)
{
	const std::optional<IPLiteral> address = ReadIPLiteral(text);
	return address && address->family == AF_INET6;
}

bool IsZoneCharacter(char c)
{
	// Plain ASCII ranges, so the locale has no influence.
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
		|| c == '.' || c == '_' || c == '~';
}

// "[IPv6]" or "[IPv6]:PORT".
ServerText ReadBracketed(const std::string& text)
{
	ServerText parts;
	const size_t close = text.find(']');
	if (close == std::string::npos) {
		parts.problem = "no closing bracket";
		return parts;
	}
	// For "[::1]:993" close is 4: the host is the 3 characters "::1" and after is ":993".
	parts.host = text.substr(1, close - 1);
	const std::string after = text.substr(close + 1);
	if (!IsIPv6Address(parts.host))
		parts.problem = "no IPv6 address in the brackets";
	else if (!after.empty() && after[0] != ':')
		parts.problem = "only :PORT may follow the closing bracket";
	else if (!after.empty())
		parts.port = after.substr(1);
	return parts;
}

// "host", "host:PORT" or a bare IPv6 address: with two colons or more the
// text is an address, whose port could not be told from its last group.
ServerText ReadUnbracketed(const std::string& text)
{
	ServerText parts;
	parts.host = text;
	const size_t colon = text.find(':');
	if (colon == std::string::npos)
		return parts;
	if (text.find(':', colon + 1) != std::string::npos) {
		// "2001:db8::1:993" is a valid address, so 993 stays part of the host and the default port
		// applies.
		if (!IsIPv6Address(text))
			parts.problem = "neither host:PORT nor an IPv6 address";
		return parts;
	}
	parts.host = text.substr(0, colon);
	parts.port = text.substr(colon + 1);
	if (parts.host.empty())
		parts.problem = "no host before the colon";
	return parts;
}

// A decimal from 1 to 65535, digits only; 0 for anything else.
uint16_t ReadPort(const std::string& text)
{
	// At most five digits reach stoul, so it can neither throw nor overflow. Leading zeros pass:
	// "00993" is 993.
	if (text.empty() || text.size() > 5
		|| text.find_first_not_of("0123456789") != std::string::npos)
		return 0;
	const unsigned long value = std::stoul(text);
	return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

} // namespace

std::optional<IPLiteral> ReadIPLiteral(std::string_view host)
{
	IPLiteral address;
	const size_t percent = host.find('%');
	// inet_pton wants a terminated string; no address is longer than this.
	char text[INET6_ADDRSTRLEN];
	const std::string_view typed = host.substr(0, percent);
	// An equal size is refused too, because the terminator needs the last byte.
	if (typed.size() >= sizeof(text))
		return std::nullopt;
	typed.copy(text, typed.size());
	text[typed.size()] = '\0';
	// A zone belongs to IPv6 only, so text with a percent sign is never tried as IPv4. This return
	// leaves family at its initial value.
	if (percent == std::string_view::npos && inet_pton(AF_INET, text, address.bytes) == 1)
		return address;
	address.family = AF_INET6;
	if (inet_pton(AF_INET6, text, address.bytes) != 1)
		return std::nullopt;
	if (percent != std::string_view::npos) {
		address.zone = host.substr(percent + 1);
		// "fe80::1%" names no zone and is refused.
		if (address.zone.empty())
			return std::nullopt;
		for (const char c : address.zone) {
			if (!IsZoneCharacter(c))
				return std::nullopt;
		}
	}
	return address;
}

BNetAddress::BNetAddress(const char* host, uint16_t port) :
	fHost(host),
	fPort(port)
{}

BNetAddress BNetAddress::FromText(const char* text, uint16_t defaultPort)
{
	const std::string whole = text != nullptr ? text : "";
	ServerText parts = whole.starts_with('[') ? ReadBracketed(whole) : ReadUnbracketed(whole);
	uint16_t port = defaultPort;
	if (parts.problem == nullptr && parts.port.has_value()) {
		port = ReadPort(*parts.port);
		// ReadPort gives 0 for an empty port too, so this test comes first to report the more
		// exact problem.
		if (parts.port->empty())
			parts.problem = "no port after the colon";
		else if (port == 0)
			parts.problem = "the port must be a number from 1 to 65535";
	}
	if (parts.problem == nullptr)
		return BNetAddress(parts.host.c_str(), port);

	BNetAddress unusable("", 0);
	unusable.fProblem << "Invalid server \"" << whole.c_str() << "\": " << parts.problem;
	return unusable;
}

int BNetAddress::InitCheck() const
{
	return fProblem.Length() == 0 ? 0 : EINVAL;
}
