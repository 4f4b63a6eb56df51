#ifndef OSTREL_OPTIONS_H
#define OSTREL_OPTIONS_H

// The command line: what to do, and where to store.

constexpr char kDefaultStore[] = "/boot/home/mail/imap";

struct Options {
	enum class Action { Fetch, Help, Version, Usage };

	Action action = Action::Fetch;
	const char* store = kDefaultStore;
	bool allowPlaintext = false;
};

Options ReadOptions(int argc, char* argv[]);

// The help text, on standard output.
void PrintHelp();
// The short usage text, on standard error.
void PrintUsage();

#endif
