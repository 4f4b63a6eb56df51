#ifndef OSTREL_BDIRECTORY_H
#define OSTREL_BDIRECTORY_H

#include <functional>

#include "BNode.h"

class BFile;

// An open directory. New files are made unnamed and get their name only when
// complete (Link), so a name in the directory always stands for a whole file.
class BDirectory : public BNode {
public:
	BDirectory() = default;
	explicit BDirectory(const char* path);
	~BDirectory() = default;

	int SetTo(const char* path);

	// Makes path, with any missing parents, mode 0700, and sets directory to
	// it. The result is directory's InitCheck afterwards.
	static int CreateDirectory(const char* path, BDirectory* directory);

	// True unless name certainly does not exist (a failed look-up for any
	// other reason counts as existing).
	bool Contains(const char* name) const;
	// Calls take with the name of each entry ("." and ".." left out); 0 or
	// the errno value of a failure to read the directory.
	int ForEachName(const std::function<void(const char* name)>& take) const;

	// Opens file on a new, empty, unnamed file (mode 0600) in this directory.
	int CreateTemporaryFile(BFile* file);
	// Gives file the name; EEXIST when the name is taken, which is never
	// replaced. Works on file systems without hard links as well.
	int Link(BFile* file, const char* name);
	// Gives file the name, replacing any file of that name at once: for
	// records that are rewritten whole, never for messages.
	int Replace(BFile* file, const char* name);
	// Flushes everything written to the file system that holds this
	// directory; 0 or the errno value of the failure.
	int SyncFileSystem();
	// Removes files that an interrupted run of CreateTemporaryFile left
	// behind where unnamed files are not available: only those whose
	// writing process is gone.
	void RemoveTemporaryFiles();
};

#endif
