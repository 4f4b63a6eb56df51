#ifndef OSTREL_SENDALL_H
#define OSTREL_SENDALL_H

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

// Writes all of bytes to fd, a socket or a pipe, going on after signals;
// false once the other side is gone, without SIGPIPE from a socket.
inline bool SendAll(int fd, std::string_view bytes)
{
	while (!bytes.empty()) {
		ssize_t count = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
		if (count < 0 && errno == ENOTSOCK)
			count = write(fd, bytes.data(), bytes.size());
		if (count < 0 && errno == EINTR)
			continue;
		if (count <= 0)
			return false;
		bytes.remove_prefix(static_cast<size_t>(count));
	}
	return true;
}

// Reads one byte from a socket, going on after signals; false at the end.
inline bool ReceiveByte(int fd, char& c)
{
	for (;;) {
		const ssize_t count = recv(fd, &c, 1, 0);
		if (count < 0 && errno == EINTR)
			continue;
		return count == 1;
	}
}

// One line up to LF, which is dropped with a CR before it; false at the end.
// receive(c) reads the next byte as ReceiveByte does, so that a TLS channel
// splits its lines as a plain socket does.
template<typename Receive> bool ReceiveLineWith(Receive&& receive, std::string& line)
{
	line.clear();
	for (char c = 0; receive(c);) {
		if (c == '\n') {
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			return true;
		}
		line += c;
	}
	return false;
}

inline bool ReceiveLine(int fd, std::string& line)
{
	return ReceiveLineWith([fd](char& c) { return ReceiveByte(fd, c); }, line);
}

#endif
