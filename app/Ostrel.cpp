// Ostrel: copies the new messages of an IMAP INBOX into a local store.

#include <signal.h>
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
	while (in.sgetc() != EOF && !std::isspace(in.sgetc())) {
		const int c = in.sbumpc();
		if (word.size() < kAnswerRoom)
			word += static_cast<char>(c);
	}
	return word;
}

// Up to the room's worth of characters before the next line feed, which
// stays unread.
std::string ReadLinePrefix()
{
	std::streambuf& in = Input();
	std::string line;
	while (line.size() < kAnswerRoom && in.sgetc() != EOF && in.sgetc() != '\n')
		line += static_cast<char>(in.sbumpc());
	return line;
}

void DiscardOneCharacter()
{
	Input().sbumpc();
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
			struct sigaction action{};
			action.sa_handler = RestoreAndReraise;
			sigemptyset(&action.sa_mask);
			sigaction(kSignals[i], &action, &fPrevious[i]);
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

std::string ReadPassword()
{
	EchoOff echoOff;
	DiscardOneCharacter();
	std::string password = ReadLinePrefix();
	DiscardOneCharacter();
	return password;
}

struct Answers {
	std::string server;
	std::string user;
	std::string password;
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
// meanwhile: that copy stays and this one is dropped.
int StoreMessage(BDirectory& store, const BString& name, const BString& message,
	BNodeInfo& nodeInfo)
{
	BFile file;
	if (store.CreateTemporaryFile(&file) != 0)
		return file.InitCheck();
	const size_t length = static_cast<size_t>(message.Length());
	if (file.Write(message.String(), length) != static_cast<ssize_t>(length))
		return errno;
	nodeInfo.SetTo(&file);
	nodeInfo.SetType(kMessageType);
	if (const int status = file.Sync(); status != 0)
		return status;
	if (const int status = store.Link(&file, name.String()); status != 0)
		return status;
	// The message is stored now; making its name durable is best effort.
	store.Sync();
	return 0;
}

void ReportStoreFailures(const std::vector<std::string>& failures)
{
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
		const int status = StoreMessage(store, fileName, message, nodeInfo);
		if (status != 0 && status != EEXIST) {
			failures.push_back(std::string("Could not store ") + fileName.String() + ": "
				+ strerror(status));
		}
	}
	std::cout << '\n' << std::flush;
	ReportStoreFailures(failures);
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
	const Answers answers = AskForAnswers();
	IMAPClient client(answers.server.c_str(), answers.user.c_str(), answers.password.c_str());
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
