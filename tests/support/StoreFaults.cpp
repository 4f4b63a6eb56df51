// Preloaded into the tool by tests: makes the file system behave as one
// without unnamed files (O_TMPFILE), without hard links or without extended
// attributes, as FUSE, NFS, vfat and exFAT stores do. Each fault is on when
// its environment variable is set.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

bool FaultOn(const char* name)
{
	return getenv(name) != nullptr;
}

template<typename Function>
Function Next(const char* name)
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
	static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
	return next(directory, path, flags, mode);
}

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags)
{
	if (FaultOn("OSTREL_TEST_NO_LINKS")) {
		errno = EPERM;
		return -1;
	}
	static const auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
	return next(fromDirectory, from, toDirectory, to, flags);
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
