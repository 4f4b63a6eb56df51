#ifndef OSTREL_STDOUTCAPTURE_H
#define OSTREL_STDOUTCAPTURE_H

#include <string>

// Collects what the process writes to standard output (printf and cout
// alike) from construction until Text().
class StdoutCapture {
public:
	StdoutCapture();
	~StdoutCapture();

	StdoutCapture(const StdoutCapture&) = delete;
	StdoutCapture& operator=(const StdoutCapture&) = delete;

	// Ends the capture and returns what was written.
	std::string Text();

private:
	int fSaved = -1;
	int fFile = -1;
	std::string fText;
};

#endif
