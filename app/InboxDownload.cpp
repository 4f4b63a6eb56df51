#include "InboxDownload.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "BDirectory.h"
#include "BNodeInfo.h"
#include "Batch.h"
#include "IMAPClient.h"
#include "IMAPFolder.h"
#include "MessageStore.h"

namespace {

// How many fetches are in flight at once: as many as are expected to bring
// about kBytesAhead, by the sizes of the messages delivered so far, so that
// small messages keep the link as full as large ones. A message's file is
// made only when its message begins, so fetches in flight hold no
// descriptor until then; but a server may answer them in any order, so the
// descriptors the process may open cap them too, beside the two batches.
// The command lines in flight (about 35 bytes each) stay far below what
// sockets buffer, so sending never waits for a server that is sending to us
// meanwhile. OSTREL_FETCH_AHEAD, a setting for tests, caps them further,
// down to 1 (one fetch at a time).
class FetchWindow {
public:
	static constexpr size_t kMostBatch = 128;

	FetchWindow()
	{
		// The standard streams, the connections, the store and its record,
		// and what name look-ups and TLS open on their own.
		constexpr rlim_t kBesideFiles = 16;
		constexpr size_t kMostFiles = kMostFetches + 2 * kMostBatch;
		size_t files = kMostFiles;
		if (rlimit limit{};
			getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
			files = std::min<size_t>(
				files, limit.rlim_cur > kBesideFiles + 3 ? limit.rlim_cur - kBesideFiles : 3);
		fBatch = std::clamp<size_t>(files / 4, 1, kMostBatch);
		fCap = std::clamp<size_t>(files - 2 * fBatch, 1, kMostFetches);
		if (const char* setting = getenv("OSTREL_FETCH_AHEAD"); setting != nullptr) {
			const long value = strtol(setting, nullptr, 10);
			if (value >= 1 && static_cast<size_t>(value) < fCap)
				fCap = static_cast<size_t>(value);
		}
	}

	// The most messages a batch may hold.
	size_t Batch() const { return fBatch; }

	size_t Fetches() const
	{
		if (fDelivered == 0)
			return std::min(fCap, kFirst);
		const int64_t average = std::max<int64_t>(1, fBytes / static_cast<int64_t>(fDelivered));
		const size_t expected = static_cast<size_t>(std::max<int64_t>(1, kBytesAhead / average));
		return std::clamp(expected, std::min(fCap, kFewest), fCap);
	}

	void Delivered(int64_t size)
	{
		fBytes += size;
		fDelivered++;
	}

private:
	static constexpr size_t kMostFetches = 256;
	static constexpr size_t kFirst = 64;
	static constexpr size_t kFewest = 4;
	static constexpr int64_t kBytesAhead = 8 << 20;

	size_t fBatch;
	size_t fCap;
	int64_t fBytes = 0;
	size_t fDelivered = 0;
};

void ReportStoreFailures(
	const char* storePath, int typeStatus, const std::vector<std::string>& failures)
{
	if (typeStatus != 0) {
		std::cout << "Could not set the type of stored messages in " << storePath << ": "
				  << strerror(typeStatus) << '\n';
	}
	for (const std::string& failure : failures)
		std::cout << failure << '\n';
}

// The new messages' fetches: how many there are, how many were not
// delivered, and why the first of those was not.
class FetchTally {
public:
	explicit FetchTally(size_t wanted) :
		fWanted(wanted)
	{}

	void Missed(size_t count, const std::string& cause)
	{
		if (fMissed == 0)
			fCause = cause;
		fMissed += count;
	}

	bool Complete() const { return fMissed == 0; }

