/*
 * Reads and writes files for tests, giving a failed read as an ordinary value rather than an
 * exception: an empty string, "(none)", 0 or an empty list.
 */
#include "MessageStore.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <sstream>

std::string ReadFile(const std::string& path)
{
	std::ifstream file(path, std::ios::binary);
	std::ostringstream bytes;
	bytes << file.rdbuf();
	return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

std::string MimeType(const std::string& path)
{
	char value[256];
	const ssize_t size = getxattr(path.c_str(), "user.mime_type", value, sizeof(value));
	// The value need not end in NUL, so its length comes from size; one longer than 256 bytes
	// makes getxattr fail and gives "(none)" too.
	return size < 0 ? "(none)" : std::string(value, static_cast<size_t>(size));
}

unsigned Mode(const std::string& path)
{
	struct stat info {};
	stat(path.c_str(), &info);
	return info.st_mode & 07777;
}

std::vector<std::string> Listing(const std::string& directory)
{
	std::vector<std::string> names;
	if (DIR* listing = opendir(directory.c_str())) {
		while (const dirent* entry = readdir(listing)) {
			const std::string name = entry->d_name;
			if (name != "." && name != ".." && name != kRecordName)
				names.push_back(name);
		}
		closedir(listing);
	}
	// readdir promises no order, so the names are sorted to make lists comparable.
	std::sort(names.begin(), names.end());
	return names;
}

std::string Stored(uint32_t uid)
{
	return ReadFile(std::string(kStore) + "/message" + std::to_string(uid));
}
