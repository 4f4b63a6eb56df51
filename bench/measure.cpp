// measure RESULT PROGRAM [ARG...]: runs PROGRAM and writes to RESULT its wall
// time and user+sys CPU in seconds, its peak RSS in KiB and its exit code.
// A small process of its own forks the program, since a child's peak RSS
// counts what it inherited from its parent up to its exec.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

double Seconds(const timeval& time)
{
	return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double Now()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
	if (argc < 3)
		return 2;
	const double start = Now();
	const pid_t pid = fork();
	if (pid == 0) {
		execvp(argv[2], argv + 2);
		_exit(127);
	}
	int status = 0;
	rusage usage{};
	if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
		return 2;
	const double wall = Now() - start;
	FILE* result = fopen(argv[1], "w");
	if (result == nullptr)
		return 2;
	fprintf(result, "%.6f %.6f %ld %d\n", wall, Seconds(usage.ru_utime) + Seconds(usage.ru_stime),
		usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
	return fclose(result) == 0 ? 0 : 2;
}
