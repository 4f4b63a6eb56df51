#include "Relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "SendAll.h"

namespace {

int Listen(const std::string& address, uint16_t port)
{
	sockaddr_storage storage{};
	socklen_t length = 0;
	auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
	auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
	if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
		v4->sin_family = AF_INET;
		v4->sin_port = htons(port);
		length = sizeof(*v4);
	} else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
		v6->sin6_family = AF_INET6;
		v6->sin6_port = htons(port);
		length = sizeof(*v6);
	} else
		return -1;
	const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	const int on = 1;
	// Lets the port be bound again while earlier connections on it linger in TIME_WAIT.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 16) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int ConnectToServer()
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(143);
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Moves what from has to to; false once from has ended or either failed,
// after passing the end on.
bool Move(int from, int to)
{
	char buffer[16384];
	const ssize_t got = recv(from, buffer, sizeof(buffer), 0);
	if (got > 0)
		return SendAll(to, std::string_view(buffer, static_cast<size_t>(got)));
	// Only the sending side is ended: the peer sees the end of input but can still send its
	// remaining data the other way.
	shutdown(to, SHUT_WR);
	return false;
}

} // namespace

Relay::Relay(const std::string& address, uint16_t port) :
	fListener(Listen(address, port))
{
	if (fListener < 0)
		throw std::runtime_error("relay cannot listen on " + address + ":" + std::to_string(port));
	fAcceptor = std::thread(&Relay::Accept, this);
}

Relay::~Relay()
{
	{
		// Accept checks fStopping under the same lock, so a client is either in fSockets by now
		// and shut down here, or closed by Accept itself. The shutdown wakes the poll in Pass.
		std::lock_guard lock(fLock);
		fStopping = true;
		for (int fd : fSockets)
			shutdown(fd, SHUT_RDWR);
	}
	shutdown(fListener, SHUT_RDWR);
	// Joined before fThreads is walked, since Accept is what adds to it.
	fAcceptor.join();
	for (std::thread& thread : fThreads)
		thread.join();
	for (int fd : fSockets)
		close(fd);
	close(fListener);
}

int Relay::Connections() const
{
	std::lock_guard lock(fLock);
	return fAccepted;
}

bool Relay::AddLocalAddress(const std::string& address)
{
	std::system(("ip addr add " + address + "/32 dev lo 2>/dev/null").c_str());
	// The command's result is ignored, as it also fails when the address is already there; a trial
	// bind to port 0, meaning any free port, decides instead.
	const int fd = Listen(address, 0);
	if (fd >= 0)
		close(fd);
	return fd >= 0;
}

void Relay::Accept()
{
	for (;;) {
		const int client = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
		std::lock_guard lock(fLock);
		if (fStopping) {
			if (client >= 0)
				close(client);
			return;
		}
		if (client < 0)
			continue;
		fAccepted++;
		fSockets.push_back(client);
		// Connected here, not on the new thread, so that the server accepts
		// the connections in the order the relay did.
		const int server = ConnectToServer();
		if (server < 0) {
			shutdown(client, SHUT_RDWR);
			continue;
		}
		fSockets.push_back(server);
		fThreads.emplace_back(&Relay::Pass, this, client, server);
	}
}

// Both directions until both have ended; both sides are closed by the
// destructor.
void Relay::Pass(int client, int server)
{
	pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
	const int peers[2] = {server, client};
	int open = 2;
	while (open > 0) {
		if (poll(ends, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		for (int i = 0; i < 2; i++) {
			if (ends[i].fd >= 0 && ends[i].revents != 0 && !Move(ends[i].fd, peers[i])) {
				// poll skips negative descriptors, so the ended direction drops out while the
				// other goes on.
				ends[i].fd = -1;
				open--;
			}
		}
	}
	shutdown(client, SHUT_RDWR);
	shutdown(server, SHUT_RDWR);
}
