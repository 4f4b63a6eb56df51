#include "Batch.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

Batch::Batch(BDirectory& store, const char* storePath, size_t mostMessages) :
	fStore(store),
	fStorePath(storePath),
	fMostMessages(mostMessages)
{
	try {
		fStoring = std::thread([this] { StoreAsHandedOn(); });
	} catch (const std::system_error&) {
		// No thread to be had: each batch is stored as it is handed on.
	}
}

void Batch::Add(std::unique_ptr<Download> download)
{
	std::unique_lock lock(fLock);
	fChanged.wait(lock, [this] { return !IsFull() || !fStoring.joinable(); });
	const bool first = fMessages.empty();
	if (first)
		fOldest = std::chrono::steady_clock::now();
	fBytes += download->size;
	fMessages.push_back(std::move(download));
	// The storing thread waits for the first message's second or a
	// full batch; nothing between needs to wake it.
	if (first || IsFull())
		fChanged.notify_all();
	if (!fStoring.joinable() && IsDue())
		StoreHandedOn(lock);
}

void Batch::Commit()
{
	std::unique_lock lock(fLock);
	if (fMessages.empty())
		return;
	fCommitAsked = true;
	fChanged.notify_all();
	if (!fStoring.joinable())
		StoreHandedOn(lock);
}

void Batch::StoreEagerly()
{
	std::lock_guard lock(fLock);
	if (fEager)
		return;
	fEager = true;
	fChanged.notify_all();
}

void Batch::Finish()
{
	{
		std::unique_lock lock(fLock);
		fFinishing = true;
		fChanged.notify_all();
		if (!fStoring.joinable())
			StoreHandedOn(lock);
	}
	if (fStoring.joinable())
		fStoring.join();
}

namespace {

// Failures of the store as a whole: no message after can be stored either.
bool StoreFailed(int status)
{
	switch (status) {
		case ENOSPC:
		case EDQUOT:
		case EROFS:
		case ENOENT:
		case ENOTDIR:
		case EACCES:
		case EPERM:
			return true;
		default:
			return false;
	}
}

} // namespace

void Batch::Fail(const Download& download, int status)
{
	std::lock_guard lock(fFailuresLock);
	if (fFullStatus != 0 && StoreFailed(status)) {
		fUnreported++;
		return;
	}
	AddFailure(std::string("Could not store ") + download.name.String() + ": " + strerror(status));
	if (StoreFailed(status))
		fFullStatus = status;
}

bool Batch::IsDue() const
{
	return !fMessages.empty()
		&& (IsFull() || fCommitAsked || fFinishing || fEager
			|| std::chrono::steady_clock::now() - fOldest >= kLongest);
}

void Batch::StoreAsHandedOn()
{
	std::unique_lock lock(fLock);
	for (;;) {
		while (!IsDue() && !(fFinishing && fMessages.empty())) {
			if (fMessages.empty())
				fChanged.wait(lock);
			else
				fChanged.wait_until(lock, fOldest + kLongest);
		}
		if (fMessages.empty())
			return;
		StoreHandedOn(lock);
	}
}

// Takes the batch and stores it with the lock let go meanwhile.
void Batch::StoreHandedOn(std::unique_lock<std::mutex>& lock)
{
	fCommitAsked = false;
	if (fMessages.empty())
		return;
	Messages messages = std::move(fMessages);
	fMessages.clear();
	fBytes = 0;
	fChanged.notify_all();
	lock.unlock();
	Store(messages);
	lock.lock();
}

void Batch::Store(const Messages& messages)
{
	// The batch's files go to the disk at once, so that the flushes below
	// find them written and commit them together; unlike a flush of the
	// whole file system, this waits for no other program's writes. The
	// flush of each file is what reports its failure.
	for (const std::unique_ptr<Download>& download : messages)
		download->file.StartSync();
	// Every file is flushed before any is named: a name given between
	// two flushes would make the next one commit the journal again.
	std::vector<int> flushed;
	flushed.reserve(messages.size());
	for (const std::unique_ptr<Download>& download : messages)
		flushed.push_back(download->file.Sync());
	bool named = false;
	for (size_t i = 0; i < messages.size(); i++) {
		const Download& download = *messages[i];
		int status = flushed[i];
		if (status == 0)
			status = fStore.Link(&messages[i]->file, download.name.String());
		named = named || status == 0;
		if (status != 0 && status != EEXIST)
			Fail(download, status);
	}
	if (const int status = named ? fStore.Sync() : 0; status != 0) {
		std::lock_guard lock(fFailuresLock);
		AddFailure(std::string("Could not flush the names of stored messages in ") + fStorePath
			+ ": " + strerror(status));
	}
}

// The bytes of each message go straight into its file, whatever literal
// the server sends first: a later one that is the message starts it again.
// Before a large message, the batch of those before it is made durable, so
// that a long transfer never holds back what came before.
void MakeFile(Download& download, BDirectory& store)
{
	if (download.fileMade || download.status != 0)
		return;
	download.fileMade = true;
	if (store.CreateTemporaryFile(&download.file) != 0)
		download.status = download.file.InitCheck();
}

MessageSink FileSink(Download& download, Batch& batch, BDirectory& store)
{
	constexpr int64_t kLargeMessage = 4 << 20;
	return {[&download, &batch, &store](int64_t size) {
				MakeFile(download, store);
				if (size >= kLargeMessage)
					batch.Commit();
				// Only a literal after another needs the file emptied.
				if (download.status == 0 && download.size > 0
					&& (download.file.SetSize(0) != 0 || download.file.Seek(0) != 0))
					download.status = errno;
				download.size = 0;
			},
		[&download](const char* bytes, size_t size) {
			if (download.status == 0
				&& download.file.Write(bytes, size) != static_cast<ssize_t>(size))
				download.status = errno;
			download.size += static_cast<int64_t>(size);
		}};
}
