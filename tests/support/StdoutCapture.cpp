/*
 * Points standard output at an unlinked temporary file; the first Text() restores it and reads the
 * file back, and later calls, the destructor's included, reuse the stored text.
 */
#include "StdoutCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

StdoutCapture::StdoutCapture()
{
	// Output buffered earlier must leave before the switch, or it would count as captured.
	std::cout.flush();
	fflush(stdout);
	char name[] = "/tmp/ostrel-stdout-XXXXXX";
	fFile = mkstemp(name);
	unlink(name);
	fSaved = dup(STDOUT_FILENO);
	dup2(fFile, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
	Text();
}

std::string StdoutCapture::Text()
{
	if (fFile < 0)
		return fText;
	std::cout.flush();
	fflush(stdout);
	dup2(fSaved, STDOUT_FILENO);
	close(fSaved);
	lseek(fFile, 0, SEEK_SET);
	char buffer[4096];
	for (ssize_t count; (count = read(fFile, buffer, sizeof(buffer))) > 0;)
		fText.append(buffer, static_cast<size_t>(count));
	close(fFile);
	fFile = -1;
	// gtest reports failures on standard output too: show what was caught.
	if (testing::Test::HasFailure())
		printf("[captured output]\n%s[end of captured output]\n", fText.c_str());
	return fText;
}