	void Report() const
	{
		if (fMissed > 0) {
			std::cout << "Could not fetch " << fMissed << " of " << fWanted
					  << " new messages: " << fCause << '\n';
		}
	}

private:
	size_t fWanted;
	size_t fMissed = 0;
	std::string fCause;
};

std::string FailedFetchCause(const IMAPFolder& mailbox, uint32_t uid, int result)
{
	const std::string which = "the fetch of UID " + std::to_string(uid);
	if (result == kCommandNO || result == kCommandBAD)
		return std::string("the server answered ") + (result == kCommandNO ? "NO" : "BAD") + " to "
			+ which;
	if (*mailbox.ConnectionEnding() != '\0')
		return mailbox.ConnectionEnding();
	return "the server did not complete " + which;
}

// Sends the fetch of each new UID until ahead fetches are in flight, each
// with the sink of the unnamed file that its message will stream into. A
// message that another run stores meanwhile keeps that run's file: this
// run's copy then finds the name taken and is dropped.
void SendFetches(IMAPFolder& mailbox, FetchMode mode, BDirectory& store, Batch& batch,
	const UIDList& uids, UIDList::const_iterator& next,
	std::deque<std::unique_ptr<Download>>& inFlight, size_t ahead)
{
	for (; next != uids.end() && inFlight.size() < ahead; ++next) {
		auto download = std::make_unique<Download>(*next);
		mailbox.SendUIDFetch(*next, FileSink(*download, batch, store), mode);
		inFlight.push_back(std::move(download));
	}
	mailbox.SendQueued();
}

// The record is written on a thread of its own when something is new, so
// that its flushes overlap the round trip of the first fetches.
std::future<int> WriteRecord(StoreCheck& check, BDirectory& store, bool somethingNew)
{
	if (somethingNew && check.RecordNeeded()) {
		try {
			return std::async(std::launch::async, [&check, &store] { return check.Record(store); });
		} catch (const std::system_error&) {
			// No thread to be had: written here and now.
		}
	}
	std::promise<int> recorded;
	recorded.set_value(check.Record(store));
	return recorded.get_future();
}

// Fetches sent before the run found that it must not name their messages:
// read to their end into unnamed files, which go with them.
void DiscardFetches(IMAPFolder& mailbox, std::deque<std::unique_ptr<Download>>& inFlight)
{
	for (; !inFlight.empty(); inFlight.pop_front()) {
		uint32_t uid = 0;
		bool delivered = false;
		mailbox.ReceiveUIDFetch(uid, delivered);
	}
}

// uids, sorted, as an IMAP sequence set of ranges: "3:5,9".
std::string SequenceSet(const UIDList& uids)
{
	std::string set;
	for (size_t i = 0; i < uids.size();) {
		size_t last = i;
		while (last + 1 < uids.size() && uids[last + 1] == uids[last] + 1)
			last++;
		if (!set.empty())
			set += ',';
		set += std::to_string(uids[i]);
		if (last > i)
			set += ':' + std::to_string(uids[last]);
		i = last + 1;
	}
	return set;
}

// Fetches that completed without their message: those the server still
// lists were not delivered, those it no longer lists were expunged by
// another client meanwhile. All count as not delivered when the server
// cannot tell.
void AccountForUndelivered(IMAPFolder& mailbox, UIDList& undelivered, FetchTally& tally)
{
	if (undelivered.empty())
		return;
	std::sort(undelivered.begin(), undelivered.end());
	UIDList listed;
	const std::string criteria = "UID " + SequenceSet(undelivered);
	if (mailbox.UIDSearch(listed, criteria.c_str()) != kCommandOK)
		listed = undelivered;
	for (const uint32_t uid : undelivered) {
		if (std::find(listed.begin(), listed.end(), uid) != listed.end())
			tally.Missed(1, "the server sent no message for UID " + std::to_string(uid));
	}
}

// True when every new message is stored.
bool FetchNewMessages(IMAPClient& client, IMAPFolder& mailbox, FetchMode mode, BDirectory& store,
	const char* storePath, const std::optional<UIDList>& stored, StoreCheck& check)
{
	UIDList uids;
	const int searched = mailbox.UIDSearch(uids, "ALL");
	std::cout << "Fetching messages: ";
	if (searched != kCommandOK) {
		std::cout << '\n' << "Could not search " << kMailbox << '\n' << std::flush;
		return false;
	}
	std::erase_if(uids, [&](uint32_t uid) { return IsStored(store, stored, uid); });
	std::future<int> recorded = WriteRecord(check, store, !uids.empty());

	BNodeInfo nodeInfo;
	int firstTypeFailure = 0;
	FetchTally tally(uids.size());
	UIDList undelivered;
	FetchWindow window;
	Batch batch(store, storePath, window.Batch());
	std::deque<std::unique_ptr<Download>> inFlight;
	auto next = uids.cbegin();
	// Every message is named after the record is durable: no fetch is read,
	// so none is handed to the batch, before it is.
	SendFetches(mailbox, mode, store, batch, uids, next, inFlight, window.Fetches());
	if (const int status = recorded.get(); status != 0) {
		std::cout << '\n';
		check.ReportRecordFailure(status);
		DiscardFetches(mailbox, inFlight);
		return false;
	}
	for (;;) {
		// A full store takes no more: what was not fetched yet is not.
		if (const int full = batch.FullStatus(); full != 0 && next != uids.cend()) {
			tally.Missed(static_cast<size_t>(uids.cend() - next),
				std::string("the store failed: ") + strerror(full));
			next = uids.cend();
		}
		// Refilled by half at a time, so that one send carries many commands.
		if (const size_t ahead = window.Fetches(); inFlight.size() <= ahead / 2)
			SendFetches(mailbox, mode, store, batch, uids, next, inFlight, ahead);
		// What comes from here on is stored as it comes. The end waits for
		// the last answer: a server may end the session at LOGOUT with part
		// of an answer still unsent (Dovecot behind TLS does).
		if (next == uids.cend())
			batch.StoreEagerly();
		if (inFlight.empty())
			break;
		std::unique_ptr<Download> download = std::move(inFlight.front());
		inFlight.pop_front();
		// Just before this fetch's answers are read, as when one fetch at a
		// time is sent.
		std::cout << ' ' << download->uid << std::flush;

		uint32_t uid = 0;
		bool delivered = false;
		if (const int result = mailbox.ReceiveUIDFetch(uid, delivered); result != kCommandOK) {
			tally.Missed(1, FailedFetchCause(mailbox, uid, result));
			continue;
		}
		// Completed without its message: expunged meanwhile, or not sent.
		if (!delivered) {
			undelivered.push_back(download->uid);
			continue;
		}
		window.Delivered(download->size);
		// A message of no bytes may have come without a literal.
		MakeFile(*download, store);
		if (download->status != 0) {
			batch.Fail(*download, download->status);
			continue;
		}
		nodeInfo.SetTo(&download->file);
		if (const int typeStatus = nodeInfo.SetType(kMessageType); firstTypeFailure == 0)
			firstTypeFailure = typeStatus;
		batch.Add(std::move(download));
	}
	AccountForUndelivered(mailbox, undelivered, tally);
	// Every answer is in: the end's round trip overlaps the last flushes.
	// Every name is durable before the end's answers are read.
	client.SendUnselectAndLogout(mailbox);
	batch.Finish();
	std::cout << '\n' << std::flush;
	ReportStoreFailures(storePath, firstTypeFailure, batch.Failures());
	if (const size_t unreported = batch.UnreportedFailures(); unreported > 0)
		tally.Missed(unreported, std::string("the store failed: ") + strerror(batch.FullStatus()));
	tally.Report();
	return tally.Complete() && batch.Failures().empty();
}

} // namespace

ExitStatus DownloadInbox(
	IMAPClient& client, const char* storePath, const Account& account, FetchMode mode)
{
	IMAPFolder mailbox(kMailbox);
	BDirectory store;
	if (const int status = OpenStore(store, storePath); status != 0) {
		std::cout << "Could not open message store " << storePath << ": " << strerror(status)
				  << '\n';
		client.Logout();
		return kExitIncomplete;
	}
	const std::optional<UIDList> stored = StoredUIDs(store);
	StoreCheck check(storePath, account, stored);
	if (!check.AccountPasses()) {
		client.Logout();
		return kExitIncomplete;
	}
	store.RemoveTemporaryFiles();
	if (client.Select(mailbox) != kCommandOK) {
		// The connection told why it could not be made.
		if (client.MailboxConnectionFailed()) {
			std::cout << "Unable to connect to imap server\n";
			client.Logout();
			return kExitNoConnection;
		}
		std::cout << "Could not select " << kMailbox << '\n';
		client.Logout();
		return kExitIncomplete;
	}
	// No connection logs in any more.
	client.ForgetPassword();
	const bool complete = check.ValidityPasses(mailbox.UIDValidity())
		&& FetchNewMessages(client, mailbox, mode, store, storePath, stored, check);
	// UNSELECT, not CLOSE, which would expunge what others flagged \Deleted.
	client.UnselectAndLogout(mailbox);
	return complete ? kExitComplete : kExitIncomplete;
}
