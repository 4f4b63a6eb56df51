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
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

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

// The directories right under /tmp that hold the checkout or the build
// tree, for the private /tmp to show them again; none when neither lies
// under /tmp.
std::vector<std::string> CheckoutDirectoriesUnderTmp()
{
	std::vector<std::string> found;
	for (const char* path : {OSTREL_TEST_SOURCE_DIR, OSTREL_TEST_BINARY_DIR}) {
		std::error_code failed;
		const std::filesystem::path real = std::filesystem::weakly_canonical(path, failed);
		if (failed)
			continue;
		auto part = real.begin();
		if (part == real.end() || *part != "/" || ++part == real.end() || *part != "tmp"
			|| ++part == real.end())
			continue;
		const std::string top = "/tmp/" + part->string();
		if (std::find(found.begin(), found.end(), top) == found.end())
			found.push_back(top);
	}
	return found;
}

// Mounts a tmpfs on /tmp that still shows the checkout and the build tree
// where they lie under /tmp: each is held open before the mount and bound
// back in place after it, since the new /tmp would hide them otherwise.
std::string MountPrivateTmp()
{
	std::vector<std::pair<std::string, int>> kept;
	for (const std::string& directory : CheckoutDirectoriesUnderTmp()) {
		const int fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			return Failure(("opening " + directory).c_str());
		kept.emplace_back(directory, fd);
	}
	std::string failure;
	if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
		failure = Failure("mounting a tmpfs on /tmp");
	for (const auto& [directory, fd] : kept) {
		const std::string held = "/proc/self/fd/" + std::to_string(fd);
		if (failure.empty()
			&& (mkdir(directory.c_str(), 0700) != 0
				|| mount(held.c_str(), directory.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0))
			failure = Failure(("showing " + directory + " in the private /tmp").c_str());
		close(fd);
	}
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
	// The servers' directories go here: in memory, a slow disk cannot stall
	// them, and they cannot outlive the test process.
	if (const std::string failure = MountPrivateTmp(); !failure.empty())
		return failure;
	MountFreshBoot();
	return BringLoopbackUp();
}

namespace {

// The directory of the build tree that is mounted on /boot now, if any.
std::string gBootDirectory;
bool gBootMounted = false;

void StopHere(const std::string& why)
{
	fprintf(stderr, "%s\n", why.c_str());
	abort();
}

// Only what a test mounted is ever taken away, never what lay under it.
void UnmountBoot()
{
	if (gBootMounted)
		umount2("/boot", MNT_DETACH);
	gBootMounted = false;
	if (!gBootDirectory.empty()) {
		std::error_code ignored;
		std::filesystem::remove_all(gBootDirectory, ignored);
		gBootDirectory.clear();
	}
}

// The process that made the directories; a forked child that exits leaves
// them alone.
pid_t gBootOwner = -1;

void RemoveBootAtExit()
{
	if (getpid() == gBootOwner)
		UnmountBoot();
}

std::string MakeBootDirectory()
{
	static int made = 0;
	const std::string path = std::string(OSTREL_TEST_BOOT_ROOT) + "/" + std::to_string(getpid())
		+ "-" + std::to_string(made++);
	std::error_code failed;
	std::filesystem::remove_all(path, failed);
	std::filesystem::create_directories(path, failed);
	if (failed)
		StopHere("cannot make " + path + " for the tests' /boot: " + failed.message());
	chmod(path.c_str(), 0755);
	if (gBootOwner < 0 && atexit(RemoveBootAtExit) == 0)
		gBootOwner = getpid();
	return path;
}

// The tool types what it stores with a user attribute; a /boot without them
// would fail those tests for the wrong reason. Empty if /boot holds them.
std::string UserAttributesMissing()
{
	const char* probe = "/boot/.user-attribute-probe";
	const int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		StopHere(Failure("cannot make a file in the tests' /boot"));
	const int set = fsetxattr(fd, "user.ostrel.probe", "1", 1, 0);
	const std::string failure = Failure("fsetxattr");
	close(fd);
	unlink(probe);
	return set == 0 ? std::string() : failure;
}

// A tmpfs holds user attributes from Linux 6.6 on; in memory, the tests'
// flushes cost nothing however slow the disk under the build tree is.
bool MountFreshTmpfsBoot()
{
	gBootMounted = mount("tmpfs", "/boot", "tmpfs", 0, "mode=0755") == 0;
	if (gBootMounted && !UserAttributesMissing().empty())
		UnmountBoot();
	return gBootMounted;
}

void MountFreshBuildTreeBoot()
{
	gBootDirectory = MakeBootDirectory();
	gBootMounted = mount(gBootDirectory.c_str(), "/boot", nullptr, MS_BIND, nullptr) == 0;
	// Without it a test would write into the host's /boot: stop here instead.
	if (!gBootMounted)
		StopHere(Failure(("cannot bind-mount " + gBootDirectory + " on /boot").c_str()));
	if (const std::string failure = UserAttributesMissing(); !failure.empty()) {
		StopHere("the tests' /boot (" + gBootDirectory + ") holds no user extended attributes ("
			+ failure + "); build on a file system that has them");
	}
}

} // namespace

void MountFreshBoot(bool readOnly)
{
	UnmountBoot();
	if (!MountFreshTmpfsBoot())
		MountFreshBuildTreeBoot();
	if (readOnly && !MakeBootReadOnly())
		StopHere(Failure("cannot make the tests' /boot read-only"));
}

void MountSmallBoot(size_t bytes)
{
	UnmountBoot();
	const std::string options = "mode=0755,size=" + std::to_string(bytes);
	gBootMounted = mount("tmpfs", "/boot", "tmpfs", 0, options.c_str()) == 0;
	if (!gBootMounted)
		StopHere(Failure("cannot mount a small tmpfs on /boot"));
}

bool MakeBootReadOnly()
{
	return mount(nullptr, "/boot", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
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
	if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
		|| listen(fd, 16) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool MountHostsFile(const std::string& hosts)
{
	char path[] = "/tmp/ostrel-hosts-XXXXXX";
	const int fd = mkstemp(path);
	if (fd < 0)
		return false;
	const bool written =
		write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
	close(fd);
	const bool mounted = written && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
	unlink(path);
	return mounted;
}
