/*
 * Writes a file through its descriptor, reporting failures through errno or its value, and on
 * destruction removes a temporary name still set.
 */
#include "BFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

BFile::~BFile()
{
	Unset();
}

void BFile::Unset()
{
	// Must come before the close below, since the name is looked up relative to fDirectoryFd.
	if (!fTemporaryName.empty())
		unlinkat(fDirectoryFd, fTemporaryName.c_str(), 0);
	fTemporaryName.clear();
	if (fDirectoryFd >= 0)
		close(fDirectoryFd);
	fDirectoryFd = -1;
	BNode::Unset();
}

ssize_t BFile::Write(const void* bytes, size_t size)
{
	if (fFd < 0) {
		errno = EBADF;
		return -1;
	}
	const char* next = static_cast<const char*>(bytes);
	size_t left = size;
	while (left > 0) {
		const ssize_t written = write(fFd, next, left);
		if (written < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		// After a short write, say 4 of 10 bytes, the next round offers the remaining 6.
		next += written;
		left -= static_cast<size_t>(written);
	}
	return static_cast<ssize_t>(size);
}

int BFile::SetSize(off_t size)
{
	return ftruncate(fFd, size) == 0 ? 0 : errno;
}

int BFile::Seek(off_t offset)
{
	return lseek(fFd, offset, SEEK_SET) >= 0 ? 0 : errno;
}

void BFile::StartSync()
{
	// Offset 0 with length 0 covers the whole file, to its end.
	sync_file_range(fFd, 0, 0, SYNC_FILE_RANGE_WRITE);
}
