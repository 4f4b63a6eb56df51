#include "PasswordCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

// The command's exit in words; empty when it exited with 0.
std::string ExitProblem(int status)
{
	if (WIFEXITED(status))
		return WEXITSTATUS(status) == 0
			? std::string()
			: "the command exited with status " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return "the command was ended by signal " + std::to_string(WTERMSIG(status));
	return "the command did not exit";
}

// Reads output to its end, keeping what stands before its first line feed
// in line (up to room characters; tooLong once more came).
void ReadFirstLine(int output, std::string& line, size_t room, bool& tooLong)
{
	char buffer[4096];
	bool lineEnded = false;
	for (;;) {
		const ssize_t got = read(output, buffer, sizeof(buffer));
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		for (ssize_t i = 0; i < got && !lineEnded; i++) {
			if (buffer[i] == '\n')
				lineEnded = true;
			else if (line.size() < room)
				line += buffer[i];
			else
				tooLong = true;
		}
	}
	explicit_bzero(buffer, sizeof(buffer));
}

} // namespace

bool RunPasswordCommand(const char* command, std::string& password, std::string& failure)
{
	int output[2];
	if (pipe2(output, O_CLOEXEC) != 0) {
		failure = strerror(errno);
		return false;
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
	// The command gets the signals' usual effects back, SIGPIPE among them.
	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	sigset_t defaults;
	sigemptyset(&defaults);
	sigaddset(&defaults, SIGPIPE);
	posix_spawnattr_setsigdefault(&attributes, &defaults);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
	char shell[] = "/bin/sh", option[] = "-c";
	char* const argv[] = {shell, option, const_cast<char*>(command), nullptr};
	pid_t child = -1;
	const int spawned = posix_spawn(&child, shell, &actions, &attributes, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attributes);
	close(output[1]);
	if (spawned != 0) {
		close(output[0]);
		failure = strerror(spawned);
		return false;
	}

	std::string line;
	// Reserved whole, so that growing leaves no copy of a part behind.
	line.reserve(kLongestCommandPassword + 1);
	bool tooLong = false;
	ReadFirstLine(output[0], line, kLongestCommandPassword, tooLong);
	close(output[0]);
	int status = 0;
	while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
	}
	if (!line.empty() && line.back() == '\r')
		line.pop_back();
	failure = ExitProblem(status);
	if (failure.empty() && line.empty())
		failure = "the command printed nothing";
	else if (failure.empty() && tooLong)
		failure = "the first line of the command's output is longer than "
			+ std::to_string(kLongestCommandPassword) + " characters";
	if (!failure.empty()) {
		explicit_bzero(line.data(), line.size());
		return false;
	}
	password = std::move(line);
	return true;
}
