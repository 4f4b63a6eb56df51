/*
 * Table-driven tests of how an IP literal is read and how server text becomes a host and port. The
 * first test goes through ReadIPLiteral and turns the bytes back into text to compare them; the
 * second goes through BNetAddress::FromText with 143 as the default port. SCOPED_TRACE puts the
 * row's input into a failure message.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "BNetAddress.h"

namespace {

std::string AddressText(const IPLiteral& address)
{
	// INET6_ADDRSTRLEN has room for either family's text and its zero byte.
	char text[INET6_ADDRSTRLEN] = {};
	inet_ntop(address.family, address.bytes, text, sizeof(text));
	return text;
}

} // namespace

// The one reading of an IP address that both the server text and the
// certificate check go by.
TEST(BNetAddress, ReadsIPLiteralsWithTheirZones)
{
	struct Case {
		const char* host;
		int family; // AF_UNSPEC: not an address, a name
		const char* address;
		const char* zone;
	} cases[] = {
		{"192.0.2.1", AF_INET, "192.0.2.1", ""},
		{"::1", AF_INET6, "::1", ""},
		{"2001:DB8::1", AF_INET6, "2001:db8::1", ""},
		{"::ffff:192.0.2.1", AF_INET6, "::ffff:192.0.2.1", ""},
		{"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", AF_INET6,
			"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},
		{"fe80::1%eth0", AF_INET6, "fe80::1", "eth0"},
		{"fe80::1%2", AF_INET6, "fe80::1", "2"},
		{"fe80::1%br-lan.10_x~", AF_INET6, "fe80::1", "br-lan.10_x~"},
		{"", AF_UNSPEC, "", ""},
		{"imap.example.org", AF_UNSPEC, "", ""},
		{"192.0.2.1.", AF_UNSPEC, "", ""},
		{"192.0.2", AF_UNSPEC, "", ""},
		{"192.0.2.1%eth0", AF_UNSPEC, "", ""},
		{"fe80::1%", AF_UNSPEC, "", ""},
		{"%eth0", AF_UNSPEC, "", ""},
		{"fe80::1%eth0%1", AF_UNSPEC, "", ""},
		{"fe80::1%eth 0", AF_UNSPEC, "", ""},
		{"fe80::1%eth0]", AF_UNSPEC, "", ""},
		{"[::1]", AF_UNSPEC, "", ""},
		{"::1 ", AF_UNSPEC, "", ""},
		{"fe80:0000:0000:0000:0000:0000:0000:0000:1", AF_UNSPEC, "", ""},
	};
	// The refused rows include an IPv4 address with a zone, an empty or repeated zone, brackets, a
	// trailing space and nine groups instead of eight.
	for (const Case& c : cases) {
		SCOPED_TRACE(c.host);
		const std::optional<IPLiteral> address = ReadIPLiteral(c.host);
		ASSERT_EQ(address.has_value(), c.family != AF_UNSPEC);
		if (!address)
			continue;
		EXPECT_EQ(address->family, c.family);
		EXPECT_EQ(address->Size(), c.family == AF_INET ? 4u : 16u);
		// inet_ntop writes lower case and shortens, so 2001:DB8::1 is expected back as
		// 2001:db8::1.
		EXPECT_EQ(AddressText(*address), c.address);
		EXPECT_EQ(address->zone, c.zone);
	}
}

TEST(BNetAddress, TakesAScopedIPv6AddressAsTheHost)
{
	struct Case {
		const char* text;
		const char* host; // empty when refused
		uint16_t port;
	} cases[] = {
		{"[fe80::1%eth0]:993", "fe80::1%eth0", 993},
		{"[fe80::1%eth0]", "fe80::1%eth0", 143},
		{"fe80::1%eth0", "fe80::1%eth0", 143},
		{"[fe80::1%]:993", "", 0},
		{"fe80::1%eth 0", "", 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.text);
		const BNetAddress address = BNetAddress::FromText(c.text, 143);
		// An empty host marks a refused row: InitCheck must then be nonzero, with the host left
		// empty and the port 0.
		EXPECT_EQ(address.InitCheck() == 0, *c.host != '\0') << address.Problem();
		EXPECT_STREQ(address.Host(), c.host);
		EXPECT_EQ(address.Port(), c.port);
	}
}
