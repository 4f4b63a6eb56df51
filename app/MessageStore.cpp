#include "MessageStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "BFile.h"

namespace {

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

} // namespace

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

ValidityCheck::ValidityCheck(const IMAPFolder& mailbox, const char* storePath,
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

int ValidityCheck::Record(BDirectory& store)
{
	const int status = fRecordNeeded ? WriteValidityRecord(store, fValidity) : 0;
	fRecordNeeded = fRecordNeeded && status != 0;
	return status;
}

void ValidityCheck::ReportRecordFailure(int status) const
{
	std::cout << "Could not record the UIDVALIDITY of " << kMailbox << " in " << fStorePath
		<< "/" << kValidityRecord << ": " << strerror(status) << '\n';
}
