#ifndef OSTREL_PASSWORDCOMMAND_H
#define OSTREL_PASSWORDCOMMAND_H

#include <string>

// The most characters a password command's first line may have.
constexpr size_t kLongestCommandPassword = 64 << 10;

// Runs command with /bin/sh -c, its standard input and error ours, and
// takes the first line of its standard output, without its line end, as
// the password. False, with why in failure, when the command cannot be
// run, exits other than with 0, prints nothing, or prints a first line
// longer than kLongestCommandPassword. Every copy of the output is wiped.
bool RunPasswordCommand(const char* command, std::string& password, std::string& failure);

#endif
