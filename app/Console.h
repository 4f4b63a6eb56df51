#ifndef OSTREL_CONSOLE_H
#define OSTREL_CONSOLE_H

#include <string>

// The console dialogue: the greeting, the three prompts and their answers,
// the password read with the terminal's echo off.

struct Answers {
	std::string server;
	std::string user;
	std::string password;

	~Answers();
};

// Writes the greeting and the prompts and reads the answers: server and
// user are words, the password is the rest of the line or the next one.
Answers AskForAnswers();

// Prints why answers cannot go out (IMAP cannot carry a NUL byte) and
// returns the exit status for it, or kExitComplete when they can.
int RefuseUncarriableAnswers(const Answers& answers);

// Overwrites a copy of a secret before its memory is let go.
void Wipe(std::string& secret);

#endif
