#include "BNetEndpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "BNetAddress.h"
#include "TLSContext.h"

namespace {

using Clock = std::chrono::steady_clock;

// Commands sent together go out in one send already; what is sent goes at
// once, not held back until the server acknowledges the last send (which
// it may delay by 40 ms while it works on the command).
int OpenSocket(int family, int type)
{
	const int fd = socket(family, type | SOCK_CLOEXEC, 0);
	const int on = 1;
	if (fd >= 0 && type == SOCK_STREAM && family != AF_UNIX)
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	return fd;
}

void CloseSocket(int& fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

socklen_t SocketAddressLength(const sockaddr_storage& address)
{
	return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int PollTimeout(Clock::time_point deadline)
{
	const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
	return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

// Waits until deadline for the events of any of waiters, whose revents
// then tell which came; 0 when some came, else an errno value (ETIMEDOUT
// when the deadline passed first).
int WaitForAny(std::span<pollfd> waiters, Clock::time_point deadline)
{
	for (;;) {
		const int ready = poll(waiters.data(), waiters.size(), PollTimeout(deadline));
		if (ready > 0)
			return 0;
		if (ready == 0)
			return ETIMEDOUT;
		if (errno != EINTR)
			return errno;
	}
}

// Waits for events on fd until deadline, as WaitForAny.
int WaitFor(int fd, short events, Clock::time_point deadline)
{
	pollfd waiter{fd, events, 0};
	return WaitForAny(std::span(&waiter, 1), deadline);
}

// Starts a connect without waiting for it: 0 when it completed at once,
// EINPROGRESS while it goes on, else the errno value of the failure. The
// socket stays non-blocking until FinishConnect.
int BeginConnect(int fd, const sockaddr* address, socklen_t length)
{
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
		return errno;
	if (connect(fd, address, length) == 0)
		return 0;
	// Interrupted, the connect goes on all the same.
	return errno == EINTR ? EINPROGRESS : errno;
}

// Waits until deadline for the connect that BeginConnect started with
// status begun; 0 or the errno value of the failure. The socket is blocking
// again afterwards.
int FinishConnect(int fd, int begun, Clock::time_point deadline)
{
	int status = begun;
	if (status == EINPROGRESS) {
		TLSContext::MakeIfPrepared();
		status = WaitFor(fd, POLLOUT, deadline);
		socklen_t size = sizeof(status);
		if (status == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size) != 0)
			status = errno;
	}
	if (status != 0)
		return status;
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
		return errno;
	return 0;
}

// A connect that gives up after timeout; 0 or the errno value of the
// failure. The socket is blocking again afterwards.
int ConnectWithin(
	int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout)
{
	return FinishConnect(fd, BeginConnect(fd, address, length), Clock::now() + timeout);
}

// "imap.example.org." names the same host as "imap.example.org", but
// certificates and SNI carry names without the final dot.
std::string WithoutRootDot(const char* host)
{
	std::string name = host;
	if (name.size() > 1 && name.back() == '.')
		name.pop_back();
	return name;
}

int ClampToInt(size_t size)
{
	return static_cast<int>(std::min(size, static_cast<size_t>(INT_MAX)));
}

// What OpenSSL queued last, in its own words.
std::string QueuedTLSError()
{
	const unsigned long code = ERR_peek_last_error();
	if (code == 0)
		return "";
	if (const char* reason = ERR_reason_error_string(code))
		return reason;
	char text[256];
	ERR_error_string_n(code, text, sizeof(text));
	return text;
}

std::string PeerText(const std::optional<sockaddr_storage>& peer)
{
	char text[INET6_ADDRSTRLEN + 8] = {};
	if (!peer.has_value())
		return "";
	const sockaddr* address = reinterpret_cast<const sockaddr*>(&*peer);
	char service[8] = {};
	getnameinfo(address, SocketAddressLength(*peer), text, sizeof(text), service, sizeof(service),
		NI_NUMERICHOST | NI_NUMERICSERV);
	return std::string(text) + "/" + service;
}

} // namespace

void BNetEndpoint::TLSDeleter::operator()(ssl_st* tls) const
{
	SSL_free(tls);
}

BNetEndpoint::BNetEndpoint(int type) :
	fType(type)
{
	// The real socket is made per resolved address in Connect; this one only
	// proves that sockets of this type can be had at all.
	fSocket = OpenSocket(AF_INET6, fType);
	if (fSocket < 0)
		fSocket = OpenSocket(AF_INET, fType);
	fInitStatus = fSocket >= 0 ? 0 : errno;
}

void BNetEndpoint::PrepareTLS()
{
	TLSContext::Prepare();
}

BNetEndpoint::~BNetEndpoint()
{
	if (fTLS != nullptr && !fTLSBroken && fSocket >= 0 && SSL_is_init_finished(fTLS.get()))
		SSL_shutdown(fTLS.get());
	CloseSocket(fSocket);
}

int BNetEndpoint::InitCheck() const
{
	return fInitStatus;
}

int BNetEndpoint::Connect(const BNetAddress& address)
{
	if (fInitStatus != 0)
		return fInitStatus;
	if (fConnected)
		return EISCONN;
	if (address.InitCheck() != 0)
		return address.InitCheck();

	// Where an earlier connection got through, this one goes first.
	StartConnect(address);
	if (fConnectPending) {
		fConnectPending = false;
		if (FinishConnect(fSocket, fPendingStatus, fConnectDeadline) == 0) {
			fConnected = true;
			return 0;
		}
	}

	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = fType;
	const std::string port = std::to_string(address.Port());
	addrinfo* results = nullptr;
	fResolveError = getaddrinfo(address.Host(), port.c_str(), &hints, &results);
	if (fResolveError != 0)
		return fResolveError == EAI_SYSTEM ? errno : EHOSTUNREACH;

	int status = ECONNREFUSED;
	for (addrinfo* candidate = results; candidate != nullptr; candidate = candidate->ai_next) {
		// Tried first already.
		if (address.Reached().has_value()
			&& candidate->ai_addrlen == SocketAddressLength(*address.Reached())
			&& memcmp(candidate->ai_addr, &*address.Reached(), candidate->ai_addrlen) == 0)
			continue;
		CloseSocket(fSocket);
		fSocket = OpenSocket(candidate->ai_family, candidate->ai_socktype);
		if (fSocket < 0) {
			status = errno;
			continue;
		}
		status = ConnectWithin(fSocket, candidate->ai_addr, candidate->ai_addrlen, fConnectTimeout);
		if (status == 0) {
			fConnected = true;
			break;
		}
	}
	freeaddrinfo(results);
	return status;
}

void BNetEndpoint::StartConnect(const BNetAddress& address)
{
	const std::optional<sockaddr_storage>& reached = address.Reached();
	if (fInitStatus != 0 || fConnected || fConnectPending || !reached.has_value())
		return;
	const sockaddr* peer = reinterpret_cast<const sockaddr*>(&*reached);
	CloseSocket(fSocket);
	fSocket = OpenSocket(peer->sa_family, fType);
	if (fSocket < 0)
		return;
	fPendingStatus = BeginConnect(fSocket, peer, SocketAddressLength(*reached));
	fConnectDeadline = Clock::now() + fConnectTimeout;
	fConnectPending = true;
}

bool BNetEndpoint::TLSResumed() const
{
	return fTLS != nullptr && SSL_session_reused(fTLS.get()) == 1;
}

std::optional<sockaddr_storage> BNetEndpoint::PeerAddress() const
{
	sockaddr_storage peer{};
	socklen_t length = sizeof(peer);
	if (!fConnected || getpeername(fSocket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
		return std::nullopt;
	return peer;
}

void BNetEndpoint::Close()
{
	// An ended connection says no TLS goodbye either.
	fTLSBroken = fTLS != nullptr;
	if (fSocket >= 0)
		shutdown(fSocket, SHUT_RDWR);
	CloseSocket(fSocket);
	fConnected = false;
	fConnectPending = false;
}

ssize_t BNetEndpoint::Send(const void* bytes, size_t size, int flags)
{
	if (!fConnected) {
		errno = ENOTCONN;
		return -1;
	}
	const char* next = static_cast<const char*>(bytes);
	size_t left = size;
	while (left > 0) {
		const ssize_t sent = Write(next, left, flags);
		if (sent <= 0)
			return -1;
		next += sent;
		left -= static_cast<size_t>(sent);
	}
	return static_cast<ssize_t>(size);
}

ssize_t BNetEndpoint::Receive(void* buffer, size_t size, int flags)
{
	if (!fConnected) {
		errno = ENOTCONN;
		return -1;
	}
	if (size == 0)
		return 0;
	return Read(buffer, size, flags);
}

int BNetEndpoint::StartTLS(const char* host)
{
	fTLSError.clear();
	if (!fConnected || fTLS != nullptr || fTLSBroken) {
		fTLSError = "the endpoint is not a plain connection";
		return -1;
	}
	ERR_clear_error();

	SSL_CTX* context = TLSContext::Client();
	if (context != nullptr)
		fTLS.reset(SSL_new(context));
	if (fTLS == nullptr)
		return FailTLS(QueuedTLSError());

	SSL* tls = fTLS.get();
	bool named;
	if (const std::optional<IPLiteral> ip = ReadIPLiteral(host)) {
		// Checked against the certificate's addresses; a zone names the
		// link the address is on, not the server.
		named = X509_VERIFY_PARAM_set1_ip(SSL_get0_param(tls), ip->bytes, ip->Size()) == 1;
	} else {
		const std::string name = WithoutRootDot(host);
		SSL_set_hostflags(tls, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
		named = SSL_set_tlsext_host_name(tls, name.c_str()) == 1
			&& SSL_set1_host(tls, name.c_str()) == 1;
	}
	if (!named)
		return FailTLS(QueuedTLSError());
	// A second connection to the server resumes the first one's session,
	// saving a full handshake; the certificate was verified for it.
	fSessionKey = WithoutRootDot(host) + "|" + PeerText(PeerAddress());
	TLSContext::UseSessions(tls, &fSessionKey);

	static BIO_METHOD* const method = [] {
		BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "endpoint");
		BIO_meth_set_write(made, TLSBioWrite);
		BIO_meth_set_read(made, TLSBioRead);
		BIO_meth_set_ctrl(made, [](BIO* bio, int command, long, void*) -> long {
			if (command == BIO_CTRL_EOF)
				return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
			return command == BIO_CTRL_FLUSH ? 1 : 0;
		});
		return made;
	}();
	BIO* bio = BIO_new(method);
	if (bio == nullptr)
		return FailTLS(QueuedTLSError());
	BIO_set_data(bio, this);
	BIO_set_init(bio, 1);
	SSL_set_bio(tls, bio, bio);

	errno = 0;
	if (SSL_connect(tls) == 1)
		return 0;
	// A session that failed is not tried again.
	TLSContext::ForgetSession(fSessionKey);
	const int savedErrno = errno;
	std::string reason = QueuedTLSError();
	const long verified = SSL_get_verify_result(tls);
	if (verified != X509_V_OK)
		reason += std::string(reason.empty() ? "" : ": ") + X509_verify_cert_error_string(verified);
	if (reason.empty())
		reason = std::string("handshake failed: ")
			+ (savedErrno != 0 ? strerror(savedErrno) : "connection closed");
	return FailTLS(reason);
}

bool BNetEndpoint::WaitForInputBefore(
	const BNetEndpoint& other, std::chrono::milliseconds limit) const
{
	if (fTLS != nullptr || !fConnected || !other.fConnected
		|| (other.fTLS != nullptr && SSL_has_pending(other.fTLS.get()) == 1))
		return false;
	pollfd waiting[] = {{fSocket, POLLIN, 0}, {other.fSocket, POLLIN, 0}};
	return WaitForAny(waiting, Clock::now() + limit) == 0 && waiting[0].revents != 0
		&& waiting[1].revents == 0;
}

bool BNetEndpoint::IsLoopbackPeer() const
{
	sockaddr_storage peer{};
	socklen_t length = sizeof(peer);
	if (!fConnected || getpeername(fSocket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
		return false;
	if (peer.ss_family == AF_INET) {
		const in_addr& address = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
		return (ntohl(address.s_addr) >> 24) == 127;
	}
	if (peer.ss_family == AF_INET6) {
		const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
		// An IPv4 loopback address typed in its mapped form is loopback too.
		return IN6_IS_ADDR_LOOPBACK(&address)
			|| (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
	}
	return false;
}

// A failed upgrade leaves nothing to talk over: plaintext would be a
// downgrade, and the session is unusable.
int BNetEndpoint::FailTLS(const std::string& reason)
{
	fTLSBroken = true;
	fTLSError = reason.empty() ? "failed" : reason;
	return -1;
}

ssize_t BNetEndpoint::Write(const void* bytes, size_t size, int flags)
{
	if (fTLSBroken) {
		errno = EPROTO;
		return -1;
	}
	if (fTLS == nullptr)
		return SocketWrite(bytes, size, flags);
	ERR_clear_error();
	const int written = SSL_write(fTLS.get(), bytes, ClampToInt(size));
	if (written > 0)
		return written;
	fTLSBroken = true;
	errno = EPROTO;
	return -1;
}

ssize_t BNetEndpoint::Read(void* buffer, size_t size, int flags)
{
	if (fTLSBroken) {
		errno = EPROTO;
		return -1;
	}
	if (fTLS == nullptr)
		return SocketRead(buffer, size, flags);
	ERR_clear_error();
	const int got = SSL_read(fTLS.get(), buffer, ClampToInt(size));
	if (got > 0) {
		// A record is at most 16 KiB: what OpenSSL holds already comes along.
		size_t total = static_cast<size_t>(got);
		fBufferedRecordsOnly = true;
		while (total < size && SSL_has_pending(fTLS.get()) == 1) {
			const int more =
				SSL_read(fTLS.get(), static_cast<char*>(buffer) + total, ClampToInt(size - total));
			if (more <= 0)
				break;
			total += static_cast<size_t>(more);
		}
		fBufferedRecordsOnly = false;
		ERR_clear_error();
		return static_cast<ssize_t>(total);
	}
	if (SSL_get_error(fTLS.get(), got) == SSL_ERROR_ZERO_RETURN)
		return 0;
	// A time-out below keeps its errno; anything else is TLS's own failure.
	const int error = errno;
	fTLSBroken = true;
	errno = error == ETIMEDOUT ? ETIMEDOUT : EPROTO;
	return -1;
}

// Waits for room within the time-out, so that a peer that stops reading
// cannot block the caller for ever; sends what fits, which may be less than
// size.
ssize_t BNetEndpoint::SocketWrite(const void* bytes, size_t size, int flags)
{
	for (;;) {
		if (const int status = WaitFor(fSocket, POLLOUT, Clock::now() + fTimeout); status != 0) {
			errno = status;
			return -1;
		}
		const ssize_t sent = send(fSocket, bytes, size, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
		if (sent >= 0)
			return sent;
		if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
			return -1;
	}
}

// Waits for the socket within the time-out, so that a silent peer cannot
// block the caller for ever; a peer that keeps sending never times out.
ssize_t BNetEndpoint::SocketRead(void* buffer, size_t size, int flags)
{
	// After a read that filled the buffer, more is likely there and is
	// taken at once; otherwise the socket is waited for first, which saves
	// a receive that would find nothing.
	bool wait = !fMoreLikely;
	for (;;) {
		if (wait) {
			TLSContext::MakeIfPrepared();
			if (const int status = WaitFor(fSocket, POLLIN, Clock::now() + fTimeout); status != 0) {
				errno = status;
				return -1;
			}
		}
		const ssize_t got = recv(fSocket, buffer, size, flags | MSG_DONTWAIT);
		if (got >= 0) {
			fMoreLikely = static_cast<size_t>(got) == size;
			return got;
		}
		if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
			return -1;
		wait = errno != EINTR;
	}
}

int BNetEndpoint::TLSBioWrite(bio_st* bio, const char* bytes, int size)
{
	auto* endpoint = static_cast<BNetEndpoint*>(BIO_get_data(bio));
	return static_cast<int>(endpoint->SocketWrite(bytes, static_cast<size_t>(size), 0));
}

// OpenSSL reads ahead into a buffer of its own, as much as the socket has,
// and takes the records from there.
int BNetEndpoint::TLSBioRead(bio_st* bio, char* buffer, int size)
{
	auto* endpoint = static_cast<BNetEndpoint*>(BIO_get_data(bio));
	BIO_clear_retry_flags(bio);
	// Reading on from what came only: the caller has bytes to hand out.
	if (endpoint->fBufferedRecordsOnly) {
		BIO_set_retry_read(bio);
		return -1;
	}
	const ssize_t got = endpoint->SocketRead(buffer, static_cast<size_t>(size), 0);
	// OpenSSL tells a truncated session from a closed one by this flag.
	if (got == 0)
		BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
	return static_cast<int>(got);
}
