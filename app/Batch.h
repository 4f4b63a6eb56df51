#ifndef OSTREL_BATCH_H
#define OSTREL_BATCH_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BDirectory.h"
#include "BFile.h"
#include "BString.h"
#include "IMAPConnection.h"

// One message on its way into the store: an unnamed file that its bytes
// stream into, named only once they are complete and on the disk.
struct Download {
	explicit Download(uint32_t uid) :
		uid(uid),
		name("message")
	{
		name << uid;
	}

	uint32_t uid;
	BString name;
	BFile file;
	bool fileMade = false; // made once its message begins
	int status = 0; // the first failure of making or writing the file
	int64_t size = 0;
};

// Messages written but not yet named. A thread of their own flushes them
// together, then each file by itself, names them and flushes the directory:
// a kill costs at most the messages of the batch being filled and of the one
// being stored, which a later run fetches again, and a name never stands for
// a file that is not complete and on the disk. A batch is handed on when it
// is full or when its oldest message has waited a second, so that the disk
// and the network work at once and nothing complete waits long unnamed.
class Batch {
public:
	// A batch holds at most mostMessages messages.
	Batch(BDirectory& store, const char* storePath, size_t mostMessages);
	~Batch() { Finish(); }

	Batch(const Batch&) = delete;
	Batch& operator=(const Batch&) = delete;

	// Waits while a full batch waits for the one being stored, so that no
	// more files are open than two batches hold.
	void Add(std::unique_ptr<Download> download);
	// Hands the messages written so far on to be stored.
	void Commit();
	// From now on each message is handed on as soon as the storing thread
	// is free, so that the last batch, which the run waits for, is small.
	void StoreEagerly();
	// Stores everything, and returns once it is.
	void Finish();

	// A line for the failure, but for each failure after the store failed
	// as a whole: those are only counted.
	void Fail(const Download& download, int status);
	// The errno value once the store failed so that no message could be
	// stored any more (full, read-only, gone, no longer writable); 0 until
	// then.
	int FullStatus() const { return fFullStatus; }
	// How many messages failed after the store did. Only after Finish.
	size_t UnreportedFailures() const { return fUnreported; }
	// The store's failures so far, one line each. Only after Finish.
	const std::vector<std::string>& Failures() const { return fFailures; }

private:
	using Messages = std::vector<std::unique_ptr<Download>>;

	static constexpr int64_t kMostBytes = 32 << 20;
	static constexpr std::chrono::milliseconds kLongest{1000};

	bool IsFull() const { return fMessages.size() >= fMostMessages || fBytes >= kMostBytes; }
	bool IsDue() const;
	void StoreAsHandedOn();
	void StoreHandedOn(std::unique_lock<std::mutex>& lock);
	void Store(const Messages& messages);
	void AddFailure(std::string failure) { fFailures.push_back(std::move(failure)); }

	BDirectory& fStore;
	const char* fStorePath;
	size_t fMostMessages;
	std::mutex fLock; // guards the batch being filled
	std::condition_variable fChanged;
	Messages fMessages;
	int64_t fBytes = 0;
	std::chrono::steady_clock::time_point fOldest;
	bool fCommitAsked = false;
	bool fFinishing = false;
	bool fEager = false;
	std::mutex fFailuresLock;
	std::vector<std::string> fFailures;
	size_t fUnreported = 0;
	std::atomic<int> fFullStatus{0};
	std::thread fStoring; // last: it uses everything above
};

// Makes download's unnamed file in store, unless it is made already.
void MakeFile(Download& download, BDirectory& store);
// The sink that streams a message's bytes into download's file, made in
// store when its message begins.
MessageSink FileSink(Download& download, Batch& batch, BDirectory& store);

#endif
