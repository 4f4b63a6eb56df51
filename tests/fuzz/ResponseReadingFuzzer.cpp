// Server bytes as the answer to commands on a connected connection: the
// reading of lines with literals and their split into responses.

#include <cstddef>
#include <cstdint>

#include "FuzzPeer.h"
#include "IMAPClient.h"
#include "IMAPConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	IMAPConnection::tag_counter = 0;
	FuzzPeer peer({ConnectPrelude() + std::string(reinterpret_cast<const char*>(data), size)});
	{
		IMAPClient client("127.0.0.1", "alice", "secret");
		IMAPConnection connection(&client);
		if (connection.Connect()) {
			IMAPResponseList responses;
			connection.SendCommand("NOOP", responses);
			connection.Login();
			connection.SendCommand("NOOP");
		}
	}
	return 0;
}
