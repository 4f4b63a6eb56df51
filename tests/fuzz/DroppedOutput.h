#ifndef OSTREL_DROPPEDOUTPUT_H
#define OSTREL_DROPPEDOUTPUT_H

// A mailbox's notifications print a line each, flushed. The fuzzers keep
// them out of their output without a write per line.

#include <cstdio>
#include <iostream>
#include <streambuf>

// Takes every byte and keeps none: the lines are still formatted.
class DroppingBuffer : public std::streambuf {
protected:
	int overflow(int c) override { return traits_type::not_eof(c); }
	std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// For LLVMFuzzerInitialize: nonzero when standard output could not be
// turned away.
inline int DropStandardOutput()
{
	static DroppingBuffer dropped;
	std::cout.rdbuf(&dropped);
	return freopen("/dev/null", "w", stdout) == nullptr;
}

#endif
