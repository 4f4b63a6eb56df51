#include "Console.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>
#include <utility>

#include "ExitStatus.h"
#include "OstrelVersion.h"

namespace {

// Each answer has room for 255 characters and its terminating zero.
constexpr size_t kAnswerRoom = 255;

std::streambuf& Input()
{
	return *std::cin.rdbuf();
}

// One word: white space before it is skipped, the white space after it stays
// unread. Characters past the room are read and dropped.
std::string ReadWord()
{
	std::streambuf& in = Input();
	while (in.sgetc() != EOF && std::isspace(in.sgetc()))
		in.sbumpc();
	std::string word;
	word.reserve(kAnswerRoom + 1);
	while (in.sgetc() != EOF && !std::isspace(in.sgetc())) {
		const int c = in.sbumpc();
		if (word.size() < kAnswerRoom)
			word += static_cast<char>(c);
	}
	return word;
}

bool IsBlank(int c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

// Appends up to the room's worth of characters before the next line feed,
// which stays unread.
void ReadLinePrefix(std::string& line)
{
	std::streambuf& in = Input();
	while (line.size() < kAnswerRoom && in.sgetc() != EOF && in.sgetc() != '\n')
		line += static_cast<char>(in.sbumpc());
}

void DiscardOneCharacter()
{
	Input().sbumpc();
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
			struct sigaction action{};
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
	struct sigaction fPrevious[kSignalCount]{};
};

// The password is the rest of the user's line after one blank when
// something other than blanks stands there, else the whole next line. A CR
// before its line feed is the line end's, not the password's.
std::string ReadPassword()
{
	EchoOff echoOff;
	std::streambuf& in = Input();
	std::string password;
	password.reserve(kAnswerRoom + 1);
	while (password.size() < kAnswerRoom && IsBlank(in.sgetc()))
		password += static_cast<char>(in.sbumpc());
	if (in.sgetc() == '\n' || in.sgetc() == EOF) {
		Wipe(password);
		DiscardOneCharacter();
	} else if (!password.empty())
		password.erase(0, 1);
	else
		DiscardOneCharacter();
	ReadLinePrefix(password);
	if (!password.empty() && password.back() == '\r' && in.sgetc() == '\n')
		password.pop_back();
	DiscardOneCharacter();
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

Answers AskForAnswers()
{
	Answers answers;
	std::cout << "Ostrel version " << kOstrelVersion << '\n';
	std::cout << "Server: " << std::flush;
	answers.server = ReadWord();
	std::cout << "User: " << std::flush;
	answers.user = ReadWord();
	std::cout << "Password: " << std::flush;
	answers.password = ReadPassword();
	std::cout << '\n' << std::flush;
	return answers;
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
	for (const auto& [answer, what] : {std::pair{&answers.user, "user name"},
			std::pair{&answers.password, "password"}}) {
		if (HoldsNul(*answer)) {
			std::cout << "Could not login: the " << what << " holds a NUL byte, which IMAP cannot carry\n";
			return kExitLoginRefused;
		}
	}
	return kExitComplete;
}
