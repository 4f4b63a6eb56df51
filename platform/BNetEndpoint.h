#ifndef OSTREL_BNETENDPOINT_H
#define OSTREL_BNETENDPOINT_H

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>

class BNetAddress;

// A blocking stream endpoint on a POSIX socket, with time-outs.
//
// Receive may hand out bytes that an earlier receive took from the socket:
// the endpoint keeps its own read buffer so that callers reading one byte at
// a time cost no system call per byte. Send never raises SIGPIPE.
//
// Failures keep their reason: the int results are 0 or an errno value, and
// Send and Receive leave errno set when they return -1.
class BNetEndpoint {
public:
	static constexpr std::chrono::milliseconds kDefaultTimeout{60'000};
	static constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};

	explicit BNetEndpoint(int type = SOCK_STREAM);
	~BNetEndpoint();

	BNetEndpoint(const BNetEndpoint&) = delete;
	BNetEndpoint& operator=(const BNetEndpoint&) = delete;

	// 0 when a socket of the requested type could be made, else its errno.
	int InitCheck() const;

	// How long Receive waits for a first byte, and how long a connect
	// attempt to one address may take before the next is tried.
	void SetTimeout(std::chrono::milliseconds timeout) { fTimeout = timeout; }
	void SetConnectTimeout(std::chrono::milliseconds timeout) { fConnectTimeout = timeout; }

	// Resolves the address (IPv4 and IPv6) and tries each result with a
	// fresh socket until one connects. 0 on success, else the errno value of
	// the last failure (EISCONN when connected already; a failed name
	// look-up gives EHOSTUNREACH, and ResolveError tells why).
	int Connect(const BNetAddress& address);
	// getaddrinfo's code for the last failed look-up, 0 if there was none.
	int ResolveError() const { return fResolveError; }

	// Ends the connection for good: every later Send and Receive fails.
	void Close();

	// Hands over all size bytes or fails: size on success, -1 on error.
	ssize_t Send(const void* bytes, size_t size, int flags = 0);

	// Waits until at least one byte is there, the connection ends or the
	// time-out passes without a byte. Returns the bytes placed in buffer (at
	// most size), 0 at the end of the connection, -1 on error (ETIMEDOUT
	// when no byte came in time).
	ssize_t Receive(void* buffer, size_t size, int flags = 0);

private:
	ssize_t ReceiveFromSocket(void* buffer, size_t size, int flags);

	static constexpr size_t kReadBufferSize = 64 * 1024;

	int fType;
	int fSocket = -1;
	int fInitStatus;
	int fResolveError = 0;
	bool fConnected = false;
	std::chrono::milliseconds fTimeout = kDefaultTimeout;
	std::chrono::milliseconds fConnectTimeout = kDefaultConnectTimeout;
	std::unique_ptr<char[]> fReadBuffer;
	size_t fReadStart = 0;
	size_t fReadEnd = 0;
};

#endif
