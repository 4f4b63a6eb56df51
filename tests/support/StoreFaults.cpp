// Preloaded into the tool by tests: makes the file system behave as one
// without unnamed files (O_TMPFILE), without hard links or without extended
// attributes, as FUSE, NFS, vfat and exFAT stores do, one whose disk fails
// to write a file back, or a store that stops being writable. Each fault is on when its environment
// variable is set.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

bool FaultOn(const char* name)
{
	return getenv(name) != nullptr;
}

// Once the file that OSTREL_TEST_UNWRITABLE_AFTER names exists, making or
// naming a file fails as in a directory that is no longer writable.
bool Unwritable()
{
	const char* trigger = getenv("OSTREL_TEST_UNWRITABLE_AFTER");
	return trigger != nullptr && access(trigger, F_OK) == 0;
}

template<typename Function> Function Next(const char* name)
{
	return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int openat(int directory, const char* path, int flags, ...)
{
	mode_t mode = 0;
	if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
		va_list arguments;
		va_start(arguments, flags);
		mode = static_cast<mode_t>(va_arg(arguments, int));
		va_end(arguments);
	}
	if ((flags & O_TMPFILE) == O_TMPFILE && FaultOn("OSTREL_TEST_NO_TMPFILE")) {
		errno = EOPNOTSUPP;
		return -1;
	}
	if (((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) && Unwritable()) {
		errno = EACCES;
		return -1;
	}
	static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
	return next(directory, path, flags, mode);
}

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags)
{
	if (FaultOn("OSTREL_TEST_NO_LINKS")) {
		errno = EPERM;
		return -1;
	}
	if (Unwritable()) {
		errno = EACCES;
		return -1;
	}
	static const auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
	return next(fromDirectory, from, toDirectory, to, flags);
}

// The write-back of a file that begins with OSTREL_TEST_FAIL_FSYNC fails.
int fsync(int fd)
{
	if (const char* beginning = getenv("OSTREL_TEST_FAIL_FSYNC"); beginning != nullptr) {
		// The file is open for writing only: read it through its /proc entry.
		char bytes[256] = {};
		const size_t wanted = std::min(strlen(beginning), sizeof(bytes));
		const std::string self = "/proc/self/fd/" + std::to_string(fd);
		const int reading = open(self.c_str(), O_RDONLY | O_CLOEXEC);
		const bool matches = reading >= 0
			&& pread(reading, bytes, wanted, 0) == static_cast<ssize_t>(wanted)
			&& memcmp(bytes, beginning, wanted) == 0;
		if (reading >= 0)
			close(reading);
		if (matches) {
			errno = EIO;
			return -1;
		}
	}
	static const auto next = Next<int (*)(int)>("fsync");
	return next(fd);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
	if (FaultOn("OSTREL_TEST_NO_XATTR")) {
		errno = ENOTSUP;
		return -1;
	}
	static const auto next = Next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
	return next(fd, name, value, size, flags);
}
}
