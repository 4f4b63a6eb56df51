#ifndef OSTREL_OPTIONS_H
#define OSTREL_OPTIONS_H

#include <optional>

#include "IMAPAuthentication.h"

// The command line: what to do, where to store, and the answers it gives
// in place of the dialogue's.

constexpr char kDefaultStore[] = "/boot/home/mail/imap";

struct Options {
	enum class Action {
		Fetch,
		Help,
		Version,
		Usage
	};

	Action action = Action::Fetch;
	const char* store = kDefaultStore;
	bool allowPlaintext = false;
	bool markRead = false;
	const char* server = nullptr; // none: asked for
	const char* user = nullptr;
	const char* passwordCommand = nullptr;
	AuthMechanism mechanism = AuthMechanism::Login; // --auth
};

Options ReadOptions(int argc, char* argv[]);

// The help text, on standard output.
void PrintHelp();
// The short usage text, on standard error.
void PrintUsage();

#endif
