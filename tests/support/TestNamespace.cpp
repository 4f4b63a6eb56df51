#include "TestNamespace.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

std::string Failure(const char* what)
{
	return std::string(what) + ": " + strerror(errno);
}

bool WriteFile(const char* path, const std::string& text)
{
	std::ofstream file(path);
	file << text;
	return static_cast<bool>(file.flush());
}

std::string BringLoopbackUp()
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return Failure("socket");
	ifreq request{};
	strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
	std::string failure;
	if (ioctl(fd, SIOCGIFFLAGS, &request) != 0)
		failure = Failure("SIOCGIFFLAGS lo");
	else {
		request.ifr_flags |= IFF_UP | IFF_RUNNING;
		if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
			failure = Failure("SIOCSIFFLAGS lo");
	}
	close(fd);
	return failure;
}

} // namespace

std::string EnterPrivateNamespaces()
{
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
	int flags = CLONE_NEWNET | CLONE_NEWNS;
	if (uid != 0)
		flags |= CLONE_NEWUSER;
	if (unshare(flags) != 0)
		return Failure("unshare");
	if (uid != 0) {
		if (!WriteFile("/proc/self/setgroups", "deny")
			|| !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
			|| !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
			return Failure("id maps");
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return Failure("making / private");
	if (mkdir("/boot", 0755) != 0 && errno != EEXIST)
		return Failure("mkdir /boot");
	MountFreshBoot();
	return BringLoopbackUp();
}

void MountFreshBoot(bool readOnly)
{
	static bool mounted = false;
	// Only our own tmpfs is ever taken away, never what lay under it.
	if (mounted)
		umount2("/boot", MNT_DETACH);
	mounted = mount("tmpfs", "/boot", "tmpfs", readOnly ? MS_RDONLY : 0, "mode=0755") == 0;
	// Without it a test would write into the host's /boot: stop here instead.
	if (!mounted) {
		fprintf(stderr, "cannot mount a private tmpfs on /boot: %s\n", strerror(errno));
		abort();
	}
}

bool MakeBootReadOnly()
{
	return mount(nullptr, "/boot", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

int ListenOnIMAPPort()
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	const int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(143);
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}
