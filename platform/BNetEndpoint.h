#ifndef OSTREL_BNETENDPOINT_H
#define OSTREL_BNETENDPOINT_H

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class BNetAddress;
struct bio_st;
struct ssl_st;

// A blocking stream endpoint on a POSIX socket, with time-outs. Send never
// raises SIGPIPE. After StartTLS, Send and Receive carry their bytes over
// TLS. Endpoints may be used on any number of threads at once, each endpoint
// by one thread at a time.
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

	// How long Receive waits for a first byte and Send for room to go on,
	// and how long a connect attempt to one address may take before the
	// next is tried.
	void SetTimeout(std::chrono::milliseconds timeout) { fTimeout = timeout; }
	void SetConnectTimeout(std::chrono::milliseconds timeout) { fConnectTimeout = timeout; }

	// Resolves the address (IPv4 and IPv6) and tries each result with a
	// fresh socket until one connects. 0 on success, else the errno value of
	// the last failure (EISCONN when connected already, the address's own
	// InitCheck when it is unusable; a failed name look-up gives
	// EHOSTUNREACH, and ResolveError tells why).
	int Connect(const BNetAddress& address);
	// Starts Connect's first attempt, to where an earlier connection to
	// address got through, and returns at once; the Connect that must follow
	// waits for it, within the connect time-out counted from here, and goes
	// on to the name's other addresses if it fails. Nothing is sent before
	// that Connect. Does nothing when no connection got through yet.
	void StartConnect(const BNetAddress& address);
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

	// Turns the connection into a TLS client session. The server's
	// certificate must chain to the default trust store (SSL_CERT_FILE and
	// SSL_CERT_DIR apply) and name host, as an IP address when host is one
	// (as ReadIPLiteral reads it; a zone is left out); host also goes out as
	// SNI when it is a name, both without a final dot ("imap.example.org."
	// as "imap.example.org"). 0 on success; -1 with TLSError() saying why,
	// and then nothing more is sent or received.
	int StartTLS(const char* host);
	// Has what every TLS session of the process needs (the trust store) made
	// the next time an endpoint waits for the network, so that it overlaps
	// the wait; else the first StartTLS makes it.
	static void PrepareTLS();
	// Whether the TLS session is one resumed from an earlier connection to
	// the same server.
	bool TLSResumed() const;
	// Why the last StartTLS failed, in OpenSSL's words; empty after success.
	const char* TLSError() const { return fTLSError.c_str(); }

	// The socket address connected to, none before a connection.
	std::optional<sockaddr_storage> PeerAddress() const;

	// True when the connected peer is 127.0.0.0/8 or ::1.
	bool IsLoopbackPeer() const;
	// Waits at most limit until this endpoint's peer or other's has sent
	// something (or closed) that is not read yet; true when this one's has.
	// Over TLS on this endpoint false at once: what comes may be TLS's own
	// records; over TLS on other, what OpenSSL holds counts as come.
	bool WaitForInputBefore(const BNetEndpoint& other, std::chrono::milliseconds limit) const;

private:
	struct TLSDeleter {
		void operator()(ssl_st* tls) const;
	};

	// One transfer of at most size bytes, over TLS once it is on.
	ssize_t Write(const void* bytes, size_t size, int flags);
	ssize_t Read(void* buffer, size_t size, int flags);
	// One transfer on the socket itself; TLS records go through these too.
	// Reading waits no longer than the time-out for a byte.
	ssize_t SocketWrite(const void* bytes, size_t size, int flags);
	ssize_t SocketRead(void* buffer, size_t size, int flags);

	int FailTLS(const std::string& reason);
	static int TLSBioWrite(bio_st* bio, const char* bytes, int size);
	static int TLSBioRead(bio_st* bio, char* buffer, int size);

	int fType;
	int fSocket = -1;
	int fInitStatus;
	int fResolveError = 0;
	bool fConnected = false;
	bool fConnectPending = false; // StartConnect's attempt, not waited for yet
	int fPendingStatus = 0;
	std::chrono::steady_clock::time_point fConnectDeadline;
	std::chrono::milliseconds fTimeout = kDefaultTimeout;
	std::chrono::milliseconds fConnectTimeout = kDefaultConnectTimeout;
	std::unique_ptr<ssl_st, TLSDeleter> fTLS;
	bool fTLSBroken = false; // TLS failed: nothing more crosses the connection
	std::string fTLSError;
	bool fBufferedRecordsOnly = false; // the BIO reads no further than OpenSSL has
	bool fMoreLikely = false; // the last read filled its buffer
	std::string fSessionKey; // the server, for its TLS session to be kept
};

#endif
