// Ostrel: copies the new messages of an IMAP INBOX into a local store.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "BDirectory.h"
#include "BFile.h"
#include "BNodeInfo.h"
#include "BString.h"
#include "IMAPClient.h"
#include "IMAPFolder.h"
#include "OstrelVersion.h"

namespace {

constexpr char kDefaultStore[] = "/boot/home/mail/imap";
constexpr char kMailbox[] = "INBOX";
constexpr char kMessageType[] = "message/rfc822";

// Each answer has room for 255 characters and its terminating zero.
constexpr size_t kAnswerRoom = 255;

std::streambuf& Input()
{
	return *std::cin.rdbuf();
}

// One word: white space before it is skipped, the white space after it stays
// unread. Characters past the room are read and dropped.
std::string ReadWord()
{
	std::streambuf& in = Input();
	while (in.sgetc() != EOF && std::isspace(in.sgetc()))
		in.sbumpc();
	std::string word;
	word.reserve(kAnswerRoom + 1);
	while (in.sgetc() != EOF && !std::isspace(in.sgetc())) {
		const int c = in.sbumpc();
		if (word.size() < kAnswerRoom)
			word += static_cast<char>(c);
	}
	return word;
}

bool IsBlank(int c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

// Appends up to the room's worth of characters before the next line feed,
// which stays unread.
void ReadLinePrefix(std::string& line)
{
	std::streambuf& in = Input();
	while (line.size() < kAnswerRoom && in.sgetc() != EOF && in.sgetc() != '\n')
		line += static_cast<char>(in.sbumpc());
}

void DiscardOneCharacter()
{
	Input().sbumpc();
}

// Overwrites a copy of the password before its memory is let go.
void Wipe(std::string& secret)
{
	explicit_bzero(secret.data(), secret.size());
	secret.clear();
}

// Terminal echo is off only while the password is typed. A signal in that
// time puts the terminal back before it takes its usual effect.
class EchoOff {
public:
	EchoOff()
	{
		if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &sSaved) != 0)
			return;
		fActive = true;
		for (size_t i = 0; i < kSignalCount; i++) {
			sigaction(kSignals[i], nullptr, &fPrevious[i]);
			// A signal the caller chose to ignore stays ignored.
			if (fPrevious[i].sa_handler == SIG_IGN)
				continue;
			struct sigaction action{};
			action.sa_handler = RestoreAndReraise;
			sigemptyset(&action.sa_mask);
			sigaction(kSignals[i], &action, nullptr);
		}
		termios quiet = sSaved;
		quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
		// TCSANOW: TCSAFLUSH would drop a password typed ahead.
		tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
	}

	~EchoOff()
	{
		if (!fActive)
			return;
		tcsetattr(STDIN_FILENO, TCSANOW, &sSaved);
		for (size_t i = 0; i < kSignalCount; i++)
			sigaction(kSignals[i], &fPrevious[i], nullptr);
	}

	EchoOff(const EchoOff&) = delete;
	EchoOff& operator=(const EchoOff&) = delete;

private:
	static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
	static constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

	static void RestoreAndReraise(int signalNumber)
	{
		tcsetattr(STDIN_FILENO, TCSANOW, &sSaved);
		signal(signalNumber, SIG_DFL);
		raise(signalNumber);
	}

	// Static: the signal handler needs it.
	static inline termios sSaved{};
	bool fActive = false;
	struct sigaction fPrevious[kSignalCount]{};
};

// The password is the rest of the user's line after one blank when
// something other than blanks stands there, else the whole next line. A CR
// before its line feed is the line end's, not the password's.
std::string ReadPassword()
{
	EchoOff echoOff;
	std::streambuf& in = Input();
	std::string password;
	password.reserve(kAnswerRoom + 1);
	while (password.size() < kAnswerRoom && IsBlank(in.sgetc()))
		password += static_cast<char>(in.sbumpc());
	if (in.sgetc() == '\n' || in.sgetc() == EOF) {
		Wipe(password);
		DiscardOneCharacter();
	} else if (!password.empty())
		password.erase(0, 1);
	else
		DiscardOneCharacter();
	ReadLinePrefix(password);
	if (!password.empty() && password.back() == '\r' && in.sgetc() == '\n')
		password.pop_back();
	DiscardOneCharacter();
	return password;
}

