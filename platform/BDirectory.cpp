#include "BDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "BFile.h"

namespace {

// Names of the fallback temporary files begin with this; no other file of
// the directory does.
constexpr char kTemporaryPrefix[] = ".partial-";

int MakeMissingDirectories(const std::string& path)
{
	for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
		const std::string prefix = path.substr(0, slash);
		if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
			return errno;
		if (slash == std::string::npos)
			return 0;
	}
}

std::string UniqueTemporaryName()
{
	static unsigned counter = 0;
	return std::string(kTemporaryPrefix) + std::to_string(getpid()) + "-" + std::to_string(++counter);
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
		if (linkat(fFd, file->fTemporaryName.c_str(), fFd, name, 0) != 0)
			return errno;
		unlinkat(fFd, file->fTemporaryName.c_str(), 0);
		file->fTemporaryName.clear();
		return 0;
	}
	// An unnamed file is linked through its /proc entry, which needs no
	// privilege, unlike AT_EMPTY_PATH.
	const std::string self = "/proc/self/fd/" + std::to_string(file->fFd);
	if (linkat(AT_FDCWD, self.c_str(), fFd, name, AT_SYMLINK_FOLLOW) == 0)
		return 0;
	if (errno == EEXIST)
		return EEXIST;
	return linkat(file->fFd, "", fFd, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

void BDirectory::RemoveTemporaryFiles()
{
	const int listFd = openat(fFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (listFd < 0)
		return;
	DIR* listing = fdopendir(listFd);
	if (listing == nullptr) {
		close(listFd);
		return;
	}
	while (const dirent* entry = readdir(listing)) {
		if (strncmp(entry->d_name, kTemporaryPrefix, sizeof(kTemporaryPrefix) - 1) == 0)
			unlinkat(fFd, entry->d_name, 0);
	}
	closedir(listing);
}
