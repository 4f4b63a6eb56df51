// Lists the mailboxes of an IMAP server with the number of messages in each.
// Asks for the server, user and password the way ostrel does.

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "IMAPClient.h"
#include "IMAPFolder.h"

namespace {

// A mailbox that keeps its counts without printing them as they arrive.
class QuietMailbox : public IMAPFolder {
public:
	explicit QuietMailbox(const char* name) :
		IMAPFolder(name)
	{}
	void ExistsReceived(int32_t) override {}
	void RecentReceived(int32_t) override {}
	void ExpungeReceived(int32_t) override {}
};

std::string Ask(const char* prompt)
{
	std::cout << prompt << std::flush;
	std::string answer;
	std::getline(std::cin, answer);
	return answer;
}

// Echo is turned off only when a terminal is there to type on.
std::string AskPassword()
{
	termios saved{};
	const bool quiet = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
	if (quiet) {
		termios noEcho = saved;
		noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
		tcsetattr(STDIN_FILENO, TCSANOW, &noEcho);
	}
	std::string password = Ask("Password: ");
	if (quiet)
		tcsetattr(STDIN_FILENO, TCSANOW, &saved);
	std::cout << '\n';
	return password;
}

void PrintMailbox(IMAPClient& client, const char* name)
{
	QuietMailbox mailbox(name);
	if (client.Select(mailbox) != kCommandOK) {
		std::cout << name << ": cannot be selected\n";
		return;
	}
	std::cout << name << ": " << mailbox.Exists() << " messages\n";
	client.Close(mailbox);
}

} // namespace

int main()
{
	const std::string server = Ask("Server: ");
	const std::string user = Ask("User: ");
	const std::string password = AskPassword();

	IMAPClient client(server.c_str(), user.c_str(), password.c_str());
	if (!client.Connect()) {
		std::cout << "Unable to connect to " << server << '\n';
		return 1;
	}
	if (client.Login() != kCommandOK) {
		std::cout << "Could not login\n";
		return 1;
	}
	if (client.List("", "*") != kCommandOK)
		std::cout << "Could not list the mailboxes\n";
	for (const IMAPFolder& folder : client.Folders())
		PrintMailbox(client, folder.Name());
	client.Logout();
	return 0;
}