struct Answers {
	std::string server;
	std::string user;
	std::string password;

	~Answers() { Wipe(password); }
};

Answers AskForAnswers()
{
	Answers answers;
	std::cout << "Ostrel version " << kOstrelVersion << '\n';
	std::cout << "Server: " << std::flush;
	answers.server = ReadWord();
	std::cout << "User: " << std::flush;
	answers.user = ReadWord();
	std::cout << "Password: " << std::flush;
	answers.password = ReadPassword();
	std::cout << '\n' << std::flush;
	return answers;
}

// Opens the store, making it and its parents when missing. 0, or the errno
// value of the failure.
int OpenStore(BDirectory& store, const char* path)
{
	store.SetTo(path);
	if (store.InitCheck() != 0)
		BDirectory::CreateDirectory(path, &store);
	if (store.InitCheck() != 0)
		return store.InitCheck();
	if (access(path, W_OK | X_OK) != 0)
		return errno;
	store.RemoveTemporaryFiles();
	return 0;
}

// One message on its way into the store: an unnamed file that its bytes
// stream into, named only once they are complete and on the disk.
struct Download {
	explicit Download(uint32_t uid)
		:
		uid(uid),
		name("message")
	{
		name << uid;
	}

	uint32_t uid;
	BString name;
	BFile file;
	int status = 0;	// the first failure of making or writing the file
	int64_t size = 0;
};

// How many fetches are in flight at once: their command lines (about 35
// bytes each) stay far below what a socket buffers, so sending never waits
// for the server, which may be sending to us meanwhile. OSTREL_FETCH_AHEAD,
// a setting for tests, sets 1 (one fetch at a time) to 64.
size_t FetchesAhead()
{
	constexpr size_t kDefault = 64;
	const char* setting = getenv("OSTREL_FETCH_AHEAD");
	if (setting == nullptr)
		return kDefault;
	const long value = strtol(setting, nullptr, 10);
	return value >= 1 && value <= static_cast<long>(kDefault) ? static_cast<size_t>(value) : kDefault;
}

// Messages written but not yet named. A thread of their own flushes them
// together, then each file by itself, names them and flushes the directory:
// a kill costs at most the messages of the batch being filled and of the one
// being stored, which a later run fetches again, and a name never stands for
// a file that is not complete and on the disk. A batch is handed on when it
// is full or when its oldest message has waited a second, so that the disk
// and the network work at once and nothing complete waits long unnamed.
class Batch {
public:
	Batch(BDirectory& store, const char* storePath)
		:
		fStore(store),
		fStorePath(storePath)
	{
		try {
			fStoring = std::thread([this] { StoreAsHandedOn(); });
		} catch (const std::system_error&) {
			// No thread to be had: each batch is stored as it is handed on.
		}
	}

	~Batch() { Finish(); }

	Batch(const Batch&) = delete;
	Batch& operator=(const Batch&) = delete;

	// Waits while a full batch waits for the one being stored, so that no
	// more files are open than two batches hold.
	void Add(std::unique_ptr<Download> download)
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

	// Hands the messages written so far on to be stored.
	void Commit()
	{
		std::unique_lock lock(fLock);
		if (fMessages.empty())
			return;
		fCommitAsked = true;
		fChanged.notify_all();
		if (!fStoring.joinable())
			StoreHandedOn(lock);
	}

	// From now on each message is handed on as soon as the storing thread
	// is free, so that the last batch, which the run waits for, is small.
	void StoreEagerly()
	{
		std::lock_guard lock(fLock);
		if (fEager)
			return;
		fEager = true;
		fChanged.notify_all();
	}

