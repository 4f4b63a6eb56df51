#ifndef OSTREL_OSTRELPROCESS_H
#define OSTREL_OSTRELPROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The console answers for a server on 127.0.0.1 (scripted or Dovecot) where
// alice's password is secret.
inline const std::string kAnswers = "127.0.0.1\nalice\nsecret\n";

// What a run of the real ostrel binary gave.
struct OstrelRun {
	std::string out;
	std::string err;
	int status = -1; // exit status, or -1 when a signal ended it
	int signal = 0;
};

// Settings for the tool's environment, each "NAME=value".
using Environment = std::vector<std::string>;
// The tool's command-line arguments, after its name.
using Arguments = std::vector<std::string>;

// One fetch in flight at a time, as the tool worked before it pipelined.
inline const Environment kOneFetchAtATime = {"OSTREL_FETCH_AHEAD=1"};

// The file system as it behaves without unnamed files, without hard links
// or without extended attributes (through a preloaded library).
inline const std::string kNoUnnamedFiles = "OSTREL_TEST_NO_TMPFILE=1";
inline const std::string kNoHardLinks = "OSTREL_TEST_NO_LINKS=1";
inline const std::string kNoAttributes = "OSTREL_TEST_NO_XATTR=1";
Environment WithStoreFaults(std::initializer_list<std::string> faults);

// Resource limits for the tool's process; 0 leaves one as it is.
struct Limits {
	Limits(rlim_t addressSpace = 0, rlim_t openFiles = 0) :
		addressSpace(addressSpace),
		openFiles(openFiles)
	{}

	rlim_t addressSpace; // RLIMIT_AS
	rlim_t openFiles; // RLIMIT_NOFILE, soft and hard
};

// The built ostrel binary, started with input on a pipe as its standard
// input (closed after input) and its output collected.
class OstrelProcess {
public:
	explicit OstrelProcess(const std::string& input, const Environment& environment = {},
		Limits limits = {}, const Arguments& arguments = {});
	// Standard input is terminal (a pty's other side) instead of a pipe.
	explicit OstrelProcess(int terminal);
	~OstrelProcess();

	OstrelProcess(const OstrelProcess&) = delete;
	OstrelProcess& operator=(const OstrelProcess&) = delete;

	void Kill();
	// Reads the first line of the output, then closes the output's reading
	// end, as "ostrel | head -1" does; Finish then collects only errors.
	std::string ReadLineThenCloseOutput();
	// Waits for the end and collects everything.
	OstrelRun Finish();

	pid_t Pid() const { return fPid; }

private:
	void Start(int input, const Environment& environment = {}, Limits limits = {},
		const Arguments& arguments = {});

	pid_t fPid = -1;
	int fOut = -1;
	int fErr = -1;
};

// Start, then Finish.
OstrelRun RunOstrel(
	const std::string& input, const Environment& environment = {}, const Arguments& arguments = {});

#endif
