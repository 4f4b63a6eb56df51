#include "BNetAddress.h"

BNetAddress::BNetAddress(const char* host, uint16_t port)
	:
	fHost(host),
	fPort(port)
{
}
