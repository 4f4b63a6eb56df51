#include "Console.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <cstdio>
#include <iostream>
#include <utility>

#include "ExitStatus.h"
#include "OstrelVersion.h"

namespace {

// Each answer has room for 255 characters and its terminating zero.
constexpr size_t kAnswerRoom = 255;

// Standard input, read through a buffer of our own rather than the C
// library's, so that every byte of the password read is wiped with it.
class ConsoleInput {
public:
	~ConsoleInput() { explicit_bzero(fBuffer, sizeof(fBuffer)); }

	// The next character, left unread; EOF at the end of input or on an
	// error.
	int Peek()
	{
		if (fNext == fEnd && !Fill())
			return EOF;
		return static_cast<unsigned char>(fBuffer[fNext]);
	}

	int Take()
	{
		const int c = Peek();
		if (c != EOF)
			fNext++;
		return c;
	}

private:
	bool Fill()
	{
		if (fEnded)
			return false;
		ssize_t got;
		do
			got = read(STDIN_FILENO, fBuffer, sizeof(fBuffer));
		while (got < 0 && errno == EINTR);
		fEnded = got <= 0;
		fNext = 0;
		fEnd = got > 0 ? static_cast<size_t>(got) : 0;
		return !fEnded;
	}

	char fBuffer[4096];
	size_t fNext = 0;
	size_t fEnd = 0;
	bool fEnded = false;
};

bool IsBlank(int c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

// One word: white space before it is skipped, the white space after it
// stays unread. Empty at the end of input; a word longer than the room is
// read to its end and refused.
std::optional<std::string> ReadWord(ConsoleInput& in, const char* what, std::string& failure)
{
	while (in.Peek() != EOF && std::isspace(in.Peek()))
		in.Take();
	if (in.Peek() == EOF) {
		failure = "end of input";
		return std::nullopt;
	}
	std::string word;
	bool tooLong = false;
	while (in.Peek() != EOF && !std::isspace(in.Peek())) {
		const int c = in.Take();
		if (word.size() < kAnswerRoom)
			word += static_cast<char>(c);
		else
			tooLong = true;
	}
	if (tooLong) {
		failure = std::string("the ") + what + " is longer than " + std::to_string(kAnswerRoom)
			+ " characters";
		return std::nullopt;
	}
	return word;
}

// Appends up to room characters before the next line feed, which stays
// unread.
void ReadLinePrefix(ConsoleInput& in, std::string& line, size_t room)
{
	while (line.size() < room && in.Peek() != EOF && in.Peek() != '\n')
		line += static_cast<char>(in.Take());
}

// Terminal echo is off only while the password is typed. A signal in that
// time puts the terminal back before it takes its usual effect.
class EchoOff {
public:
	EchoOff()
	{
		if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &sSaved) != 0)
			return;
		fActive = true;
		for (size_t i = 0; i < kSignalCount; i++) {
			sigaction(kSignals[i], nullptr, &fPrevious[i]);
			// A signal the caller chose to ignore stays ignored.
			if (fPrevious[i].sa_handler == SIG_IGN)
				continue;
			struct sigaction action {};
			action.sa_handler = RestoreAndReraise;
			sigemptyset(&action.sa_mask);
			sigaction(kSignals[i], &action, nullptr);
		}
		termios quiet = sSaved;
		quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
		// TCSANOW: TCSAFLUSH would drop a password typed ahead.
		tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
	}

	~EchoOff()
	{
		if (!fActive)
			return;
		tcsetattr(STDIN_FILENO, TCSANOW, &sSaved);
		for (size_t i = 0; i < kSignalCount; i++)
			sigaction(kSignals[i], &fPrevious[i], nullptr);
	}

	EchoOff(const EchoOff&) = delete;
	EchoOff& operator=(const EchoOff&) = delete;

private:
	static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
	static constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

	static void RestoreAndReraise(int signalNumber)
	{
		tcsetattr(STDIN_FILENO, TCSANOW, &sSaved);
		signal(signalNumber, SIG_DFL);
		raise(signalNumber);
	}

