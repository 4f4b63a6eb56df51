#include "Options.h"

#include <cstring>
#include <iostream>

#include "MessageStore.h"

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
