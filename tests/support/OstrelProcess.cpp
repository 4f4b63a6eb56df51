#include "OstrelProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "SendAll.h"

namespace {

// The loader splits LD_PRELOAD at blanks and colons, which a checkout's path
// may hold: a link from the private /tmp names the library without them.
std::string StoreFaultsPreloadPath()
{
	static const std::string path = [] {
		const std::string library = OSTREL_STORE_FAULTS;
		if (library.find_first_of(" \t:") == std::string::npos)
			return library;
		const std::string link = "/tmp/ostrel-storefaults-" + std::to_string(getpid()) + ".so";
		unlink(link.c_str());
		if (symlink(library.c_str(), link.c_str()) != 0)
			throw std::runtime_error("cannot link " + link + " to the store faults library");
		return link;
	}();
	return path;
}

} // namespace

Environment WithStoreFaults(std::initializer_list<std::string> faults)
{
	Environment environment(faults);
	environment.push_back("LD_PRELOAD=" + StoreFaultsPreloadPath());
	// A sanitized tool wants its runtime first; the preloaded library does
	// not need it.
	environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
	return environment;
}

namespace {

// Whether setting ("NAME=value") sets the variable of entry's name.
bool SetsNameOf(const std::string& setting, std::string_view entry)
{
	const std::string_view name = entry.substr(0, entry.find('='));
	// The '=' must come right after the name: for the entry "HOME=/root", the setting "HOMEPATH=x"
	// has 'P' at index 4 and does not match.
	return setting.size() > name.size() && setting[name.size()] == '='
		&& setting.compare(0, name.size(), name) == 0;
}

// The process's environment with the settings put in, a later one of a name
// winning as with putenv: made before fork, since the child of a process
// with threads may not allocate (another thread may have held the
// allocator's lock).
std::vector<char*> EnvironmentWith(const Environment& settings)
{
	std::vector<char*> environment;
	for (char** entry = environ; *entry != nullptr; entry++) {
		if (std::none_of(settings.begin(), settings.end(),
				[entry](const std::string& setting) { return SetsNameOf(setting, *entry); }))
			environment.push_back(*entry);
	}
	for (auto setting = settings.begin(); setting != settings.end(); ++setting) {
		// Of "A=1" and "A=2" only the second is kept. The pointers lead into settings and environ,
		// so both must stay unchanged until the fork.
		if (std::none_of(setting + 1, settings.end(),
				[setting](const std::string& later) { return SetsNameOf(later, *setting); }))
			environment.push_back(const_cast<char*>(setting->c_str()));
	}
	environment.push_back(nullptr);
	return environment;
}

} // namespace

OstrelProcess::OstrelProcess(const std::string& input, const Environment& environment,
	Limits limits, const Arguments& arguments)
{
	int in[2];
	if (pipe2(in, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe2");
	Start(in[0], environment, limits, arguments);
	close(in[0]);
	// A test's input is far smaller than a pipe holds.
	signal(SIGPIPE, SIG_IGN);
	SendAll(in[1], input);
	close(in[1]);
}

OstrelProcess::OstrelProcess(int terminal)
{
	Start(terminal);
}

void OstrelProcess::Start(
	int input, const Environment& environment, Limits limits, const Arguments& arguments)
{
	std::vector<char*> argv{const_cast<char*>("ostrel")};
	for (const std::string& argument : arguments)
		argv.push_back(const_cast<char*>(argument.c_str()));
	argv.push_back(nullptr);
	std::vector<char*> envp = EnvironmentWith(environment);
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe2");
	fPid = fork();
	if (fPid < 0)
		throw std::runtime_error("fork");
	if (fPid == 0) {
		dup2(input, STDIN_FILENO);
		dup2(out[1], STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		if (limits.addressSpace != 0) {
			const rlimit limit{limits.addressSpace, limits.addressSpace};
			setrlimit(RLIMIT_AS, &limit);
		}
		if (limits.openFiles != 0) {
			const rlimit limit{limits.openFiles, limits.openFiles};
			setrlimit(RLIMIT_NOFILE, &limit);
		}
		execve(OSTREL_BINARY, argv.data(), envp.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	fOut = out[0];
	fErr = err[0];
}

OstrelProcess::~OstrelProcess()
{
	if (fPid > 0) {
		kill(fPid, SIGKILL);
		Finish();
	}
}

void OstrelProcess::Kill()
{
	if (fPid > 0)
		kill(fPid, SIGKILL);
}

std::string OstrelProcess::ReadLineThenCloseOutput()
{
	std::string line;
	char c;
	while (line.empty() || line.back() != '\n') {
		const ssize_t count = read(fOut, &c, 1);
		if (count == 1)
			line += c;
		else if (count == 0 || errno != EINTR)
			break;
	}
	close(fOut);
	fOut = -1;
	return line;
}

OstrelRun OstrelProcess::Finish()
{
	OstrelRun run;
	pollfd streams[2] = {{fOut, POLLIN, 0}, {fErr, POLLIN, 0}};
	std::string* targets[2] = {&run.out, &run.err};
	int open = fOut >= 0 ? 2 : 1;
	while (open > 0) {
		if (poll(streams, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		for (int i = 0; i < 2; i++) {
			if (streams[i].fd < 0 || streams[i].revents == 0)
				continue;
			char buffer[65536];
			const ssize_t count = read(streams[i].fd, buffer, sizeof(buffer));
			if (count > 0)
				targets[i]->append(buffer, static_cast<size_t>(count));
			else if (count == 0 || errno != EINTR) {
				close(streams[i].fd);
				streams[i].fd = -1;
				open--;
			}
		}
	}
	int status = 0;
	while (waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
	}
	fPid = -1;
	if (WIFEXITED(status))
		run.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		run.signal = WTERMSIG(status);
	return run;
}

OstrelRun RunOstrel(
	const std::string& input, const Environment& environment, const Arguments& arguments)
{
	return OstrelProcess(input, environment, 0, arguments).Finish();
}
