/*
 * Turns the command line into an Options value and holds the texts that explain it. ReadOptions
 * settles a lone --help or --version first, then walks the arguments once against two tables,
 * options with a value and plain flags, and stops at the first argument that neither accepts.
 * Parsing prints nothing: the outcome is in options.action, and the caller picks the text to
 * print. The strings in the result point into argv or at constants, so nothing here is to be
 * freed.
 */
#include "Options.h"

#include <cstring>
#include <iostream>
#include <string_view>

#include "MessageStore.h"

namespace {

// Shared by the help and the usage error; the description of each option stands apart in
// PrintHelp, so a new option needs both.
constexpr char kUsage[] =
	"Usage: ostrel [--store DIR] [--allow-plaintext] [--server HOST[:PORT]] [--user NAME]\n"
	"              [--password-command CMD] [--auth MECHANISM] [--mark-read]\n"
	"       ostrel --help | --version\n";

// The match is exact, case included: "login" is found, "LOGIN" gives nullopt, which ReadOptions
// turns into a usage error.
std::optional<AuthMechanism> MechanismNamed(std::string_view name)
{
	if (name == "login")
		return AuthMechanism::Login;
	if (name == "oauthbearer")
		return AuthMechanism::OAuthBearer;
	if (name == "xoauth2")
		return AuthMechanism::XOAuth2;
	if (name == "oauth2")
		return AuthMechanism::OAuth2;
	return std::nullopt;
}

} // namespace

void PrintHelp()
{
	std::cout << kUsage
			  << "\n"
				 "Asks for an IMAP4rev1 server, a user name and a password, logs in and copies\n"
				 "every message of INBOX that is not stored yet into "
			  << kDefaultStore
			  << "\n"
				 "(or DIR): one file per message, named message<UID>, with mode 0600 and the\n"
				 "type "
			  << kMessageType
			  << " in the extended attribute user.mime_type.\n"
				 "Answers may be piped in: server and user are words, the password is the\n"
				 "next line. The server is host, host:PORT, [IPv6]:PORT or an IPv6 address;\n"
				 "the port is 143 unless given, and port 993 means TLS from the first byte.\n"
				 "Off loopback, on any other port, the connection changes to TLS with\n"
				 "STARTTLS before the password is sent, and a server that does not offer\n"
				 "STARTTLS is refused; on loopback it changes where the server offers\n"
				 "STARTTLS and announces LOGINDISABLED.\n"
				 "\n"
				 "  --store DIR        store into DIR, made with its parents when missing;\n"
				 "                     a store holds one account's INBOX\n"
				 "  --server HOST[:PORT], --user NAME\n"
				 "                     the server and user answers: not asked for\n"
				 "  --password-command CMD\n"
				 "                     run CMD with /bin/sh -c before connecting and take the\n"
				 "                     first line of its output as the password (or token)\n"
				 "  --auth MECHANISM   login (the default: LOGIN with a password), or with an\n"
				 "                     OAuth 2.0 access token in place of the password:\n"
				 "                     oauthbearer, xoauth2, or oauth2 (whichever the server\n"
				 "                     offers, OAUTHBEARER first)\n"
				 "  --mark-read        mark the fetched messages read (\\Seen) on the server;\n"
				 "                     without it their flags stay as they are\n"
				 "  --allow-plaintext  send the password unencrypted to a server off loopback\n"
				 "                     that does not offer STARTTLS; anyone on the network\n"
				 "                     path can read it, so only for a network you trust\n"
				 "  --help             print this text\n"
				 "  --version          print the version\n"
				 "\n"
				 "Exit status: 0 the run completed, 1 no connection to an IMAP4rev1 server, or\n"
				 "the server refused the login for now (try again later), 2 wrong arguments or\n"
				 "answers that cannot be read, 3 the login was refused (the password or token\n"
				 "is wrong, or could not be had), 4 the run did not complete (a message not\n"
				 "stored, the store or INBOX not usable). See ostrel(1).\n";
}

void PrintUsage()
{
	std::cerr << kUsage;
}

// --help and --version only alone; every other option at most once, in any
// order, with a value that is not empty where it takes one. Anything else
// is a usage error: a mistyped option must not go unnoticed and, say, store
// elsewhere than meant.
Options ReadOptions(int argc, char* argv[])
{
	Options options;
	// With anything beside it, as in "--help --mark-read", argc is 3 and the loop below refuses
	// --help, which is in neither table.
	if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
		options.action = Options::Action::Help;
	else if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
		options.action = Options::Action::Version;
	if (options.action != Options::Action::Fetch)
		return options;

	const char* auth = nullptr;
	// Entry k here, in valuedNames and in given is one option, so the orders must agree.
	const char** const valued[] = {
		&options.store, &options.server, &options.user, &options.passwordCommand, &auth};
	const char* const valuedNames[] = {
		"--store", "--server", "--user", "--password-command", "--auth"};
	// Kept apart from the values because store starts with a default: its pointer cannot tell
	// whether the option was given.
	bool given[std::size(valued)] = {};
	// A flag is its own record of having been given, which works only for one that starts false.
	bool* const flags[] = {&options.allowPlaintext, &options.markRead};
	const char* const flagNames[] = {"--allow-plaintext", "--mark-read"};
	for (int i = 1; i < argc && options.action == Options::Action::Fetch; i++) {
		const std::string_view argument = argv[i];
		bool known = false;
		for (size_t k = 0; k < std::size(valued) && !known; k++) {
			if (argument != valuedNames[k])
				continue;
			// A repeated option, a missing value or an empty one leaves known false and ends as a
			// usage error. The next argument is taken whatever it looks like: "--store
			// --mark-read" names a directory "--mark-read".
			known = !given[k] && i + 1 < argc && argv[i + 1][0] != '\0';
			// The value is stepped over here: for "--user ann --mark-read", i goes from 1 to 2,
			// and the loop goes on at 3.
			if (known) {
				*valued[k] = argv[++i];
				given[k] = true;
			}
		}
		for (size_t k = 0; k < std::size(flags) && !known; k++) {
			known = argument == flagNames[k] && !*flags[k];
			if (known)
				*flags[k] = true;
		}
		if (!known)
			options.action = Options::Action::Usage;
	}
	// Translated after the walk; this can add a usage error but never clears one found there.
	if (auth != nullptr) {
		const std::optional<AuthMechanism> mechanism = MechanismNamed(auth);
		if (mechanism.has_value())
			options.mechanism = *mechanism;
		else
			options.action = Options::Action::Usage;
	}
	return options;
}
