#ifndef OSTREL_FUZZPEER_H
#define OSTREL_FUZZPEER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// The server side of one fuzz run: on 127.0.0.1:143 of a private network
// namespace, each connection the code under test makes gets the next of the
// given byte streams, then the end of the stream. So the library reads fuzz
// input through its real endpoint, and every exchange ends.
class FuzzPeer {
public:
	explicit FuzzPeer(std::vector<std::string> streams);
	// Waits for the connections to end; call after the client is gone.
	~FuzzPeer();

	FuzzPeer(const FuzzPeer&) = delete;
	FuzzPeer& operator=(const FuzzPeer&) = delete;

private:
	void Serve();

	std::vector<std::string> fStreams;
	std::thread fThread;
};

// Enters the namespaces, listens, and sends the library's console lines to
// /dev/null; once per process, from LLVMFuzzerInitialize.
void InitializeFuzzPeer();

class IMAPClient;
class IMAPFolder;

// Selects INBOX on a connection that reads data after the mailbox prelude,
// then runs operations on it.
void RunMailboxSession(
	const uint8_t* data, size_t size, void (*operations)(IMAPClient& client, IMAPFolder& folder));

// What a server says before the fuzz input on a connection that connects
// (QXT0 CAPABILITY) and, with login, logs in and selects (QXT1, QXT2).
std::string ConnectPrelude();
std::string MailboxPrelude();

#endif
