#ifndef OSTREL_BFILE_H
#define OSTREL_BFILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "BNode.h"

// A regular file open for writing. A file made by
// BDirectory::CreateTemporaryFile has no name in its directory until
// BDirectory::Link gives it one; destroyed before that, it leaves nothing.
class BFile : public BNode {
public:
	BFile() = default;
	~BFile();

	// Writes all size bytes or fails: size on success, -1 on error (errno
	// tells why).
	ssize_t Write(const void* bytes, size_t size);
	// 0, or the errno value of the failure.
	int SetSize(off_t size);
	// Moves the write position to offset from the start; 0 or an errno value.
	int Seek(off_t offset);
	// Starts writing the file's data to the disk and returns without waiting,
	// so that a Sync after it waits for less. Only a hint: where the file
	// system cannot, that Sync does it all.
	void StartSync();

private:
	friend class BDirectory;

	void Unset();

	// Set only where the file system cannot make unnamed files: the hidden
	// name the file has meanwhile, relative to fDirectoryFd.
	int fDirectoryFd = -1;
	std::string fTemporaryName;
};

#endif