	// Stores everything, and returns once it is.
	void Finish()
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

	void Fail(const Download& download, int status)
	{
		std::lock_guard lock(fFailuresLock);
		AddFailure(std::string("Could not store ") + download.name.String() + ": "
			+ strerror(status));
		if (status == ENOSPC || status == EDQUOT || status == EROFS)
			fFullStatus = status;
	}

	// ENOSPC, EDQUOT or EROFS once the store failed so: no message could be
	// stored any more.
	int FullStatus() const { return fFullStatus; }

	// The store's failures so far, one line each. Only after Finish.
	const std::vector<std::string>& Failures() const { return fFailures; }

private:
	using Messages = std::vector<std::unique_ptr<Download>>;

	static constexpr size_t kMostMessages = 128;
	static constexpr int64_t kMostBytes = 32 << 20;
	static constexpr std::chrono::milliseconds kLongest{1000};

	bool IsFull() const { return fMessages.size() >= kMostMessages || fBytes >= kMostBytes; }

	bool IsDue() const
	{
		return !fMessages.empty() && (IsFull() || fCommitAsked || fFinishing || fEager
			|| std::chrono::steady_clock::now() - fOldest >= kLongest);
	}

	void StoreAsHandedOn()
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
	void StoreHandedOn(std::unique_lock<std::mutex>& lock)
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

	void Store(const Messages& messages)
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
			AddFailure(std::string("Could not flush the names of stored messages in ")
				+ fStorePath + ": " + strerror(status));
		}
	}

	void AddFailure(std::string failure) { fFailures.push_back(std::move(failure)); }

	BDirectory& fStore;
	const char* fStorePath;
	std::mutex fLock;	// guards the batch being filled
	std::condition_variable fChanged;
	Messages fMessages;
	int64_t fBytes = 0;
	std::chrono::steady_clock::time_point fOldest;
	bool fCommitAsked = false;
	bool fFinishing = false;
	bool fEager = false;
	std::mutex fFailuresLock;
	std::vector<std::string> fFailures;
	std::atomic<int> fFullStatus{0};
	std::thread fStoring;	// last: it uses everything above
};

// The bytes of each message go straight into its file, whatever literal
// the server sends first: a later one that is the message starts it again.
// Before a large message, the batch of those before it is made durable, so
// that a long transfer never holds back what came before.
MessageSink FileSink(Download& download, Batch& batch)
{
	constexpr int64_t kLargeMessage = 4 << 20;
	return {
		[&download, &batch](int64_t size) {
			if (size >= kLargeMessage)
				batch.Commit();
			// Only a literal after another needs the file emptied.
			if (download.status == 0 && download.size > 0
				&& (download.file.SetSize(0) != 0 || download.file.Seek(0) != 0))
				download.status = errno;
			download.size = 0;
		},
		[&download](const char* bytes, size_t size) {
			if (download.status == 0 && download.file.Write(bytes, size) != static_cast<ssize_t>(size))
				download.status = errno;
			download.size += static_cast<int64_t>(size);
		}};
}

void ReportStoreFailures(const char* storePath, int typeStatus,
	const std::vector<std::string>& failures)
{
	if (typeStatus != 0) {
		std::cout << "Could not set the type of stored messages in " << storePath << ": "
			<< strerror(typeStatus) << '\n';
	}
	for (const std::string& failure : failures)
		std::cout << failure << '\n';
}

// The UIDs of the messages in the store, sorted: one reading of the
// directory instead of a look-up for each UID of a large mailbox. None when
// the directory cannot be read.
std::optional<UIDList> StoredUIDs(const BDirectory& store)
{
	UIDList stored;
	const int status = store.ForEachName([&stored](const char* name) {
		if (strncmp(name, "message", 7) != 0 || !std::isdigit(static_cast<unsigned char>(name[7]))
			|| name[7] == '0')
			return;
		char* end = nullptr;
		const unsigned long uid = strtoul(name + 7, &end, 10);
		if (*end == '\0' && uid <= UINT32_MAX)
			stored.push_back(static_cast<uint32_t>(uid));
	});
	if (status != 0)
		return std::nullopt;
	std::sort(stored.begin(), stored.end());
	return stored;
}

