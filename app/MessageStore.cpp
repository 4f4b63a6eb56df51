/*
 * Opens the directory that holds the messages, finds out which UIDs it has, and keeps a small text
 * record there of the account and the UIDVALIDITY those messages came from. A StoreCheck reads
 * that record when it is made and compares accounts. ValidityPasses then compares the server's
 * UIDVALIDITY and settles what Record will write, so it has to run before Record. A mismatch
 * refuses the store only when it holds messages, or may hold some because its directory could not
 * be read.
 */
#include "MessageStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "BFile.h"
#include "BNetAddress.h"
#include "IMAPClient.h"

namespace {

// The record of the mailbox the stored messages belong to. Its first line
// is the UIDVALIDITY alone (0: the server told none), as older versions
// wrote the whole record; the account follows, one "key value" line each.
constexpr char kRecord[] = ".uidvalidity";
constexpr size_t kLongestRecord = 64 << 10;

// ParseRecord fills in validity and account only once the whole text has parsed, so a Missing or
// Unreadable record has validity 0 and no account.
struct StoreRecord {
	using State = StoreCheck::RecordState;

	State state = State::Missing;
	uint32_t validity = 0;
	std::optional<Account> account; // none in an older record
};

// A line end or backslash in a value would break the record's lines.
std::string Escaped(const std::string& value)
{
	std::string escaped;
	for (const char c : value) {
		// The backslash is escaped as well, or a value holding a backslash and an n would come
		// back as a line feed.
		if (c == '\\')
			escaped += "\\\\";
		else if (c == '\n')
			escaped += "\\n";
		else
			escaped += c;
	}
	return escaped;
}

// Undoes Escaped. A backslash at the end, or before anything but a backslash or an n, gives none,
// which makes the whole record unreadable.
std::optional<std::string> Unescaped(std::string_view value)
{
	std::string text;
	for (size_t i = 0; i < value.size(); i++) {
		if (value[i] != '\\') {
			text += value[i];
			continue;
		}
		if (++i == value.size() || (value[i] != '\\' && value[i] != 'n'))
			return std::nullopt;
		text += value[i] == 'n' ? '\n' : '\\';
	}
	return text;
}

std::optional<uint32_t> ReadValidity(std::string_view line)
{
	// Ten digits are the most a 32-bit value has, but 4294967296 has ten too, hence the comparison
	// after the conversion. The digit check keeps out the signs and white space that stoul would
	// accept.
	if (line.empty() || line.size() > 10
		|| !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
		return std::nullopt;
	const unsigned long value = std::stoul(std::string(line));
	if (value > UINT32_MAX)
		return std::nullopt;
	return static_cast<uint32_t>(value);
}

// The record's text; a record that cannot be read whole leaves state
// Unreadable.
void ParseRecord(std::string_view text, StoreRecord& record)
{
	std::vector<std::string_view> lines;
	while (!text.empty()) {
		const size_t end = text.find('\n');
		// A last line without its line feed counts as cut short, and the record is refused.
		if (end == std::string_view::npos)
			return;
		lines.push_back(text.substr(0, end));
		text.remove_prefix(end + 1);
	}
	if (lines.empty())
		return;
	const std::optional<uint32_t> validity = ReadValidity(lines[0]);
	if (!validity.has_value())
		return;
	Account account;
	bool server = false, user = false, mailbox = false;
	for (size_t i = 1; i < lines.size(); i++) {
		// Split at the first blank only, so a value may hold blanks itself.
		const size_t blank = lines[i].find(' ');
		if (blank == std::string_view::npos)
			return;
		const std::string_view key = lines[i].substr(0, blank);
		const std::optional<std::string> value = Unescaped(lines[i].substr(blank + 1));
		if (!value.has_value())
			return;
		// Keys of later versions are left to them.
		if (key == "server")
			account.server = *value, server = true;
		else if (key == "user")
			account.user = *value, user = true;
		else if (key == "mailbox")
			account.mailbox = *value, mailbox = true;
	}
	record.state = StoreRecord::State::Read;
	record.validity = *validity;
	// All three keys or no account: a record of the UIDVALIDITY line alone still counts as Read.
	if (server && user && mailbox)
		record.account = std::move(account);
}

StoreRecord ReadStoreRecord(const char* storePath)
{
	StoreRecord record;
	const std::string path = std::string(storePath) + "/" + kRecord;
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		// Only ENOENT shows that there is no record. The difference matters in ValidityPasses: a
		// store with messages passes when the record is Missing but not when it is Unreadable.
		if (errno != ENOENT)
			record.state = StoreRecord::State::Unreadable;
		return record;
	}
	record.state = StoreRecord::State::Unreadable;
	// One byte more than allowed: a file of 65536 bytes is parsed, while a longer one fills all
	// 65537 and is refused instead of being parsed in part.
	std::string text(kLongestRecord + 1, '\0');
	size_t length = 0;
	ssize_t got;
	while (length < text.size() && (got = read(fd, text.data() + length, text.size() - length)) > 0)
		length += static_cast<size_t>(got);
	const bool failed = got < 0;
	close(fd);
	if (!failed && length <= kLongestRecord)
		ParseRecord(std::string_view(text.data(), length), record);
	return record;
}

// Durable before any message of this run is named: flushed, renamed over
// the old record, and the directory flushed.
int WriteStoreRecord(BDirectory& store, uint32_t validity, const Account& account)
{
	BFile file;
	if (const int status = store.CreateTemporaryFile(&file); status != 0)
		return status;
	const std::string text = std::to_string(validity) + "\nserver " + Escaped(account.server)
		+ "\nuser " + Escaped(account.user) + "\nmailbox " + Escaped(account.mailbox) + "\n";
	if (file.Write(text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		return errno;
	if (const int status = file.Sync(); status != 0)
		return status;
	// Reached only after the write and the flush succeeded; a failure before this leaves the old
	// record in place.
	if (const int status = store.Replace(&file, kRecord); status != 0)
		return status;
	return store.Sync();
}

std::string Described(const Account& account)
{
	return account.user + " on " + account.server + " (" + account.mailbox + ")";
}

} // namespace

// Opens the store, making it and its parents when missing. 0, or the errno
// value of the failure.
int OpenStore(BDirectory& store, const char* path)
{
	store.SetTo(path);
	if (store.InitCheck() != 0)
		BDirectory::CreateDirectory(path, &store);
	// The result of CreateDirectory is not looked at; this second InitCheck decides whether the
	// store is open.
	if (store.InitCheck() != 0)
		return store.InitCheck();
	if (access(path, W_OK | X_OK) != 0)
		return errno;
	return 0;
}

// The UIDs of the messages in the store, sorted: one reading of the
// directory instead of a look-up for each UID of a large mailbox. None when
// the directory cannot be read.
std::optional<UIDList> StoredUIDs(const BDirectory& store)
{
	UIDList stored;
	const int status = store.ForEachName([&stored](const char* name) {
		// Takes only names as Download forms them: "message42" counts, but "message0",
		// "message042" and "message42.txt" do not. The seven matched characters come first, so
		// name[7] is at worst the terminating zero.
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
	// IsStored searches this list by halves, which needs it sorted.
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

// Brings the server into one spelling, since accounts are compared as text. A host
// "Mail.Example.org." with port 993 becomes "mail.example.org:993"; "::1" becomes "[::1]:993", the
// brackets keeping its colons apart from the port's.
Account AccountOf(const char* serverAnswer, const char* user, const char* mailbox)
{
	const BNetAddress address = BNetAddress::FromText(serverAnswer, IMAPClient::kIMAPPort);
	std::string host = address.Host();
	std::transform(host.begin(), host.end(), host.begin(),
		[](unsigned char c) { return static_cast<char>(std::tolower(c)); });
	if (host.size() > 1 && host.back() == '.')
		host.pop_back();
	if (host.find(':') != std::string::npos)
		host = "[" + host + "]";
	return Account{host + ":" + std::to_string(address.Port()), user, mailbox};
}

StoreCheck::StoreCheck(
	const char* storePath, const Account& account, const std::optional<UIDList>& stored) :
	fStorePath(storePath),
	fAccount(account),
	// An unreadable directory may hold messages.
	fHoldsMessages(!stored.has_value() || !stored->empty())
{
	const StoreRecord record = ReadStoreRecord(storePath);
	fState = record.state;
	fRecordedValidity = record.validity;
	// Kept when the server tells no UIDVALIDITY: ValidityPasses then returns early, and a
	// rewritten record carries the old number on.
	fValidity = record.validity;
	fRecordNeeded = record.state != StoreRecord::State::Read || !record.account.has_value()
		|| *record.account != account;
	// A store without messages may change accounts; fRecordNeeded is then already set, so Record
	// replaces the old account. A record without an account has nothing to compare and is not
	// refused here.
	if (record.account.has_value() && *record.account != account && fHoldsMessages) {
		fAccountPasses = false;
		std::cout << "The messages in " << storePath << " belong to " << Described(*record.account)
				  << ", not to " << Described(account)
				  << ": give each account a store of its own (--store DIR)\n";
	}
}

bool StoreCheck::ValidityPasses(uint32_t validity)
{
	if (validity == 0)
		return true;
	fValidity = validity;
	const bool read = fState == StoreRecord::State::Read;
	// A recorded 0 means the number was not known, so it differs from nothing: with 0 recorded and
	// 5 told, the store passes and the line below has 5 written.
	const bool differs = read && fRecordedValidity != 0 && fRecordedValidity != validity;
	fRecordNeeded = fRecordNeeded || !read || fRecordedValidity != validity;
	// With messages in the store, 7 recorded and 9 told is refused, because the same UIDs may now
	// stand for other messages. So is an unreadable record, which leaves nothing to compare.
	if (!fHoldsMessages || fState == StoreRecord::State::Missing || (read && !differs))
		return true;
	if (read) {
		std::cout << "The UIDVALIDITY of " << fAccount.mailbox << " is " << validity << ", not "
				  << fRecordedValidity << " as for the messages in " << fStorePath
				  << ": move them elsewhere to fetch the new mailbox\n";
	} else {
		std::cout << "Could not read the UIDVALIDITY of the messages in " << fStorePath << " from "
				  << kRecord << ": move them elsewhere to fetch the mailbox anew\n";
	}
	return false;
}

// May run on the thread that WriteRecord starts; FetchNewMessages waits for its result before it
// uses the check again. Returns 0 without writing when the record is up to date, and after a
// failure the record stays needed.
int StoreCheck::Record(BDirectory& store)
{
	const int status = fRecordNeeded ? WriteStoreRecord(store, fValidity, fAccount) : 0;
	fRecordNeeded = fRecordNeeded && status != 0;
	return status;
}

void StoreCheck::ReportRecordFailure(int status) const
{
	std::cout << "Could not record the UIDVALIDITY of " << fAccount.mailbox << " in " << fStorePath
			  << "/" << kRecord << ": " << strerror(status) << '\n';
}
