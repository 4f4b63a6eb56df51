#ifndef OSTREL_SENDALL_H
#define OSTREL_SENDALL_H

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

#endif
