#include "BNetEndpoint.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "BNetAddress.h"

namespace {

using Clock = std::chrono::steady_clock;

int OpenSocket(int family, int type)
{
	return socket(family, type | SOCK_CLOEXEC, 0);
}

void CloseSocket(int& fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

int PollTimeout(Clock::time_point deadline)
{
	const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
	return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

// Waits for events on fd until deadline; 0 when they came, else an errno
// value (ETIMEDOUT when the deadline passed first).
int WaitFor(int fd, short events, Clock::time_point deadline)
{
	for (;;) {
		pollfd waiter{};
		waiter.fd = fd;
		waiter.events = events;
		const int ready = poll(&waiter, 1, PollTimeout(deadline));
		if (ready > 0)
			return 0;
		if (ready == 0)
			return ETIMEDOUT;
		if (errno != EINTR)
			return errno;
	}
}

// A connect that gives up after timeout; 0 or the errno value of the
// failure. The socket is blocking again afterwards.
int ConnectWithin(int fd, const sockaddr* address, socklen_t length,
	std::chrono::milliseconds timeout)
{
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
		return errno;
	int status = 0;
	if (connect(fd, address, length) != 0) {
		status = errno;
		if (status == EINPROGRESS || status == EINTR) {
			status = WaitFor(fd, POLLOUT, Clock::now() + timeout);
			socklen_t size = sizeof(status);
			if (status == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &size) != 0)
				status = errno;
		}
	}
	if (status == 0 && fcntl(fd, F_SETFL, flags) != 0)
		status = errno;
	return status;
}

} // namespace

BNetEndpoint::BNetEndpoint(int type)
	:
	fType(type)
{
	// The real socket is made per resolved address in Connect; this one only
	// proves that sockets of this type can be had at all.
	fSocket = OpenSocket(AF_INET6, fType);
	if (fSocket < 0)
		fSocket = OpenSocket(AF_INET, fType);
	fInitStatus = fSocket >= 0 ? 0 : errno;
}

BNetEndpoint::~BNetEndpoint()
{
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
		CloseSocket(fSocket);
		fSocket = OpenSocket(candidate->ai_family, candidate->ai_socktype);
		if (fSocket < 0) {
			status = errno;
			continue;
		}
		status = ConnectWithin(fSocket, candidate->ai_addr, candidate->ai_addrlen,
			fConnectTimeout);
		if (status == 0) {
			fConnected = true;
			break;
		}
	}
	freeaddrinfo(results);
	return status;
}

void BNetEndpoint::Close()
{
	if (fSocket >= 0)
		shutdown(fSocket, SHUT_RDWR);
	CloseSocket(fSocket);
	fConnected = false;
	fReadStart = fReadEnd = 0;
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
		const ssize_t sent = send(fSocket, next, left, flags | MSG_NOSIGNAL);
		if (sent < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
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

	if (fReadStart == fReadEnd) {
		fReadStart = fReadEnd = 0;
		// Large requests go straight into the caller's buffer.
		if (size >= kReadBufferSize)
			return ReceiveFromSocket(buffer, size, flags);
		if (fReadBuffer == nullptr)
			fReadBuffer = std::make_unique<char[]>(kReadBufferSize);
		const ssize_t got = ReceiveFromSocket(fReadBuffer.get(), kReadBufferSize, flags);
		if (got <= 0)
			return got;
		fReadEnd = static_cast<size_t>(got);
	}

	const size_t count = std::min(size, fReadEnd - fReadStart);
	memcpy(buffer, fReadBuffer.get() + fReadStart, count);
	fReadStart += count;
	return static_cast<ssize_t>(count);
}

// Waits for the socket within the time-out, so that a silent peer cannot
// block the caller for ever; a peer that keeps sending never times out.
ssize_t BNetEndpoint::ReceiveFromSocket(void* buffer, size_t size, int flags)
{
	for (;;) {
		if (const int status = WaitFor(fSocket, POLLIN, Clock::now() + fTimeout); status != 0) {
			errno = status;
			return -1;
		}
		const ssize_t got = recv(fSocket, buffer, size, flags);
		if (got >= 0 || errno != EINTR)
			return got;
	}
}