bool IsStored(const BDirectory& store, const std::optional<UIDList>& stored, uint32_t uid)
{
	if (stored.has_value())
		return std::binary_search(stored->begin(), stored->end(), uid);
	BString name("message");
	name << uid;
	return store.Contains(name.String());
}

// The store's record of the UIDVALIDITY its messages belong to.
constexpr char kValidityRecord[] = ".uidvalidity";

struct ValidityRecord {
	enum class State { Missing, Unreadable, Read };

	State state = State::Missing;
	uint32_t value = 0;
};

ValidityRecord ReadValidityRecord(const char* storePath)
{
	ValidityRecord record;
	const std::string path = std::string(storePath) + "/" + kValidityRecord;
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		if (errno != ENOENT)
			record.state = ValidityRecord::State::Unreadable;
		return record;
	}
	record.state = ValidityRecord::State::Unreadable;
	char text[16] = {};
	const ssize_t got = read(fd, text, sizeof(text) - 1);
	close(fd);
	char* end = nullptr;
	errno = 0;
	const unsigned long value = got > 0 && std::isdigit(static_cast<unsigned char>(text[0]))
		? strtoul(text, &end, 10) : 0;
	if (end != nullptr && std::strcmp(end, "\n") == 0 && errno == 0 && value >= 1
		&& value <= UINT32_MAX) {
		record.state = ValidityRecord::State::Read;
		record.value = static_cast<uint32_t>(value);
	}
	return record;
}

