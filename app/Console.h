#ifndef OSTREL_CONSOLE_H
#define OSTREL_CONSOLE_H

#include <cstddef>
#include <string>

// The console dialogue: the greeting, the three prompts and their answers,
// the password read with the terminal's echo off.

struct Answers {
	std::string server;
	std::string user;
	std::string password;

	~Answers();
};

// What the command line answers already: neither prompted for nor read.
struct GivenAnswers {
	const char* server = nullptr;
	const char* user = nullptr;
	bool passwordGiven = false;
	size_t passwordRoom = 255; // the most characters of the password line taken
};

// Writes the greeting and the prompts and reads the answers not given:
// server and user are words, the password is the rest of the line or the
// next one. False, after a line that says why, when an answer cannot be
// read: the input ended first, or a word is longer than its room.
bool AskForAnswers(const GivenAnswers& given, Answers& answers);

// Prints why answers cannot go out (IMAP cannot carry a NUL byte) and
// returns the exit status for it, or kExitComplete when they can.
int RefuseUncarriableAnswers(const Answers& answers);

// Overwrites a copy of a secret before its memory is let go.
void Wipe(std::string& secret);

#endif
