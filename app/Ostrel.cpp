// Ostrel: copies the new messages of an IMAP INBOX into a local store.

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "BDirectory.h"
#include "BFile.h"
#include "BNodeInfo.h"
#include "BString.h"
#include "IMAPClient.h"
#include "IMAPFolder.h"
#include "OstrelVersion.h"

namespace {

constexpr char kStorePath[] = "/boot/home/mail/imap";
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
int OpenStore(BDirectory& store)
{
	store.SetTo(kStorePath);
	if (store.InitCheck() != 0)
		BDirectory::CreateDirectory(kStorePath, &store);
	if (store.InitCheck() != 0)
		return store.InitCheck();
	if (access(kStorePath, W_OK | X_OK) != 0)
		return errno;
	store.RemoveTemporaryFiles();
	return 0;
}

// Writes message under name so that the name appears only once the file is
// complete, typed and on the disk. EEXIST when another copy took the name
// meanwhile: that copy stays and this one is dropped. A type that cannot be
// set does not stop the message from being stored; typeStatus tells why.
int StoreMessage(BDirectory& store, const BString& name, const BString& message,
	BNodeInfo& nodeInfo, int& typeStatus)
{
	BFile file;
	if (store.CreateTemporaryFile(&file) != 0)
		return file.InitCheck();
	const size_t length = static_cast<size_t>(message.Length());
	if (file.Write(message.String(), length) != static_cast<ssize_t>(length))
		return errno;
	nodeInfo.SetTo(&file);
	typeStatus = nodeInfo.SetType(kMessageType);
	if (const int status = file.Sync(); status != 0)
		return status;
	if (const int status = store.Link(&file, name.String()); status != 0)
		return status;
	// The message is stored now; making its name durable is best effort.
	store.Sync();
	return 0;
}

void ReportStoreFailures(int typeStatus, const std::vector<std::string>& failures)
{
	if (typeStatus != 0) {
		std::cout << "Could not set the type of stored messages in " << kStorePath << ": "
			<< strerror(typeStatus) << '\n';
	}
	for (const std::string& failure : failures)
		std::cout << failure << '\n';
}

void FetchNewMessages(IMAPFolder& mailbox, BDirectory& store)
{
	BString fileName;
	BString message;
	BNodeInfo nodeInfo;
	UIDList uids;
	std::vector<std::string> failures;
	int firstTypeFailure = 0;

	mailbox.UIDSearch(uids, "ALL");
	std::cout << "Fetching messages: ";
	for (const uint32_t uid : uids) {
		fileName = "message";
		fileName << uid;
		if (store.Contains(fileName.String()))
			continue;
		std::cout << ' ' << uid << std::flush;

		message = "";
		bool delivered = false;
		if (mailbox.UIDFetch(message, uid, delivered) != kCommandOK || !delivered)
			continue;
		int typeStatus = 0;
		const int status = StoreMessage(store, fileName, message, nodeInfo, typeStatus);
		if (status == 0 && firstTypeFailure == 0)
			firstTypeFailure = typeStatus;
		if (status != 0 && status != EEXIST) {
			failures.push_back(std::string("Could not store ") + fileName.String() + ": "
				+ strerror(status));
		}
	}
	std::cout << '\n' << std::flush;
	ReportStoreFailures(firstTypeFailure, failures);
}

void DownloadInbox(IMAPClient& client)
{
	IMAPFolder mailbox(kMailbox);
	BDirectory store;
	if (const int status = OpenStore(store); status != 0) {
		std::cout << "Could not open message store " << kStorePath << ": " << strerror(status)
			<< '\n';
	} else if (client.Select(mailbox) != kCommandOK)
		std::cout << "Could not select " << kMailbox << '\n';
	else {
		FetchNewMessages(mailbox, store);
		client.Close(mailbox);
	}
	client.Logout();
}

void PrintHelp()
{
	std::cout << "Usage: ostrel [--help | --version]\n"
		"\n"
		"Asks for an IMAP4rev1 server, a user name and a password, logs in on port 143\n"
		"(plain IMAP, without TLS) and copies every message of INBOX that is not stored\n"
		"yet into " << kStorePath << ": one file per message, named message<UID>,\n"
		"with mode 0600 and the type " << kMessageType << " in the extended attribute\n"
		"user.mime_type. Answers may be piped in: server and user are words, the\n"
		"password is the next line.\n"
		"\n"
		"  --help     print this text\n"
		"  --version  print the version\n"
		"\n"
		"Exit status: 1 when no connection to an IMAP4rev1 server could be made,\n"
		"0 otherwise. See ostrel(1).\n";
}

} // namespace

int main(int argc, char* argv[])
{
	// Only these two, alone; any other arguments are not read.
	if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
		PrintHelp();
		return 0;
	}
	if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
		std::cout << "Ostrel version " << kOstrelVersion << '\n';
		return 0;
	}
	// No core dump may hold the password.
	prctl(PR_SET_DUMPABLE, 0);
	IMAPClient client = [] {
		Answers answers = AskForAnswers();
		return IMAPClient(answers.server.c_str(), answers.user.c_str(), answers.password.c_str());
	}();
	if (!client.Connect()) {
		std::cout << "Unable to connect to imap server\n";
		return 1;
	}
	if (client.Login() != kCommandOK)
		std::cout << "Could not login\n";
	else {
		std::cout << "Logged in\n";
		DownloadInbox(client);
	}
	return 0;
}