// Durable before any message of this run is named: flushed, renamed over
// the old record, and the directory flushed.
int WriteValidityRecord(BDirectory& store, uint32_t value)
{
	BFile file;
	if (const int status = store.CreateTemporaryFile(&file); status != 0)
		return status;
	const std::string text = std::to_string(value) + "\n";
	if (file.Write(text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		return errno;
	if (const int status = file.Sync(); status != 0)
		return status;
	if (const int status = store.Replace(&file, kValidityRecord); status != 0)
		return status;
	return store.Sync();
}

// Whether the stored messages belong to the mailbox's UIDVALIDITY; a store
// of no messages, or of messages from before the record was kept, takes the
// mailbox's, recorded before its first new message is named. Prints why
// when the download must not go on.
class ValidityCheck {
public:
	ValidityCheck(const IMAPFolder& mailbox, const char* storePath,
		const std::optional<UIDList>& stored)
		:
		fValidity(mailbox.UIDValidity()),
		fStorePath(storePath)
	{
		if (fValidity == 0)
			return;
		const ValidityRecord record = ReadValidityRecord(storePath);
		fRecordNeeded = record.state != ValidityRecord::State::Read || record.value != fValidity;
		// An unreadable directory may hold messages.
		const bool holdsMessages = !stored.has_value() || !stored->empty();
		if (!fRecordNeeded || !holdsMessages || record.state == ValidityRecord::State::Missing)
			return;
		fPasses = false;
		if (record.state == ValidityRecord::State::Read) {
			std::cout << "The UIDVALIDITY of " << kMailbox << " is " << fValidity << ", not "
				<< record.value << " as for the messages in " << storePath
				<< ": move them elsewhere to fetch the new mailbox\n";
		} else {
			std::cout << "Could not read the UIDVALIDITY of the messages in " << storePath
				<< " from " << kValidityRecord << ": move them elsewhere to fetch the mailbox anew\n";
		}
	}

	bool Passes() const { return fPasses; }

	// Before the first new message is named. 0, or the errno value of the
	// failure.
	int Record(BDirectory& store)
	{
		const int status = fRecordNeeded ? WriteValidityRecord(store, fValidity) : 0;
		fRecordNeeded = fRecordNeeded && status != 0;
		return status;
	}

	bool RecordNeeded() const { return fRecordNeeded; }

	void ReportRecordFailure(int status) const
	{
		std::cout << "Could not record the UIDVALIDITY of " << kMailbox << " in " << fStorePath
			<< "/" << kValidityRecord << ": " << strerror(status) << '\n';
	}

private:
	uint32_t fValidity;
	const char* fStorePath;
	bool fRecordNeeded = false;
	bool fPasses = true;
};

// The new messages' fetches: how many there are, how many were not
// delivered, and why the first of those was not.
class FetchTally {
public:
	explicit FetchTally(size_t wanted) : fWanted(wanted) {}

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
			std::cout << "Could not fetch " << fMissed << " of " << fWanted << " new messages: "
				<< fCause << '\n';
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
		return std::string("the server answered ") + (result == kCommandNO ? "NO" : "BAD")
			+ " to " + which;
	if (*mailbox.ConnectionEnding() != '\0')
		return mailbox.ConnectionEnding();
	return "the server did not complete " + which;
}


// Sends the fetch of each new UID until ahead fetches are in flight, each
// with the unnamed file that its message streams into. The files are made
// while the commands travel: no answer is read before they are. A message
// that another run stores meanwhile keeps that run's file: this run's copy
// then finds the name taken and is dropped.
void SendFetches(IMAPFolder& mailbox, BDirectory& store, Batch& batch, const UIDList& uids,
	UIDList::const_iterator& next, std::deque<std::unique_ptr<Download>>& inFlight, size_t ahead)
{
	const size_t sent = inFlight.size();
	for (; next != uids.end() && inFlight.size() < ahead; ++next) {
		auto download = std::make_unique<Download>(*next);
		mailbox.SendUIDFetch(*next, FileSink(*download, batch));
		inFlight.push_back(std::move(download));
	}
	mailbox.SendQueued();
	for (size_t i = sent; i < inFlight.size(); i++) {
		Download& download = *inFlight[i];
		if (store.CreateTemporaryFile(&download.file) != 0)
			download.status = download.file.InitCheck();
	}
}

// The record is written on a thread of its own, so that its flushes overlap
// the round trip of the first fetches; none is needed when nothing is new.
std::future<int> RecordValidity(ValidityCheck& validity, BDirectory& store, bool somethingNew)
{
	if (somethingNew && validity.RecordNeeded()) {
		try {
			return std::async(std::launch::async, [&validity, &store] { return validity.Record(store); });
		} catch (const std::system_error&) {
			// No thread to be had: written here and now.
		}
	}
	std::promise<int> recorded;
	recorded.set_value(somethingNew ? validity.Record(store) : 0);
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

// True when every new message is stored.
bool FetchNewMessages(IMAPFolder& mailbox, BDirectory& store,
	const char* storePath, const std::optional<UIDList>& stored, ValidityCheck& validity)
{
	UIDList uids;
	const int searched = mailbox.UIDSearch(uids, "ALL");
	std::cout << "Fetching messages: ";
	if (searched != kCommandOK) {
		std::cout << '\n' << "Could not search " << kMailbox << '\n' << std::flush;
		return false;
	}
	std::erase_if(uids, [&](uint32_t uid) { return IsStored(store, stored, uid); });
	std::future<int> recorded = RecordValidity(validity, store, !uids.empty());

	BNodeInfo nodeInfo;
	int firstTypeFailure = 0;
	FetchTally tally(uids.size());
	Batch batch(store, storePath);
	const size_t ahead = FetchesAhead();
	std::deque<std::unique_ptr<Download>> inFlight;
	auto next = uids.cbegin();
	// Every message is named after the record is durable: no fetch is read,
	// so none is handed to the batch, before it is.
	SendFetches(mailbox, store, batch, uids, next, inFlight, ahead);
	if (const int status = recorded.get(); status != 0) {
		std::cout << '\n';
		validity.ReportRecordFailure(status);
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
		if (inFlight.size() <= ahead / 2)
			SendFetches(mailbox, store, batch, uids, next, inFlight, ahead);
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
		// Completed without its message: another client expunged it.
		if (!delivered)
			continue;
		if (download->status != 0) {
			batch.Fail(*download, download->status);
			continue;
		}
		nodeInfo.SetTo(&download->file);
		if (const int typeStatus = nodeInfo.SetType(kMessageType); firstTypeFailure == 0)
			firstTypeFailure = typeStatus;
		batch.Add(std::move(download));
	}
	// Every name is durable before the end's answers are read.
	batch.Finish();
	std::cout << '\n' << std::flush;
	ReportStoreFailures(storePath, firstTypeFailure, batch.Failures());
	tally.Report();
	return tally.Complete() && batch.Failures().empty();
}

// True when the run completed: every new message is stored.
bool DownloadInbox(IMAPClient& client, const char* storePath)
{
	IMAPFolder mailbox(kMailbox);
	BDirectory store;
	bool complete = false;
	if (const int status = OpenStore(store, storePath); status != 0) {
		std::cout << "Could not open message store " << storePath << ": " << strerror(status)
			<< '\n';
	} else if (client.Select(mailbox) != kCommandOK)
		std::cout << "Could not select " << kMailbox << '\n';
	else {
		const std::optional<UIDList> stored = StoredUIDs(store);
		ValidityCheck validity(mailbox, storePath, stored);
		complete = validity.Passes()
			&& FetchNewMessages(mailbox, store, storePath, stored, validity);
		client.CloseAndLogout(mailbox);
		return complete;
	}
	client.Logout();
	return complete;
}

// Each time a descriptor number passes the size of the process's table
// (64, 128, 256), the kernel grows it, and while other threads run it first
// waits for a grace period: 7 to 20 ms seen here, on the way to the first
// FETCH, where a window of files opens at once. Grown before any thread
// starts, the table costs nothing more than its room.
void GrowDescriptorTable()
{
	constexpr rlim_t kDescriptors = 512;
	rlimit limit{};
	rlim_t highest = kDescriptors - 1;
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kDescriptors)
		highest = limit.rlim_cur - 1;
	const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (probe < 0)
		return;
	// The lowest free number from highest on: never one in use.
	const int grown = fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(highest));
	if (grown >= 0)
		close(grown);
	close(probe);
}

void PrintHelp()
{
	std::cout << "Usage: ostrel [--store DIR] [--allow-plaintext]\n"
		"       ostrel --help | --version\n"
		"\n"
		"Asks for an IMAP4rev1 server, a user name and a password, logs in and copies\n"
		"every message of INBOX that is not stored yet into " << kDefaultStore << "\n"
		"(or DIR): one file per message, named message<UID>, with mode 0600 and the\n"
		"type " << kMessageType << " in the extended attribute user.mime_type.\n"
		"Answers may be piped in: server and user are words, the password is the\n"
		"next line. The server is host, host:PORT, [IPv6]:PORT or an IPv6 address;\n"
		"the port is 143 unless given, and port 993 means TLS from the first byte.\n"
		"On any other port the connection changes to TLS with STARTTLS before the\n"
		"password is sent, and a server off loopback that does not offer STARTTLS\n"
		"is refused.\n"
		"\n"
		"  --store DIR        store into DIR, made with its parents when missing\n"
		"  --allow-plaintext  send the password unencrypted to a server off loopback\n"
		"                     that does not offer STARTTLS; anyone on the network\n"
		"                     path can read it, so only for a network you trust\n"
		"  --help             print this text\n"
		"  --version          print the version\n"
		"\n"
		"Exit status: 0 the run completed, 1 no connection to an IMAP4rev1 server,\n"
		"2 wrong arguments, 3 the login was refused, 4 the run did not complete\n"
		"(a message not stored, the store or INBOX not usable). See ostrel(1).\n";
}

void PrintUsage()
{
	std::cerr << "Usage: ostrel [--store DIR] [--allow-plaintext]\n"
		"       ostrel --help | --version\n";
}

// Exit statuses, for scripts to act on.
enum ExitStatus {
	kExitComplete = 0,
	kExitNoConnection = 1,
	kExitUsage = 2,
	kExitLoginRefused = 3,
	kExitIncomplete = 4
};

bool HoldsNul(const std::string& answer)
{
	return answer.find('\0') != std::string::npos;
}

// IMAP cannot carry a NUL byte at all: such an answer would be cut short
// without a word. Refused before anything is sent; the exit status, or
// kExitComplete when the answers can go out.
int RefuseUncarriableAnswers(const Answers& answers)
{
	if (HoldsNul(answers.server)) {
		std::cout << "Connect error: the server name holds a NUL byte\n"
			"Unable to connect to imap server\n";
		return kExitNoConnection;
	}
	for (const auto& [answer, what] : {std::pair{&answers.user, "user name"},
			std::pair{&answers.password, "password"}}) {
		if (HoldsNul(*answer)) {
			std::cout << "Could not login: the " << what << " holds a NUL byte, which IMAP cannot carry\n";
			return kExitLoginRefused;
		}
	}
	return kExitComplete;
}

struct Options {
	enum class Action { Fetch, Help, Version, Usage };

	Action action = Action::Fetch;
	const char* store = kDefaultStore;
	bool allowPlaintext = false;
};

// --help and --version only alone; --store DIR and --allow-plaintext once
// each, in any order. Anything else is a usage error: a mistyped option
// must not go unnoticed and, say, store elsewhere than meant.
Options ReadOptions(int argc, char* argv[])
{
	Options options;
	if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
		options.action = Options::Action::Help;
	else if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
		options.action = Options::Action::Version;
	if (options.action != Options::Action::Fetch)
		return options;

	bool storeGiven = false;
	for (int i = 1; i < argc && options.action == Options::Action::Fetch; i++) {
		const char* argument = argv[i];
		if (std::strcmp(argument, "--store") == 0 && !storeGiven && i + 1 < argc
			&& argv[i + 1][0] != '\0') {
			options.store = argv[++i];
			storeGiven = true;
		} else if (std::strcmp(argument, "--allow-plaintext") == 0 && !options.allowPlaintext)
			options.allowPlaintext = true;
		else
			options.action = Options::Action::Usage;
	}
	return options;
}

} // namespace

