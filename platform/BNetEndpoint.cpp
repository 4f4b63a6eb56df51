#include "BNetEndpoint.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "BNetAddress.h"

namespace {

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

int ConnectRetryingInterrupts(int fd, const sockaddr* address, socklen_t length)
{
	if (connect(fd, address, length) == 0)
		return 0;
	if (errno != EINTR)
		return -1;
	// An interrupted connect goes on in the background; wait for its end.
	for (;;) {
		pollfd waiter{};
		waiter.fd = fd;
		waiter.events = POLLOUT;
		if (poll(&waiter, 1, -1) >= 0)
			break;
		if (errno != EINTR)
			return -1;
	}
	int error = 0;
	socklen_t size = sizeof(error);
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
		return -1;
	return 0;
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
	fInitStatus = fSocket >= 0 ? 0 : -1;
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
	if (fInitStatus != 0 || fConnected)
		return -1;

	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = fType;
	const std::string port = std::to_string(address.Port());
	addrinfo* results = nullptr;
	if (getaddrinfo(address.Host(), port.c_str(), &hints, &results) != 0)
		return -1;

	for (addrinfo* candidate = results; candidate != nullptr; candidate = candidate->ai_next) {
		CloseSocket(fSocket);
		fSocket = OpenSocket(candidate->ai_family, candidate->ai_socktype);
		if (fSocket < 0)
			continue;
		if (ConnectRetryingInterrupts(fSocket, candidate->ai_addr, candidate->ai_addrlen) == 0) {
			fConnected = true;
			break;
		}
	}
	freeaddrinfo(results);
	return fConnected ? 0 : -1;
}

ssize_t BNetEndpoint::Send(const void* bytes, size_t size, int flags)
{
	if (!fConnected)
		return -1;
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
	if (!fConnected)
		return -1;
	if (size == 0)
		return 0;

	if (fReadStart == fReadEnd) {
		fReadStart = fReadEnd = 0;
		// Large requests go straight into the caller's buffer.
		if (size >= kReadBufferSize) {
			for (;;) {
				const ssize_t got = recv(fSocket, buffer, size, flags);
				if (got >= 0 || errno != EINTR)
					return got;
			}
		}
		if (fReadBuffer == nullptr)
			fReadBuffer = std::make_unique<char[]>(kReadBufferSize);
		for (;;) {
			const ssize_t got = recv(fSocket, fReadBuffer.get(), kReadBufferSize, flags);
			if (got > 0) {
				fReadEnd = static_cast<size_t>(got);
				break;
			}
			if (got == 0 || errno != EINTR)
				return got;
		}
	}

	const size_t count = std::min(size, fReadEnd - fReadStart);
	memcpy(buffer, fReadBuffer.get() + fReadStart, count);
	fReadStart += count;
	return static_cast<ssize_t>(count);
}
