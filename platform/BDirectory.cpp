#include "BDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "BFile.h"

namespace {

// Names of the fallback temporary files: this prefix, the id of the process
// that writes the file, a dash and a counter.
constexpr char kTemporaryPrefix[] = ".ostrel-partial-";
constexpr size_t kPrefixLength = sizeof(kTemporaryPrefix) - 1;

int MakeMissingDirectories(const std::string& path)
{
	for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
		const std::string prefix = path.substr(0, slash);
		if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
			return errno;
		if (slash == std::string::npos)
			return 0;
	}
}

std::string UniqueTemporaryName()
{
	// Names are made on more than one thread.
	static std::atomic<unsigned> counter{0};
	return std::string(kTemporaryPrefix) + std::to_string(getpid()) + "-"
		+ std::to_string(++counter);
}

// The process that writes a fallback temporary file of this name, or 0
// when the name is not one.
pid_t WriterOf(const char* name)
{
	if (strncmp(name, kTemporaryPrefix, kPrefixLength) != 0)
		return 0;
	const char* digits = name + kPrefixLength;
	char* end = nullptr;
	const long pid = strtol(digits, &end, 10);
	if (end == digits || *end != '-' || pid <= 0 || pid > INT32_MAX)
		return 0;
	for (const char* c = end + 1; *c != '\0'; c++) {
		if (*c < '0' || *c > '9')
			return 0;
	}
	return end[1] != '\0' ? static_cast<pid_t>(pid) : 0;
}

bool IsGone(pid_t pid)
{
	return kill(pid, 0) != 0 && errno == ESRCH;
}

// Errors of linkat that mean the file system makes no hard links at all.
bool HasNoHardLinks(int error)
{
	return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

} // namespace

BDirectory::BDirectory(const char* path)
{
	SetTo(path);
}

int BDirectory::SetTo(const char* path)
{
	Unset();
	fFd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	fStatus = fFd >= 0 ? 0 : errno;
	return fStatus;
}

int BDirectory::CreateDirectory(const char* path, BDirectory* directory)
{
	const int status = MakeMissingDirectories(path);
	if (status != 0) {
		directory->Unset();
		directory->fStatus = status;
		return status;
	}
	return directory->SetTo(path);
}

bool BDirectory::Contains(const char* name) const
{
	struct stat info;
	return fstatat(fFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int BDirectory::CreateTemporaryFile(BFile* file)
{
	file->Unset();
	file->fFd = openat(fFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
	if (file->fFd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
		for (int attempt = 0; attempt < 100 && file->fFd < 0; attempt++) {
			const std::string name = UniqueTemporaryName();
			file->fFd = openat(fFd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
			if (file->fFd >= 0) {
				file->fTemporaryName = name;
				file->fDirectoryFd = fcntl(fFd, F_DUPFD_CLOEXEC, 0);
			} else if (errno != EEXIST)
				break;
		}
	}
	file->fStatus = file->fFd >= 0 ? 0 : errno;
	return file->fStatus;
}

int BDirectory::Link(BFile* file, const char* name)
{
	if (file->fFd < 0)
		return EBADF;
	if (!file->fTemporaryName.empty()) {
		const char* temporary = file->fTemporaryName.c_str();
		if (linkat(fFd, temporary, fFd, name, 0) == 0)
			unlinkat(fFd, temporary, 0);
		else if (!HasNoHardLinks(errno))
			return errno;
		// Renaming without replacing keeps the rule that a taken name is
		// never overwritten.
		else if (renameat2(fFd, temporary, fFd, name, RENAME_NOREPLACE) != 0)
			return errno;
		file->fTemporaryName.clear();
		return 0;
	}
	// AT_EMPTY_PATH is the cheaper way, but needs a privilege on older
	// kernels; the /proc entry needs none. A refusal is remembered.
	static std::atomic<bool> emptyPathRefused{false};
	if (!emptyPathRefused.load(std::memory_order_relaxed)) {
		if (linkat(file->fFd, "", fFd, name, AT_EMPTY_PATH) == 0)
			return 0;
		if (errno != ENOENT && errno != EPERM)
			return errno;
		emptyPathRefused.store(true, std::memory_order_relaxed);
	}
	const std::string self = "/proc/self/fd/" + std::to_string(file->fFd);
	return linkat(AT_FDCWD, self.c_str(), fFd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int BDirectory::Replace(BFile* file, const char* name)
{
	if (file->fFd < 0)
		return EBADF;
	// linkat never replaces: an unnamed file gets a passing name first,
	// which the file removes again should the rename fail.
	if (file->fTemporaryName.empty()) {
		const std::string passing = UniqueTemporaryName();
		if (const int status = Link(file, passing.c_str()); status != 0)
			return status;
		file->fTemporaryName = passing;
		file->fDirectoryFd = fcntl(fFd, F_DUPFD_CLOEXEC, 0);
	}
	if (renameat(fFd, file->fTemporaryName.c_str(), fFd, name) != 0)
		return errno;
	file->fTemporaryName.clear();
	return 0;
}

int BDirectory::SyncFileSystem()
{
	return syncfs(fFd) == 0 ? 0 : errno;
}

int BDirectory::ForEachName(const std::function<void(const char* name)>& take) const
{
	const int listFd = openat(fFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (listFd < 0)
		return errno;
	DIR* listing = fdopendir(listFd);
	if (listing == nullptr) {
		const int status = errno;
		close(listFd);
		return status;
	}
	errno = 0;
	while (const dirent* entry = readdir(listing)) {
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
			take(entry->d_name);
	}
	const int status = errno;
	closedir(listing);
	return status;
}

void BDirectory::RemoveTemporaryFiles()
{
	// Where unnamed files can be made, no run leaves named ones: the
	// directory need not be read.
	if (const int probe = openat(fFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); probe >= 0) {
		close(probe);
		return;
	}
	// Another run may be writing its own right now.
	ForEachName([this](const char* name) {
		if (const pid_t writer = WriterOf(name); writer != 0 && IsGone(writer))
			unlinkat(fFd, name, 0);
	});
}