	// Static: the signal handler needs it.
	static inline termios sSaved{};
	bool fActive = false;
	struct sigaction fPrevious[kSignalCount] {};
};

// After a word read from the same input, the password is the rest of that
// word's line after one blank when something other than blanks stands
// there, else the whole next line; with no word read before, the first
// line. A CR before its line feed is the line end's, not the password's.
// Reserved whole at once, so that no copy of a part is left behind in
// memory given back. None at the end of input before any of it.
std::optional<std::string> ReadPassword(ConsoleInput& in, bool afterWord, size_t room)
{
	EchoOff echoOff;
	std::string password;
	password.reserve(room + 1);
	if (afterWord) {
		while (password.size() < room && IsBlank(in.Peek()))
			password += static_cast<char>(in.Take());
		if (in.Peek() == '\n' || in.Peek() == EOF) {
			explicit_bzero(password.data(), password.size());
			password.clear();
			in.Take();
		} else if (!password.empty())
			password.erase(0, 1);
		else
			in.Take();
		if (password.empty() && in.Peek() == EOF)
			return std::nullopt;
	} else if (in.Peek() == EOF)
		return std::nullopt;
	ReadLinePrefix(in, password, room);
	if (!password.empty() && password.back() == '\r' && in.Peek() == '\n')
		password.pop_back();
	in.Take();
	return password;
}

bool HoldsNul(const std::string& answer)
{
	return answer.find('\0') != std::string::npos;
}

} // namespace

// Overwrites a copy of the password before its memory is let go.
void Wipe(std::string& secret)
{
	explicit_bzero(secret.data(), secret.size());
	secret.clear();
}

Answers::~Answers()
{
	Wipe(password);
}

namespace {

bool CouldNotRead(const char* what, const std::string& why)
{
	std::cout << "Could not read the " << what << ": " << why << '\n';
	return false;
}

// The answer given, or else one word read after its prompt.
bool Answer(ConsoleInput& in, const char* given, const char* prompt, const char* what,
	std::string& answer, bool& wordRead)
{
	if (given != nullptr) {
		answer = given;
		return true;
	}
	std::cout << prompt << std::flush;
	std::string failure;
	std::optional<std::string> word = ReadWord(in, what, failure);
	if (!word.has_value())
		return CouldNotRead(what, failure);
	answer = std::move(*word);
	wordRead = true;
	return true;
}

} // namespace

bool AskForAnswers(const GivenAnswers& given, Answers& answers)
{
	ConsoleInput in;
	std::cout << "Ostrel version " << kOstrelVersion << '\n';
	bool wordRead = false;
	if (!Answer(in, given.server, "Server: ", "server name", answers.server, wordRead)
		|| !Answer(in, given.user, "User: ", "user name", answers.user, wordRead))
		return false;
	if (given.passwordGiven)
		return true;
	std::cout << "Password: " << std::flush;
	std::optional<std::string> password = ReadPassword(in, wordRead, given.passwordRoom);
	std::cout << '\n' << std::flush;
	if (!password.has_value())
		return CouldNotRead("password", "end of input");
	// Moved, not copied: the buffer goes with it.
	answers.password = std::move(*password);
	return true;
}

// IMAP cannot carry a NUL byte at all: such an answer would be cut short
// without a word. Refused before anything is sent; the exit status, or
// kExitComplete when the answers can go out.
int RefuseUncarriableAnswers(const Answers& answers)
{
	if (HoldsNul(answers.server)) {
		std::cout << "Connect error: the server name holds a NUL byte\n"
					 "Unable to connect to imap server\n";
		return kExitNoConnection;
	}
	for (const auto& [answer, what] :
		{std::pair{&answers.user, "user name"}, std::pair{&answers.password, "password"}}) {
		if (HoldsNul(*answer)) {
			std::cout << "Could not login: the " << what
					  << " holds a NUL byte, which IMAP cannot carry\n";
			return kExitLoginRefused;
		}
	}
	return kExitComplete;
}