int main(int argc, char* argv[])
{
	const Options options = ReadOptions(argc, argv);
	switch (options.action) {
		case Options::Action::Help:
			PrintHelp();
			return kExitComplete;
		case Options::Action::Version:
			std::cout << "Ostrel version " << kOstrelVersion << '\n';
			return kExitComplete;
		case Options::Action::Usage:
			PrintUsage();
			return kExitUsage;
		case Options::Action::Fetch:
			break;
	}
	// No core dump may hold the password.
	prctl(PR_SET_DUMPABLE, 0);
	GrowDescriptorTable();
	int refusal = kExitComplete;
	IMAPClient client = [&refusal] {
		Answers answers = AskForAnswers();
		refusal = RefuseUncarriableAnswers(answers);
		return IMAPClient(answers.server.c_str(), answers.user.c_str(), answers.password.c_str());
	}();
	if (refusal != kExitComplete)
		return refusal;
	client.SetPlaintextAllowed(options.allowPlaintext);
	client.SetMailboxConnectionAhead(true);
	if (!client.Connect()) {
		std::cout << "Unable to connect to imap server\n";
		return kExitNoConnection;
	}
	if (client.Login() != kCommandOK) {
		std::cout << "Could not login\n";
		return kExitLoginRefused;
	}
	std::cout << "Logged in\n";
	return DownloadInbox(client, options.store) ? kExitComplete : kExitIncomplete;
}
