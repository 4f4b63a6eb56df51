#ifndef OSTREL_BNETENDPOINT_H
#define OSTREL_BNETENDPOINT_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

class BNetAddress;

// A blocking stream endpoint on a POSIX socket, with no time-outs.
//
// Receive may hand out bytes that an earlier receive took from the socket:
// the endpoint keeps its own read buffer so that callers reading one byte at
// a time cost no system call per byte. Send never raises SIGPIPE.
class BNetEndpoint {
public:
	explicit BNetEndpoint(int type = SOCK_STREAM);
	~BNetEndpoint();

	BNetEndpoint(const BNetEndpoint&) = delete;
	BNetEndpoint& operator=(const BNetEndpoint&) = delete;

	// 0 when a socket of the requested type could be made.
	int InitCheck() const;

	// Resolves the address (IPv4 and IPv6) and tries each result with a
	// fresh socket until one connects. 0 on success; -1 when nothing
	// connected or the endpoint is connected already.
	int Connect(const BNetAddress& address);

	// Hands over all size bytes or fails: size on success, -1 on error.
	ssize_t Send(const void* bytes, size_t size, int flags = 0);

	// Blocks until at least one byte is there or the connection ends.
	// Returns the bytes placed in buffer (at most size), 0 at the end of the
	// connection, -1 on error.
	ssize_t Receive(void* buffer, size_t size, int flags = 0);

private:
	static constexpr size_t kReadBufferSize = 64 * 1024;

	int fType;
	int fSocket = -1;
	int fInitStatus;
	bool fConnected = false;
	std::unique_ptr<char[]> fReadBuffer;
	size_t fReadStart = 0;
	size_t fReadEnd = 0;
};

#endif
