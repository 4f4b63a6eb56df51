// Ostrel: copies the new messages of an IMAP INBOX into a local store.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "Console.h"
#include "ExitStatus.h"
#include "IMAPClient.h"
#include "InboxDownload.h"
#include "Options.h"
#include "PasswordCommand.h"
#include "OstrelVersion.h"

namespace {

// The soft limit of open files up to the hard one: the more fetches may be
// in flight and messages batched.
void RaiseDescriptorLimit()
{
	if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
		limit.rlim_cur = limit.rlim_max;
		setrlimit(RLIMIT_NOFILE, &limit);
	}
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

// The server's words go on a line of their own; the library's follow
// "Could not login". A refusal for now is worth another run as it is; one
// of the credentials is not.
int ReportRefusal(const LoginRefusal& refusal)
{
	std::cout << "Could not login";
	if (refusal.fromServer)
		std::cout << "\nThe server said: " << refusal.text.String();
	else if (refusal.text.Length() > 0)
		std::cout << ": " << refusal.text.String();
	std::cout << '\n';
	return refusal.temporary ? kExitNoConnection : kExitLoginRefused;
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
	// A reader of the output that went away must not end the run: the
	// messages still go into the store.
	signal(SIGPIPE, SIG_IGN);
	RaiseDescriptorLimit();
	GrowDescriptorTable();
	std::unique_ptr<IMAPClient> client;
	Account account;
	{
		Answers answers;
		GivenAnswers given;
		given.server = options.server;
		given.user = options.user;
		given.passwordGiven = options.passwordCommand != nullptr;
		// An access token is far longer than a password.
		if (options.mechanism != AuthMechanism::Login)
			given.passwordRoom = kLongestCommandPassword;
		if (!AskForAnswers(given, answers))
			return kExitUsage;
		if (std::string why; options.passwordCommand != nullptr
			&& !RunPasswordCommand(options.passwordCommand, answers.password, why)) {
			std::cout << "Could not get the password: " << why << '\n';
			return kExitLoginRefused;
		}
		if (const int refusal = RefuseUncarriableAnswers(answers); refusal != kExitComplete)
			return refusal;
		client = std::make_unique<IMAPClient>(
			answers.server.c_str(), answers.user.c_str(), answers.password.c_str());
		account = AccountOf(answers.server.c_str(), answers.user.c_str(), kMailbox);
	}
	client->SetPlaintextAllowed(options.allowPlaintext);
	client->SetAuthMechanism(options.mechanism);
	client->SetMailboxConnectionAhead(true);
	if (!client->Connect()) {
		std::cout << "Unable to connect to imap server\n";
		return kExitNoConnection;
	}
	if (client->Login() != kCommandOK)
		return ReportRefusal(client->Refusal());
	std::cout << "Logged in\n";
	return DownloadInbox(
		*client, options.store, account, options.markRead ? FetchMode::MarkSeen : FetchMode::Peek);
}
