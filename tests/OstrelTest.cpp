#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BothWays.h"
#include "MessageStore.h"
#include "OstrelProcess.h"
#include "ScriptedServer.h"
#include "TestNamespace.h"
#include "TestText.h"

namespace {

using Lines = std::vector<std::string>;

// The answers come through a pipe or file here and are not echoed, so the prompts follow one
// another on one line. The line feed at the end belongs to the password prompt.
const std::string kPrompts = "Ostrel version 0.1\nServer: User: Password: \n";

// Tests that loop over cases mount again themselves, because this runs once per test and files of
// one case would otherwise reach the next.
class OstrelTest : public testing::Test {
protected:
	void SetUp() override { MountFreshBoot(); }
};

void MakeStore()
{
	// A fresh boot volume has no store directory, and the tool makes it when needed. This is for
	// tests that must put files there before the run. A failed assertion leaves only this helper,
	// not the test that called it.
	ASSERT_EQ(system("mkdir -p /boot/home/mail/imap"), 0);
}

std::string MessageText(uint32_t uid, size_t size = 0)
{
	// The text depends on uid and size alone, so a test can work out what a file should hold
	// without keeping the message. Padding goes in by whole lines: the result reaches size and may
	// exceed it by less than one line, and size 0 adds nothing.
	std::string text = "From: sender@example.org\r\nSubject: message " + std::to_string(uid)
		+ "\r\n\r\nBody of " + std::to_string(uid) + ".\r\n";
	while (text.size() < size)
		text += "The quick brown fox jumps over the lazy dog, line after line.\r\n";
	return text;
}

std::vector<ScriptedMessage> Messages(std::initializer_list<uint32_t> uids)
{
	std::vector<ScriptedMessage> messages;
	for (uint32_t uid : uids)
		messages.push_back({uid, MessageText(uid)});
	return messages;
}

// The run ended with status, wrote out and nothing to standard error.
void ExpectRun(const OstrelRun& run, const std::string& out, int status = 0)
{
	EXPECT_EQ(run.out, out);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, status);
}

// An INBOX whose server sends half of uid's answer, then nothing more (then
// tells whether it reads on).
Script HoldingHalfway(
	const std::vector<ScriptedMessage>& inbox, uint32_t uid, Reply::Then then = Reply::Then::Hold)
{
	const std::string fetch = "UID FETCH " + std::to_string(uid) + " BODY.PEEK[]";
	const std::string whole = MailboxReply(inbox, {1, "$T", fetch})->bytes;
	return Answering({{fetch, {whole.substr(0, whole.size() / 2), then}}}, Inbox(inbox));
}

// Waits up to 20 seconds for the store to hold names.
void WaitForListing(const Lines& names)
{
	// Running out of time is not reported here, so callers check the listing themselves
	// afterwards.
	for (int i = 0; i < 2000 && Listing() != names; i++)
		usleep(10000);
}

// A mailbox connection opened during the login, if any, was closed without
// a login: at most its CAPABILITY, sent ahead, went out on it.
void ExpectNoLoginBeyondTheMainConnection(ScriptedServer& server)
{
	server.WaitUntilAllClosed();
	const std::vector<std::vector<std::string>> transcript = server.Transcript();
	EXPECT_LE(transcript.size(), 2u);
	for (size_t connection = 1; connection < transcript.size(); connection++) {
		Lines sent = transcript[connection];
		std::erase_if(sent, [](const std::string& line) { return line.ends_with(" CAPABILITY"); });
		EXPECT_EQ(sent, Lines{}) << "nothing but CAPABILITY on the mailbox connection";
	}
}

// Waits until the tool has turned the terminal's echo off for the password.
bool WaitForEchoOff(int terminal)
{
	// The terminal side is polled each millisecond for up to about five seconds. Both sides of a
	// pty share one set of modes, so the change made by the tool's process can be seen from here.
	termios state{};
	for (int i = 0; i < 5000; i++) {
		tcgetattr(terminal, &state);
		if (!(state.c_lflag & ECHO))
			return true;
		usleep(1000);
	}
	return false;
}

void Type(int master, const std::string& text)
{
	ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The tool with a pty's other side as its standard input.
class OstrelTerminalTest : public OstrelTest {
protected:
	void SetUp() override
	{
		// The boot volume is mounted by the base class first; overriding SetUp would otherwise
		// leave the tool with no fresh store.
		OstrelTest::SetUp();
		ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
	}

	void TearDown() override
	{
		// The process goes before the descriptors, while the pty that serves as its input is still
		// open.
		process.reset();
		close(master);
		close(terminal);
	}

	// Starts the tool and answers up to its password prompt.
	void StartAtThePassword()
	{
		process = std::make_unique<OstrelProcess>(terminal);
		Type(master, "127.0.0.1\nalice\n");
		// Text typed while echo is still on would be echoed by the terminal itself, whatever the
		// tool does later. Waiting for echo to go off makes the next typed line a fair test of the
		// password prompt.
		ASSERT_TRUE(WaitForEchoOff(terminal));
	}

	int master = -1;
	int terminal = -1;
	std::unique_ptr<OstrelProcess> process;
};

} // namespace

// The console dialogue and the login.

TEST_F(OstrelTest, LogsInAndFetchesAnEmptyInbox)
{
	// The selection ends without CLOSE, which would expunge what another
	// client flagged \Deleted: with UNSELECT where it is offered, else with
	// LOGOUT alone.
	const Script offeringUnselect = Answering(
		{{"CAPABILITY", "* CAPABILITY IMAP4rev1 UNSELECT\r\n$T OK CAPABILITY completed\r\n"}});
	struct Case {
		const char* why;
		Script script;
		Lines end;
	} cases[] = {
		{"no UNSELECT offered", StandardReply, {"QXT7 LOGOUT"}},
		{"UNSELECT offered", offeringUnselect, {"QXT7 UNSELECT", "QXT8 LOGOUT"}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		ScriptedServer server(c.script);
		const OstrelRun run = RunOstrel(kAnswers);
		ExpectRun(run,
			kPrompts
				+ "Connected\nLogged in\nConnected\nExists: 0\nRecent: 0\n"
				  "Fetching messages: \nServer Disconnected: Logging out\nServer Disconnected: "
				  "Logging out\n");
		const std::string mainLogout = "QXT" + std::to_string(7 + c.end.size()) + " LOGOUT";
		EXPECT_EQ(
			server.Lines(0), (Lines{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret", mainLogout}));
		Lines mailbox = {"QXT2 CAPABILITY", "QXT3 LOGIN alice secret", "QXT4 SELECT \"INBOX\"",
			"QXT5 UID SEARCH ALL", "QXT6 UID SEARCH ALL"};
		mailbox.insert(mailbox.end(), c.end.begin(), c.end.end());
		EXPECT_EQ(server.Lines(1), mailbox);
		EXPECT_EQ(Listing(), Lines{});
		EXPECT_EQ(Mode(kStore), 0700u);
	}
}

TEST_F(OstrelTest, ReportsARefusedLoginAndLogsOutOnce)
{
	// The server's words on a line of their own; status 1 where a later run
	// may work as it is, 3 where the credentials were refused.
	struct Case {
		const char* why;
		std::string reply;
		std::string output;
		int status;
		int logouts;
	} cases[] = {
		{"NO", "$T NO [AUTHENTICATIONFAILED] wrong\r\n",
			"Could not login\nThe server said: "
			"[AUTHENTICATIONFAILED] wrong\nServer Disconnected: Logging out\n",
			3, 1},
		{"BAD", "$T BAD what\r\n",
			"Could not login\nThe server said: what\n"
			"Server Disconnected: Logging out\n",
			3, 1},
		{"not now", "$T NO [UNAVAILABLE] Temporary authentication failure\r\n",
			"Could not login\n"
			"The server said: [UNAVAILABLE] Temporary authentication failure\n"
			"Server Disconnected: Logging out\n",
			1, 1},
		{"in use", "$T NO [INUSE] Mailbox in use\r\n",
			"Could not login\nThe server said: "
			"[INUSE] Mailbox in use\nServer Disconnected: Logging out\n",
			1, 1},
		{"an alert",
			"* OK [ALERT] Application-specific password required\r\n$T NO [AUTHENTICATIONFAILED] "
			"Invalid credentials\r\n",
			"Alert from the server: Application-specific password required\n"
			"Could not login\nThe server said: [AUTHENTICATIONFAILED] Invalid credentials\n"
			"Server Disconnected: Logging out\n",
			3, 1},
		// A completion of no command sent ends the connection.
		{"another tag", "QXT77 OK\r\n",
			"Could not login: the server completed QXT77, which no "
			"command in flight carries\n",
			1, 0},
		{"BYE first", "* BYE go away\r\n$T NO wrong\r\n",
			"Server Disconnected: go away\n"
			"Could not login\nThe server said: wrong\n",
			1, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		ScriptedServer server(Answering({{"LOGIN alice secret", c.reply}}));
		const OstrelRun run = RunOstrel(kAnswers);
		ExpectRun(run, kPrompts + "Connected\n" + c.output, c.status);
		ExpectNoLoginBeyondTheMainConnection(server);
		EXPECT_EQ(server.Count("LOGOUT"), c.logouts);
	}

	// An alert in the greeting is shown too.
	ScriptedServer server(StandardReply, "* OK [ALERT] Maintenance at noon\r\n");
	EXPECT_TRUE(Contains(RunOstrel(kAnswers).out,
		kPrompts
			+ "Alert from the server: Maintenance at noon\n"
			  "Connected\n"));
}

TEST_F(OstrelTest, ReportsAServerThatCannotBeReached)
{
	const OstrelRun run = RunOstrel(kAnswers);
	ExpectRun(
		run, kPrompts + "Connect error: Connection Failed.\nUnable to connect to imap server\n", 1);
}

TEST_F(OstrelTest, RefusesInputThatCannotMakeALogin)
{
	const std::string longWord(256, 'w');
	const std::string greeting = "Ostrel version 0.1\nServer: ";
	struct Case {
		const char* why;
		std::string input;
		std::string output;
	} cases[] = {
		{"no input at all", "", greeting + "Could not read the server name: end of input\n"},
		{"only white space", " \n\t\n",
			greeting + "Could not read the server name: end of input\n"},
		{"the end of input before the user", "127.0.0.1\n",
			greeting + "User: Could not read the user name: end of input\n"},
		{"the end of input before the password", "127.0.0.1\nalice",
			kPrompts + "Could not read the password: end of input\n"},
		{"the end of input after the user's line", "127.0.0.1\nalice\n",
			kPrompts + "Could not read the password: end of input\n"},
		{"a server name of 256 characters", longWord + "\nalice\nsecret\n",
			greeting
				+ "Could not read the server name: the server name is longer than 255 "
				  "characters\n"},
		{"a user name of 256 characters", "127.0.0.1\n" + longWord + "\nsecret\n",
			greeting
				+ "User: Could not read the user name: the user name is longer than 255 "
				  "characters\n"},
	};
	ScriptedServer server(StandardReply);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		ExpectRun(RunOstrel(c.input), c.output, 2);
	}
	EXPECT_EQ(server.Connections(), 0) << "no connection is made";
}

TEST_F(OstrelTest, RefusesAServerWithoutIMAP4rev1)
{
	ScriptedServer server(
		Answering({{"CAPABILITY", "* CAPABILITY IMAP4 AUTH=PLAIN\r\n$T OK done\r\n"}}),
		"* OK [CAPABILITY IMAP4rev1] ready\r\n");
	const OstrelRun run = RunOstrel(kAnswers);
	ExpectRun(run,
		kPrompts
			+ "Connect error: Server Not IMAP4rev1 Capable\nUnable to connect to imap server\n",
		1);
	EXPECT_EQ(server.Lines(0), Lines{"QXT0 CAPABILITY"}) << "nothing further is sent";
}

TEST_F(OstrelTest, ReadsTheAnswersAsWordsAndThePasswordAsALine)
{
	const std::string longPassword(300, 'p');
	const std::string longUser(255, 'u');
	struct Case {
		const char* why;
		std::string input;
		std::string login;
	} cases[] = {
		{"one answer per line", "127.0.0.1\nalice\nsecret\n", "LOGIN alice secret"},
		{"server and user on one line", "127.0.0.1 alice\nsecret\n", "LOGIN alice secret"},
		{"white space before the words", "  \t127.0.0.1\n\n  alice\nsecret\n",
			"LOGIN alice secret"},
		{"blanks kept in the password", "127.0.0.1\nalice\n  two  words\n",
			"LOGIN alice \"  two  words\""},
		{"an empty password line", "127.0.0.1\nalice\n\n", "LOGIN alice \"\""},
		{"a password of 300 characters", "127.0.0.1\nalice\n" + longPassword + "\n",
			"LOGIN alice " + longPassword.substr(0, 255)},
		{"a user of 255 characters", "127.0.0.1\n" + longUser + "\nsecret\n",
			"LOGIN " + longUser + " secret"},
		{"a password without a final line feed", "127.0.0.1\nalice\nsecret", "LOGIN alice secret"},
		{"CR LF line ends", "127.0.0.1\r\nalice\r\nsecret\r\n", "LOGIN alice secret"},
		{"a blank after the user name", "127.0.0.1\nalice \nsecret\n", "LOGIN alice secret"},
		{"blanks, a tab and CR after the user name", "127.0.0.1\nalice \t \r\nsecret\n",
			"LOGIN alice secret"},
		{"the password after the user, one blank between", "127.0.0.1\nalice secret\n",
			"LOGIN alice secret"},
		{"the password after the user, two blanks between", "127.0.0.1\nalice  secret\n",
			"LOGIN alice \" secret\""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		ScriptedServer server(Answering({{"SELECT \"INBOX\"", "$T NO not today\r\n"}}));
		const OstrelRun run = RunOstrel(c.input);
		EXPECT_EQ(run.status, 4) << "INBOX could not be selected";
		EXPECT_EQ(run.out.substr(0, kPrompts.size()), kPrompts);
		EXPECT_EQ(server.Lines(0).at(1), "QXT1 " + c.login);
	}
}

TEST_F(OstrelTerminalTest, TurnsEchoOffOnlyForThePassword)
{
	ScriptedServer server(StandardReply);
	ASSERT_NO_FATAL_FAILURE(StartAtThePassword());
	Type(master, "hidden-word\n");
	const OstrelRun run = process->Finish();
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(server.Lines(0).at(1), "QXT1 LOGIN alice hidden-word");

	termios after{};
	tcgetattr(terminal, &after);
	EXPECT_TRUE(after.c_lflag & ECHO) << "echo is back on";
	std::string echoed;
	// The test still holds the terminal side open, so a blocking read would wait forever once the
	// echoed text is used up. Without blocking, the read fails when nothing is left and the loop
	// ends.
	fcntl(master, F_SETFL, O_NONBLOCK);
	char buffer[1024];
	for (ssize_t count; (count = read(master, buffer, sizeof(buffer))) > 0;)
		echoed.append(buffer, static_cast<size_t>(count));
	// Finding the user name proves that echoed text was collected at all; only then does the
	// absence of the password mean something.
	EXPECT_NE(echoed.find("alice"), std::string::npos) << Visible(echoed);
	EXPECT_EQ(echoed.find("hidden-word"), std::string::npos) << Visible(echoed);
}

TEST_F(OstrelTerminalTest, ReadsAPasswordTypedAheadOfItsPrompt)
{
	ScriptedServer server(StandardReply);
	// All three answers are queued in the terminal before the tool exists. Turning echo off must
	// keep input that has already arrived; a mode change that flushes the queue would lose the
	// password line and leave the tool waiting.
	Type(master, "127.0.0.1\nalice\nearly-bird\n");
	process = std::make_unique<OstrelProcess>(terminal);
	const OstrelRun run = process->Finish();
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(server.Lines(0).at(1), "QXT1 LOGIN alice early-bird");
}

TEST_F(OstrelTerminalTest, LeavesAnIgnoredInterruptIgnored)
{
	ScriptedServer server(StandardReply);
	// As after "trap '' INT" in a calling script; the tool inherits it.
	struct sigaction ignore {
	}, previous{};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGINT, &ignore, &previous);
	ASSERT_NO_FATAL_FAILURE(StartAtThePassword());
	sigaction(SIGINT, &previous, nullptr);
	kill(process->Pid(), SIGINT);
	Type(master, "secret\n");
	const OstrelRun run = process->Finish();
	EXPECT_EQ(run.signal, 0);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(server.Lines(0).at(1), "QXT1 LOGIN alice secret");
}

TEST_F(OstrelTerminalTest, PutsEchoBackWhenInterruptedAtThePassword)
{
	ASSERT_NO_FATAL_FAILURE(StartAtThePassword());
	// No server is needed, as the interrupt comes before any connection is tried. The run must end
	// by the signal itself, not by an ordinary exit, so that a calling shell can tell it was
	// interrupted, and the terminal has to be restored before that.
	kill(process->Pid(), SIGINT);
	const OstrelRun run = process->Finish();
	EXPECT_EQ(run.signal, SIGINT);
	termios state{};
	tcgetattr(terminal, &state);
	EXPECT_TRUE(state.c_lflag & ECHO);
}

// The inbox download.

TEST_F(OstrelTest, StoresEveryMessageOnceTypedAndPrivate)
{
	std::vector<ScriptedMessage> inbox = Messages({4, 7, 9});
	{
		ScriptedServer server(Inbox(inbox));
		const OstrelRun run = RunOstrel(kAnswers);
		ExpectRun(run,
			kPrompts
				+ "Connected\nLogged in\nConnected\nExists: 3\nRecent: 0\n"
				  "Fetching messages:  4 7 9\n"
				  "Server Disconnected: Logging out\nServer Disconnected: Logging out\n");
		EXPECT_EQ(server.Lines(1),
			(Lines{"QXT2 CAPABILITY", "QXT3 LOGIN alice secret", "QXT4 SELECT \"INBOX\"",
				"QXT5 UID SEARCH ALL", "QXT6 UID SEARCH ALL", "QXT7 UID FETCH 4 BODY.PEEK[]",
				"QXT8 UID FETCH 7 BODY.PEEK[]", "QXT9 UID FETCH 9 BODY.PEEK[]", "QXT10 LOGOUT"}));
		EXPECT_EQ(server.Lines(0).back(), "QXT11 LOGOUT");
	}
	EXPECT_EQ(Listing(), (Lines{"message4", "message7", "message9"}));
	for (const ScriptedMessage& message : inbox) {
		const std::string path = std::string(kStore) + "/message" + std::to_string(message.uid);
		EXPECT_EQ(ReadFile(path), message.bytes);
		EXPECT_EQ(MimeType(path), "message/rfc822");
		EXPECT_EQ(Mode(path), 0600u);
	}
	for (const char* made : {"/boot/home", "/boot/home/mail", kStore})
		EXPECT_EQ(Mode(made), 0700u) << made;

	{
		SCOPED_TRACE("a second run with nothing new");
		ScriptedServer server(Inbox(inbox));
		const OstrelRun run = RunOstrel(kAnswers);
		EXPECT_NE(run.out.find("Fetching messages: \n"), std::string::npos) << run.out;
		EXPECT_EQ(
			server.Count("UID FETCH 4 BODY.PEEK[]") + server.Count("UID FETCH 7 BODY.PEEK[]"), 0);
	}
	inbox.push_back({12, MessageText(12)});
	{
		SCOPED_TRACE("one new message");
		ScriptedServer server(Inbox(inbox));
		const OstrelRun run = RunOstrel(kAnswers);
		EXPECT_NE(run.out.find("Fetching messages:  12\n"), std::string::npos) << run.out;
		EXPECT_EQ(server.Lines(1).at(5), "QXT7 UID FETCH 12 BODY.PEEK[]");
		EXPECT_EQ(server.Lines(1).at(6), "QXT8 LOGOUT");
	}
	EXPECT_EQ(Stored(12), inbox.back().bytes);
	EXPECT_EQ(Listing().size(), 4u);
}

TEST_F(OstrelTest, LeavesFilesThatExistAlone)
{
	MakeStore();
	WriteFile(std::string(kStore) + "/message7", "");
	WriteFile(std::string(kStore) + "/notes.txt", "mine");
	ScriptedServer server(Inbox(Messages({4, 7, 9})));
	const OstrelRun run = RunOstrel(kAnswers);
	EXPECT_NE(run.out.find("Fetching messages:  4 9\n"), std::string::npos) << run.out;
	EXPECT_EQ(server.Count("UID FETCH 7 BODY.PEEK[]"), 0);
	EXPECT_EQ(server.Lines(1).at(5), "QXT7 UID FETCH 4 BODY.PEEK[]");
	EXPECT_EQ(server.Lines(1).at(6), "QXT8 UID FETCH 9 BODY.PEEK[]");
	EXPECT_EQ(Stored(7), "") << "an existing empty file is kept as it is";
	EXPECT_EQ(ReadFile(std::string(kStore) + "/notes.txt"), "mine");
	EXPECT_EQ(Listing(), (Lines{"message4", "message7", "message9", "notes.txt"}));
}

TEST_F(OstrelTest, StoresMessagesByteForByte)
{
	// The explicit length of 30 keeps the NUL and what follows it. The text also holds a line like
	// a completion, one like an untagged response and a closing parenthesis, so it survives only
	// if the literal is read by its count and not searched for line ends.
	const std::string binary = std::string("Subject: bytes\r\n\r\nnul \0 here\r\n", 30)
		+ "eight-bit \xe9\xff\x80\r\nbare\nlf and a line QXT1 OK\r\n* 3 EXISTS\r\n)";
	ScriptedServer server(Inbox({{5, binary}, {6, ""}}));
	const OstrelRun run = RunOstrel(kAnswers);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(Visible(Stored(5)), Visible(binary));
	EXPECT_EQ(Stored(6), "") << "a literal of no bytes is an empty message";
	EXPECT_EQ(Listing(), (Lines{"message5", "message6"}));
}

TEST_F(OstrelTest, ReportsASelectionThatFails)
{
	ScriptedServer server(Answering({{"SELECT \"INBOX\"", "$T NO no such mailbox\r\n"}}));
	const OstrelRun run = RunOstrel(kAnswers);
	EXPECT_EQ(run.out,
		kPrompts
			+ "Connected\nLogged in\nConnected\n"
			  "Server Disconnected: Logging out\nCould not select INBOX\nServer Disconnected: "
			  "Logging out\n");
	EXPECT_EQ(run.status, 4);
	EXPECT_EQ(server.Lines(1),
		(Lines{
			"QXT2 CAPABILITY", "QXT3 LOGIN alice secret", "QXT4 SELECT \"INBOX\"", "QXT5 LOGOUT"}));
	EXPECT_EQ(server.Lines(0).back(), "QXT6 LOGOUT");
}

TEST_F(OstrelTest, ReportsAStoreThatCannotBeOpened)
{
	struct Case {
		const char* why;
		void (*prepare)();
	} cases[] = {
		{"a store that cannot be made", [] { MountFreshBoot(true); }},
		{"a store that cannot be written",
			[] {
				MakeStore();
				ASSERT_TRUE(MakeBootReadOnly());
			}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		ASSERT_NO_FATAL_FAILURE(c.prepare());
		ScriptedServer server(Inbox(Messages({1})));
		const OstrelRun run = RunOstrel(kAnswers);
		ExpectRun(run,
			kPrompts
				+ "Connected\nLogged in\n"
				  "Could not open message store /boot/home/mail/imap: Read-only file system\n"
				  "Server Disconnected: Logging out\n",
			4);
		ExpectNoLoginBeyondTheMainConnection(server);
		EXPECT_TRUE(server.Lines(0).back().ends_with(" LOGOUT"));
	}
}

TEST_F(OstrelTest, StoresNothingForAFetchThatDeliversNoMessage)
{
	// UID 9 answers OK without data, UID 10 with NO, UID 11 with flags only.
	const std::vector<ScriptedMessage> inbox = Messages({4, 9, 10, 11});
	ScriptedServer server(Answering(
		{
			{"UID FETCH 9 BODY.PEEK[]", "$T OK FETCH completed\r\n"},
			{"UID FETCH 10 BODY.PEEK[]", "* 3 FETCH (BODY[] {5}\r\nhello)\r\n$T NO failed\r\n"},
			{"UID FETCH 11 BODY.PEEK[]", "* 4 FETCH (FLAGS (\\Seen))\r\n$T OK FETCH completed\r\n"},
		},
		Inbox(inbox)));
	const OstrelRun run = RunOstrel(kAnswers);
	EXPECT_NE(run.out.find("Fetching messages:  4 9 10 11\n"), std::string::npos) << run.out;
	EXPECT_EQ(Listing(), Lines{"message4"}) << "no file holds another message's text";
	EXPECT_EQ(Stored(4), MessageText(4));
}

TEST_F(OstrelTest, ADroppedConnectionLeavesNoFileAndTheNextRunCompletes)
{
	const std::vector<ScriptedMessage> inbox = Messages({4, 9});
	{
		ScriptedServer server(
			Answering({{"UID FETCH 9 BODY.PEEK[]",
						  {"* 2 FETCH (UID 9 BODY[] {400}\r\nFrom: cut off", Reply::Then::Close}}},
				Inbox(inbox)));
		const OstrelRun run = RunOstrel(kAnswers);
		EXPECT_EQ(run.status, 4);
		EXPECT_EQ(run.err, "");
		EXPECT_TRUE(Contains(run.out,
			"Fetching messages:  4 9\n"
			"Could not fetch 1 of 2 new messages: the server closed the connection\n"))
			<< run.out;
	}
	EXPECT_EQ(Listing(), Lines{"message4"});
	ScriptedServer server(Inbox(inbox));
	RunOstrel(kAnswers);
	EXPECT_EQ(server.Count("UID FETCH 4 BODY.PEEK[]"), 0);
	EXPECT_EQ(server.Count("UID FETCH 9 BODY.PEEK[]"), 1);
	EXPECT_EQ(Stored(9), inbox[1].bytes);
}

TEST_F(OstrelTest, AKillInsideALargeLiteralLeavesNoPartialFile)
{
	// At 24 MiB, the half that arrives is about 12 MiB, far more than would wait in buffers, so
	// the tool is in the middle of writing the file when it is killed. SIGKILL lets it clean up
	// nothing: an empty listing apart from message4 means that the unfinished file had no name.
	const std::vector<ScriptedMessage> inbox = {{4, MessageText(4)}, {9, MessageText(9, 24 << 20)}};
	{
		ScriptedServer server(HoldingHalfway(inbox, 9));
		OstrelProcess process(kAnswers);
		ASSERT_TRUE(server.WaitUntilHolding());
		// message4 is named once message9 begins to stream in.
		WaitForListing(Lines{"message4"});
		process.Kill();
		EXPECT_EQ(process.Finish().signal, SIGKILL);
	}
	EXPECT_EQ(Listing(), Lines{"message4"}) << "no debris either";
	ScriptedServer server(Inbox(inbox));
	const OstrelRun run = RunOstrel(kAnswers);
	EXPECT_NE(run.out.find("Fetching messages:  9\n"), std::string::npos) << run.out;
	EXPECT_EQ(Stored(9), inbox[1].bytes);
	EXPECT_EQ(Listing(), (Lines{"message4", "message9"}));
}

// Reliability: servers that stop, stores that lack features, other clients.

TEST_F(OstrelTest, GivesUpOnASilentServerAfterAMinute)
{
	ScriptedServer server(Answering({{"CAPABILITY", {"", Reply::Then::Stall}}}));
	const OstrelRun run = RunOstrel(kAnswers);
	ExpectRun(run,
		kPrompts
			+ "Connect error: Server Not IMAP4rev1 Capable\nUnable to connect to imap server\n",
		1);
	EXPECT_EQ(server.Lines(0), Lines{"QXT0 CAPABILITY"});
}

// The fallback store, as on file systems without unnamed files: a name of
// its own for each file in the making, never a message's name before the
// message is whole; a starting run removes only what dead runs left.
TEST_F(OstrelTest, KeepsTheFilesInTheMakingOfALiveRun)
{
	// Large enough that message4 is named before message9 streams in.
	const std::vector<ScriptedMessage> inbox = {{4, MessageText(4)}, {9, MessageText(9, 5 << 20)}};
	const std::string whole = MailboxReply(inbox, {1, "$T", "UID FETCH 9 BODY.PEEK[]"})->bytes;
	// The second run finds nothing to fetch; it only starts.
	const Script script = [&](const Command& command) {
		if (command.connection >= 2 && command.text == "UID SEARCH ALL")
			return Reply{Tagged(command, "OK SEARCH completed")};
		if (command.text == "UID FETCH 9 BODY.PEEK[]")
			return Reply{whole.substr(0, whole.size() / 2), Reply::Then::Hold};
		return Inbox(inbox)(command);
	};
	MakeStore();
	const pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	waitpid(gone, nullptr, 0);
	const std::string stale = ".ostrel-partial-" + std::to_string(gone) + "-1";
	for (const std::string& name :
		{std::string(".partial-notes"), stale, std::string(".ostrel-partial-notes")})
		WriteFile(std::string(kStore) + "/" + name, "kept?");

	const Environment noUnnamedFiles = WithStoreFaults({kNoUnnamedFiles});
	{
		ScriptedServer server(script);
		OstrelProcess first(kAnswers, noUnnamedFiles);
		ASSERT_TRUE(server.WaitUntilHolding());
		// message4 is named once message9 begins to stream in.
		for (int i = 0; i < 1000 && Listing().back() != "message4"; i++)
			usleep(10000);
		// The record took a name of the run's too, so message9's number is
		// not known ahead.
		const std::string ofTheRun = ".ostrel-partial-" + std::to_string(first.Pid()) + "-";
		const Lines listing = Listing();
		const auto found = std::find_if(listing.begin(), listing.end(),
			[&](const std::string& name) { return name.rfind(ofTheRun, 0) == 0; });
		ASSERT_NE(found, listing.end()) << "message9 in the making";
		const std::string inTheMaking = *found;
		EXPECT_EQ(
			Listing(), (Lines{inTheMaking, ".ostrel-partial-notes", ".partial-notes", "message4"}))
			<< "message9 is not named before it is whole";
		const OstrelRun second = RunOstrel(kAnswers, noUnnamedFiles);
		EXPECT_EQ(second.status, 0);
		EXPECT_EQ(
			Listing(), (Lines{inTheMaking, ".ostrel-partial-notes", ".partial-notes", "message4"}))
			<< "the live run's file survives another run's start";
		first.Kill();
		first.Finish();
	}
	ScriptedServer again(Inbox(inbox));
	const OstrelRun last = RunOstrel(kAnswers, noUnnamedFiles);
	EXPECT_NE(last.out.find("Fetching messages:  9\n"), std::string::npos) << last.out;
	EXPECT_EQ(
		Listing(), (Lines{".ostrel-partial-notes", ".partial-notes", "message4", "message9"}));
	EXPECT_EQ(Stored(9), inbox[1].bytes);
}

TEST_F(OstrelTest, StoresWhereTheFileSystemLacksFeatures)
{
	struct Case {
		const char* why;
		Environment environment;
		std::string typeLine;
		std::string type;
	} cases[] = {
		{"no unnamed files", WithStoreFaults({kNoUnnamedFiles}), "", "message/rfc822"},
		{"no hard links either", WithStoreFaults({kNoUnnamedFiles, kNoHardLinks}), "",
			"message/rfc822"},
		{"no extended attributes", WithStoreFaults({kNoAttributes}),
			"Could not set the type of stored messages in /boot/home/mail/imap: "
			"Operation not supported\n",
			"(none)"},
	};
	const std::vector<ScriptedMessage> inbox = Messages({4, 7, 9});
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		MakeStore();
		WriteFile(std::string(kStore) + "/message7", "mine");
		ScriptedServer server(Inbox(inbox));
		const OstrelRun run = RunOstrel(kAnswers, c.environment);
		ExpectRun(run,
			kPrompts
				+ "Connected\nLogged in\nConnected\nExists: 3\nRecent: 0\n"
				  "Fetching messages:  4 9\n"
				+ c.typeLine
				+ "Server Disconnected: Logging out\nServer Disconnected: Logging out\n");
		EXPECT_EQ(Listing(), (Lines{"message4", "message7", "message9"}));
		EXPECT_EQ(Stored(4), inbox[0].bytes);
		EXPECT_EQ(Stored(7), "mine");
		EXPECT_EQ(Stored(9), inbox[2].bytes);
		EXPECT_EQ(MimeType(std::string(kStore) + "/message9"), c.type);
	}
}

TEST_F(OstrelTest, ReportsAFullFileSystem)
{
	MountSmallBoot(256 << 10);
	const std::vector<ScriptedMessage> inbox = {{4, MessageText(4)}, {9, MessageText(9, 1 << 20)}};
	ScriptedServer server(Inbox(inbox));
	const OstrelRun run = RunOstrel(kAnswers);
	EXPECT_NE(run.out.find(
				  "Fetching messages:  4 9\nCould not store message9: No space left on device\n"),
		std::string::npos)
		<< run.out;
	EXPECT_EQ(run.status, 4);
	EXPECT_EQ(Listing(), Lines{"message4"});
	EXPECT_EQ(Stored(4), inbox[0].bytes);
}

namespace {

// A mailbox of 300 messages from which another client expunges the first
// five once the tool has fetched them: later answers carry the new sequence
// numbers, and the UID item that names the message.
Script ExpungingMidway()
{
	// UIDs are twice the sequence number, 2 to 600, so confusing the two numbers would pick a
	// wrong message. The inbox is shared state because the script changes it while running.
	auto inbox = std::make_shared<std::vector<ScriptedMessage>>();
	for (uint32_t uid = 1; uid <= 300; uid++)
		inbox->push_back({uid * 2, MessageText(uid * 2)});
	auto fetches = std::make_shared<int>(0);
	return [inbox, fetches](const Command& command) {
		if (command.text.rfind("UID FETCH ", 0) != 0)
			return Inbox(*inbox)(command);
		std::string expunges;
		// The first five fetches were for UIDs 2 to 10, now at the head of the inbox, so removing
		// them takes away nothing still wanted. All five lines say 1 because each removal moves
		// the rest down by one. UID 12, until now number 6, is number 1 in the answer that
		// follows.
		if (++*fetches == 6) {
			inbox->erase(inbox->begin(), inbox->begin() + 5);
			for (int i = 0; i < 5; i++)
				expunges += "* 1 EXPUNGE\r\n";
		}
		Reply reply = *MailboxReply(*inbox, command);
		reply.bytes = expunges + reply.bytes;
		return reply;
	};
}

// The selection's search lists 4 and 7; by the tool's own search 9 has come.
Script ArrivingBetweenTheSearches()
{
	const std::vector<ScriptedMessage> inbox = Messages({4, 7, 9});
	auto searches = std::make_shared<int>(0);
	return [inbox, searches](const Command& command) {
		// Only searches advance the counter, since the text is compared first. The first one
		// belongs to the selection and leaves out UID 9; the second falls through to the full
		// inbox.
		if (command.text == "UID SEARCH ALL" && ++*searches == 1)
			return Reply{"* SEARCH 4 7\r\n" + Tagged(command, "OK SEARCH completed")};
		return Inbox(inbox)(command);
	};
}

// The store a run should leave: each message typed, under its UID.
std::map<std::string, std::string> StoreOf(const std::vector<ScriptedMessage>& messages)
{
	// A value is the file's type, a colon and a blank, then its content, as in Outcome's store.
	// Comparing two such maps checks names, types and bytes at once; a file without a type reads
	// "(none): ".
	std::map<std::string, std::string> store;
	for (const ScriptedMessage& message : messages)
		store["message" + std::to_string(message.uid)] = "message/rfc822: " + message.bytes;
	return store;
}

std::vector<ScriptedMessage> OfUIDs(
	const std::vector<ScriptedMessage>& inbox, const std::function<bool(uint32_t)>& wanted)
{
	std::vector<ScriptedMessage> messages;
	for (const ScriptedMessage& message : inbox) {
		if (wanted(message.uid))
			messages.push_back(message);
	}
	return messages;
}

// Every message file holds its own message, typed; those of uids exist.
void ExpectStore(const Outcome& outcome, const std::vector<ScriptedMessage>& inbox,
	const std::vector<uint32_t>& uids)
{
	// Whole maps are compared, so a surplus file fails as surely as an absent one. The expected
	// store is cut from the inbox itself, which ties each name to the bytes of its own UID.
	EXPECT_EQ(outcome.store, StoreOf(OfUIDs(inbox, [&](uint32_t uid) {
		return std::find(uids.begin(), uids.end(), uid) != uids.end();
	})));
}

std::vector<uint32_t> UIDsUpTo(uint32_t last)
{
	std::vector<uint32_t> uids;
	for (uint32_t uid = 1; uid <= last; uid++)
		uids.push_back(uid);
	return uids;
}

} // namespace

TEST_F(OstrelTest, StoresEveryMessageWhileAnotherClientExpunges)
{
	const Outcome outcome = ExpectSameBothWays(ExpungingMidway);
	EXPECT_EQ(outcome.run.status, 0);
	EXPECT_EQ(outcome.store.size(), 300u) << "the five expunged after their fetch included";
	EXPECT_NE(
		outcome.run.out.find("Expunged: 1\nExpunged: 1\nExpunged: 1\nExpunged: 1\nExpunged: 1\n"),
		std::string::npos);
	EXPECT_EQ(outcome.run.out.find("Fetched:"), std::string::npos) << outcome.run.out;
}

TEST_F(OstrelTest, StoresAMessageThatArrivedBetweenTheSearches)
{
	const Outcome outcome = ExpectSameBothWays(ArrivingBetweenTheSearches);
	EXPECT_NE(outcome.run.out.find("Fetching messages:  4 7 9\n"), std::string::npos)
		<< outcome.run.out;
	EXPECT_EQ(outcome.run.out.find("Fetched:"), std::string::npos) << outcome.run.out;
	EXPECT_EQ(Listing(), (Lines{"message4", "message7", "message9"}));
}

// Fetches in flight change nothing that can be seen: the same output, the
// same commands with the same tags, the same store, for every server.
TEST_F(OstrelTest, PipelinedFetchesChangeNothingThatCanBeSeen)
{
	std::vector<ScriptedMessage> many;
	for (uint32_t uid = 1; uid <= 200; uid++)
		many.push_back({uid, MessageText(uid, uid * 97 % 5000)});
	const std::vector<ScriptedMessage> inbox = Messages({4, 9, 10, 11, 12});
	std::map<std::string, std::string> someStored =
		StoreOf(OfUIDs(many, [](uint32_t uid) { return uid != 1 && uid != 50 && uid != 200; }));
	for (const char* name : {"message1", "message50", "message200"})
		someStored[name] = "(none): ";
	struct Case {
		const char* why;
		std::function<Script()> script;
		void (*prepare)();
		std::map<std::string, std::string> store;
	} cases[] = {
		{"two hundred messages", [&] { return Inbox(many); }, nullptr, StoreOf(many)},
		{"some stored already", [&] { return Inbox(many); },
			[] {
				MakeStore();
				for (const char* name : {"message1", "message50", "message200"})
					WriteFile(std::string(kStore) + "/" + name, "");
			},
			someStored},
		// 9 and 11 deliver nothing, 10 is refused, and 12 comes after data
		// for 4, which is not in flight then.
		{"fetches that deliver nothing, flags and unasked data",
			[&] {
				return Answering(
					{{"UID FETCH 9 BODY.PEEK[]", "$T OK FETCH completed\r\n"},
						{"UID FETCH 10 BODY.PEEK[]",
							"* 3 FETCH (BODY[] {5}\r\nhello)\r\n$T NO failed\r\n"},
						{"UID FETCH 11 BODY.PEEK[]",
							"* 4 FETCH (FLAGS (\\Seen))\r\n* 2 EXPUNGE\r\n"
							"$T OK FETCH completed\r\n"},
						{"UID FETCH 12 BODY.PEEK[]",
							"* 1 FETCH (UID 4 BODY[] {3}\r\nold)\r\n"
							"* 5 FETCH (UID 12 BODY[] {3}\r\nnew)\r\n$T OK FETCH completed\r\n"}},
					Inbox(inbox));
			},
			nullptr, StoreOf({inbox[0], {12, "new"}})},
		// A server that goes on after its BYE is read on.
		{"a BYE amid the fetches",
			[&] {
				return Answering(
					{{"UID FETCH 50 BODY.PEEK[]", "* BYE going down\r\n$T OK done\r\n"}},
					Inbox(many));
			},
			nullptr, StoreOf(OfUIDs(many, [](uint32_t uid) { return uid != 50; }))},
		{"the connection closed amid the fetches",
			[&] {
				return Answering(
					{{"UID FETCH 50 BODY.PEEK[]",
						{"* 50 FETCH (UID 50 BODY[] {90}\r\ncut", Reply::Then::Close}}},
					Inbox(many));
			},
			nullptr, StoreOf(OfUIDs(many, [](uint32_t uid) { return uid < 50; }))},
		{"a message sent in small pieces",
			[&] {
				const std::string whole =
					MailboxReply(many, {1, "$T", "UID FETCH 7 BODY.PEEK[]"})->bytes;
				return Answering(
					{{"UID FETCH 7 BODY.PEEK[]", {whole, Reply::Then::Continue, 7}}}, Inbox(many));
			},
			nullptr, StoreOf(many)},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		EXPECT_EQ(ExpectSameBothWays(c.script, c.prepare).store, c.store);
	}
}

// Kills at any moment of a download, while a batch of messages is written,
// flushed or named: every name stands for a whole, typed message, and the
// next run completes the store.
TEST_F(OstrelTest, KillsAtAnyMomentLeaveOnlyWholeMessages)
{
	std::vector<ScriptedMessage> inbox;
	for (uint32_t uid = 1; uid <= 400; uid++)
		inbox.push_back({uid, MessageText(uid, uid * 331 % 20000)});
	for (const Environment& environment : {Environment{}, WithStoreFaults({kNoUnnamedFiles})}) {
		MountFreshBoot();
		unsigned seed = 7;
		for (int kill = 0; kill < 12; kill++) {
			ScriptedServer server(Inbox(inbox));
			OstrelProcess process(kAnswers, environment);
			seed = seed * 1103515245 + 12345;
			usleep(20000 + (seed >> 8) % 150000);
			process.Kill();
			process.Finish();
			for (const std::string& name : Listing()) {
				if (name.rfind(".ostrel-partial-", 0) == 0)
					continue; // a dead run's, removed by the next
				const uint32_t uid = static_cast<uint32_t>(std::stoul(name.substr(7)));
				const std::string path = std::string(kStore) + "/" + name;
				ASSERT_EQ(ReadFile(path), inbox[uid - 1].bytes) << name;
				ASSERT_EQ(MimeType(path), "message/rfc822") << name;
			}
		}
		ScriptedServer server(Inbox(inbox));
		const OstrelRun run = RunOstrel(kAnswers, environment);
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.err, "");
		const Lines names = Listing();
		ASSERT_EQ(names.size(), inbox.size()) << "no debris left";
		for (const ScriptedMessage& message : inbox)
			EXPECT_EQ(Stored(message.uid), message.bytes) << message.uid;
	}
}

// Outcomes a script can tell apart: the exit status of every path, and one
// line that says what did not come.

namespace {

// A server whose INBOX holds messages and whose tool's own search (the
// second UID SEARCH ALL) gets answer.
Script OwnSearchAnswered(const std::vector<ScriptedMessage>& inbox, Reply answer)
{
	auto searches = std::make_shared<int>(0);
	return [inbox, answer, searches](const Command& command) {
		// The count reaches 2 just once, so the script serves a single run. The answer is written
		// before its tag is known, and WithTag puts in the tag of the command being answered.
		if (command.text == "UID SEARCH ALL" && ++*searches == 2)
			return Reply{WithTag(answer.bytes, command), answer.then};
		return Inbox(inbox)(command);
	};
}

} // namespace

TEST_F(OstrelTest, ExitsWithAStatusForEveryOutcome)
{
	const std::vector<ScriptedMessage> inbox = Messages({4, 9, 10});
	const std::string cutLiteral = "* 2 FETCH (UID 9 BODY[] {90}\r\ncut";
	struct Case {
		const char* why;
		std::function<Script()> script; // none: no server at all
		void (*prepare)();
		int status;
		std::string said; // a part of the output
		int fetches; // UID FETCH commands the server got
	} cases[] = {
		{"every new message stored", [&] { return Inbox(inbox); }, nullptr, 0,
			"Fetching messages:  4 9 10\nServer Disconnected: Logging out\n", 3},
		{"nothing new", [&] { return Inbox(inbox); },
			[] {
				MakeStore();
				for (const char* name : {"message4", "message9", "message10"})
					WriteFile(std::string(kStore) + "/" + name, "");
			},
			0, "Fetching messages: \nServer Disconnected", 0},
		{"expunged meanwhile: completed without data",
			[&] {
				return Answering(
					{{"UID FETCH 9 BODY.PEEK[]", "$T OK FETCH completed\r\n"}}, Inbox(inbox));
			},
			nullptr, 0, "Fetching messages:  4 9 10\nServer Disconnected", 3},
		{"no server", nullptr, nullptr, 1, "Unable to connect to imap server\n", 0},
		{"the login refused",
			[] {
				return Answering({{"LOGIN alice secret", "$T NO wrong\r\n"}});
			},
			nullptr, 3, "Could not login\n", 0},
		{"INBOX not selectable",
			[] {
				return Answering({{"SELECT \"INBOX\"", "$T NO no such mailbox\r\n"}});
			},
			nullptr, 4, "Could not select INBOX\n", 0},
		{"a store that cannot be written", [&] { return Inbox(inbox); },
			[] {
				MakeStore();
				ASSERT_TRUE(MakeBootReadOnly());
			},
			4, "Could not open message store /boot/home/mail/imap: Read-only file system\n", 0},
		{"a NO to one fetch",
			[&] {
				return Answering(
					{{"UID FETCH 9 BODY.PEEK[]", "$T NO [UNAVAILABLE] not now\r\n"}}, Inbox(inbox));
			},
			nullptr, 4,
			"Fetching messages:  4 9 10\n"
			"Could not fetch 1 of 3 new messages: the server answered NO to the fetch of UID 9\n",
			3},
		{"a BAD to one fetch",
			[&] {
				return Answering({{"UID FETCH 10 BODY.PEEK[]", "$T BAD what\r\n"}}, Inbox(inbox));
			},
			nullptr, 4,
			"Could not fetch 1 of 3 new messages: the server answered BAD to the fetch of UID 10\n",
			3},
		{"a BYE amid the download",
			[&] {
				return Answering(
					{{"UID FETCH 9 BODY.PEEK[]", {"* BYE going down\r\n", Reply::Then::Close}}},
					Inbox(inbox));
			},
			nullptr, 4,
			"Fetching messages:  4 9Server Disconnected: going down\n 10\n"
			"Could not fetch 2 of 3 new messages: the server ended the session: going down\n",
			-1},
		{"the connection closed inside a message",
			[&] {
				return Answering(
					{{"UID FETCH 9 BODY.PEEK[]", {cutLiteral, Reply::Then::Close}}}, Inbox(inbox));
			},
			nullptr, 4,
			"Fetching messages:  4 9 10\n"
			"Could not fetch 2 of 3 new messages: the server closed the connection\n",
			-1},
		// A cut line is no data: none of its UIDs is fetched.
		{"the tool's search cut short by the end of the connection",
			[&] {
				return OwnSearchAnswered(inbox, {"* SEARCH 4 7 1", Reply::Then::Close});
			},
			nullptr, 4, "Fetching messages: \nCould not search INBOX\n", 0},
		{"the tool's search cut short by the limit of a line",
			[&] {
				return OwnSearchAnswered(inbox,
					{"* SEARCH 4 7 " + std::string(65 << 20, '1') + "\r\n$T OK\r\n",
						Reply::Then::Continue});
			},
			nullptr, 4, "Fetching messages: \nCould not search INBOX\n", 0},
		{"the tool's search refused",
			[&] {
				return OwnSearchAnswered(
					inbox, {"* SEARCH 4\r\n$T NO busy\r\n", Reply::Then::Continue});
			},
			nullptr, 4, "Fetching messages: \nCould not search INBOX\nServer Disconnected", 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		for (const Environment& environment : {kOneFetchAtATime, Environment{}}) {
			SCOPED_TRACE(environment.empty() ? "pipelined" : "one fetch at a time");
			Outcome outcome;
			if (c.script != nullptr)
				outcome = RunAgainst(c.script, environment, c.prepare);
			else {
				MountFreshBoot();
				outcome.run = RunOstrel(kAnswers, environment);
			}
			EXPECT_EQ(outcome.run.status, c.status);
			EXPECT_EQ(outcome.run.err, "");
			EXPECT_TRUE(Contains(outcome.run.out, c.said)) << outcome.run.out.substr(0, 2000);
			int fetches = 0;
			for (const std::vector<std::string>& lines : outcome.transcript) {
				for (const std::string& line : lines)
					fetches += Contains(line, " UID FETCH ") ? 1 : 0;
			}
			if (c.fetches >= 0) {
				EXPECT_EQ(fetches, c.fetches);
			}
			for (const auto& [name, content] : outcome.store) {
				if (c.prepare != nullptr || name == kRecordName)
					continue;
				const uint32_t uid = static_cast<uint32_t>(std::stoul(name.substr(7)));
				EXPECT_EQ(content, "message/rfc822: " + MessageText(uid)) << "only whole messages";
			}
		}
	}
}

namespace {

// An INBOX of messages whose selection names validity as its UIDVALIDITY
// (none when 0).
Script ValidInbox(uint32_t validity, std::vector<ScriptedMessage> messages)
{
	return [validity, messages](const Command& command) {
		Reply reply = Inbox(messages)(command);
		if (validity != 0 && command.text.rfind("SELECT ", 0) == 0)
			reply.bytes =
				"* OK [UIDVALIDITY " + std::to_string(validity) + "] UIDs valid\r\n" + reply.bytes;
		return reply;
	};
}

// Messages at uids whose texts tell which mailbox they are of.
std::vector<ScriptedMessage> MailboxOf(const std::string& mailbox, uint32_t count)
{
	std::vector<ScriptedMessage> messages;
	for (uint32_t uid = 1; uid <= count; uid++)
		messages.push_back(
			{uid, "Subject: " + mailbox + " " + std::to_string(uid) + "\r\n\r\nBody.\r\n"});
	return messages;
}

const std::string kRecord = std::string(kStore) + "/" + kRecordName;

// The record of alice's INBOX on 127.0.0.1 with validity.
std::string Record(uint32_t validity)
{
	return std::to_string(validity) + "\nserver 127.0.0.1:143\nuser alice\nmailbox INBOX\n";
}

OstrelRun RunValid(uint32_t validity, const std::vector<ScriptedMessage>& messages,
	std::vector<std::string>* mailboxLines = nullptr)
{
	ScriptedServer server(ValidInbox(validity, messages));
	OstrelRun run = RunOstrel(kAnswers);
	// Waiting for the connections to close makes the mailbox lines complete, LOGOUT included,
	// before they are copied and the server goes.
	server.WaitUntilAllClosed();
	if (mailboxLines != nullptr)
		*mailboxLines = server.Lines(1);
	return run;
}

} // namespace

// UIDs name messages only together with the UIDVALIDITY: a store keeps to
// one, and a mailbox numbered anew is refused, not mixed in.
TEST_F(OstrelTest, KeepsTheStoreToOneUIDVALIDITY)
{
	const std::vector<ScriptedMessage> old = MailboxOf("old", 5);
	const std::vector<ScriptedMessage> renewed = MailboxOf("new", 6);
	OstrelRun run = RunValid(100, old);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(ReadFile(kRecord), Record(100));
	EXPECT_EQ(Listing().size(), 5u);

	const std::map<std::string, std::string> before = StoreContents();
	Lines lines;
	run = RunValid(200, renewed, &lines);
	EXPECT_EQ(run.status, 4);
	EXPECT_TRUE(Contains(run.out,
		"Recent: 0\nThe UIDVALIDITY of INBOX is 200, not 100 as for the "
		"messages in /boot/home/mail/imap: move them elsewhere to fetch the new mailbox\n"
		"Server Disconnected: Logging out\nServer Disconnected: Logging out\n"))
		<< run.out;
	EXPECT_FALSE(Contains(run.out, "Fetching messages:"));
	EXPECT_EQ(lines,
		(Lines{"QXT2 CAPABILITY", "QXT3 LOGIN alice secret", "QXT4 SELECT \"INBOX\"",
			"QXT5 UID SEARCH ALL", "QXT6 LOGOUT"}))
		<< "no search of its own, no fetch";
	EXPECT_EQ(StoreContents(), before) << "byte for byte as it was";
	EXPECT_EQ(ReadFile(kRecord), Record(100));

	// The user moved the old messages away, as the line said.
	for (const ScriptedMessage& message : old)
		std::remove((std::string(kStore) + "/message" + std::to_string(message.uid)).c_str());
	run = RunValid(200, renewed);
	EXPECT_EQ(run.status, 0);
	EXPECT_TRUE(Contains(run.out, "Fetching messages:  1 2 3 4 5 6\n")) << run.out;
	EXPECT_EQ(ReadFile(kRecord), Record(200));
	EXPECT_EQ(Stored(1), renewed[0].bytes);

	// A server that names no UIDVALIDITY: nothing checked, the record kept.
	run = RunValid(0, MailboxOf("new", 7));
	EXPECT_EQ(run.status, 0);
	EXPECT_TRUE(Contains(run.out, "Fetching messages:  7\n")) << run.out;
	EXPECT_EQ(ReadFile(kRecord), Record(200));
}

TEST_F(OstrelTest, AStoreFromBeforeTheRecordTakesTheMailboxsUIDVALIDITY)
{
	const std::vector<ScriptedMessage> inbox = MailboxOf("inbox", 5);
	MakeStore();
	for (uint32_t uid = 1; uid <= 3; uid++)
		WriteFile(std::string(kStore) + "/message" + std::to_string(uid), inbox[uid - 1].bytes);
	const OstrelRun run = RunValid(300, inbox);
	EXPECT_EQ(run.status, 0);
	EXPECT_TRUE(Contains(run.out, "Fetching messages:  4 5\n")) << run.out;
	EXPECT_EQ(ReadFile(kRecord), Record(300));

	// Nothing new: the record is written all the same, so that a mailbox
	// numbered anew is seen later.
	std::remove(kRecord.c_str());
	EXPECT_EQ(RunValid(300, inbox).status, 0);
	EXPECT_EQ(Listing().size(), 5u);
	EXPECT_EQ(ReadFile(kRecord), Record(300));
}

// The record is on the disk before the first message is named: a kill
// between the two leaves a store that the next run completes.
TEST_F(OstrelTest, AKillBetweenTheRecordAndTheFirstNameLosesNothing)
{
	const std::vector<ScriptedMessage> inbox = MailboxOf("inbox", 3);
	{
		ScriptedServer server(Answering(
			{{"UID FETCH 1 BODY.PEEK[]", {"", Reply::Then::Hold}}}, ValidInbox(42, inbox)));
		OstrelProcess process(kAnswers);
		ASSERT_TRUE(server.WaitUntilHolding());
		// Written while the first fetch is on its way.
		for (int i = 0; i < 2000 && !std::filesystem::exists(kRecord); i++)
			usleep(1000);
		process.Kill();
		process.Finish();
	}
	EXPECT_EQ(Listing(), Lines{});
	EXPECT_EQ(ReadFile(kRecord), Record(42));
	const OstrelRun run = RunValid(42, inbox);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(Listing().size(), 3u);
}

// A record that cannot be written names no message, though fetches may
// already be on their way.
TEST_F(OstrelTest, NamesNoMessageWithoutTheRecord)
{
	const std::vector<ScriptedMessage> inbox = MailboxOf("inbox", 3);
	for (const Environment& ahead : {Environment{}, kOneFetchAtATime}) {
		MountFreshBoot();
		Environment faulty = WithStoreFaults({"OSTREL_TEST_FAIL_FSYNC=42"});
		faulty.insert(faulty.end(), ahead.begin(), ahead.end());
		ScriptedServer server(ValidInbox(42, inbox));
		const OstrelRun run = RunOstrel(kAnswers, faulty);
		EXPECT_EQ(run.status, 4);
		EXPECT_TRUE(Contains(run.out,
			"Fetching messages: \nCould not record the UIDVALIDITY of INBOX in "
			"/boot/home/mail/imap/.uidvalidity: Input/output error\nServer Disconnected: Logging "
			"out\n"
			"Server Disconnected: Logging out\n"))
			<< run.out;
		EXPECT_EQ(Listing(), Lines{});
	}
}

// Each file is flushed on its own before it is named: one whose flush fails
// is reported and not named.
TEST_F(OstrelTest, NamesNoFileWhoseFlushFailed)
{
	std::vector<ScriptedMessage> inbox = Messages({4, 9, 10});
	inbox[1].bytes = "X-Flush: fails\r\n\r\nBody.\r\n";
	ScriptedServer server(Inbox(inbox));
	const OstrelRun run =
		RunOstrel(kAnswers, WithStoreFaults({"OSTREL_TEST_FAIL_FSYNC=X-Flush: fails"}));
	EXPECT_EQ(run.status, 4);
	EXPECT_TRUE(Contains(run.out,
		"Fetching messages:  4 9 10\nCould not store message9: "
		"Input/output error\nServer Disconnected"))
		<< run.out;
	EXPECT_EQ(Listing(), (Lines{"message10", "message4"}));
}

// A complete message is named within about a second, however long the next
// one takes to come.
TEST_F(OstrelTest, NamesAFinishedMessageWhileTheNextTrickles)
{
	// Below the size before which the batch is handed on anyway.
	const std::vector<ScriptedMessage> inbox = {{4, MessageText(4)}, {9, MessageText(9, 3 << 20)}};
	ScriptedServer server(HoldingHalfway(inbox, 9));
	OstrelProcess process(kAnswers);
	ASSERT_TRUE(server.WaitUntilHolding());
	// No more bytes arrive while the server holds, so neither the end of message9 nor a growing
	// batch can cause message4 to be named. Only the passing of time is left to do it.
	WaitForListing(Lines{"message4"});
	EXPECT_EQ(Listing(), Lines{"message4"});
}

// A server may end the session at LOGOUT before it has sent the rest of an
// answer, so the end waits for the last fetch's answer to be in.
TEST_F(OstrelTest, EndsTheSessionOnlyOnceTheLastAnswerIsIn)
{
	const std::vector<ScriptedMessage> inbox = Messages({4, 9});
	const std::string fetch = "UID FETCH 9 BODY.PEEK[]";
	ScriptedServer server(HoldingHalfway(inbox, 9, Reply::Then::Stall));
	OstrelProcess process(kAnswers);
	ASSERT_TRUE(server.WaitUntilHolding());
	// Far longer than sending the end takes once the last fetch is sent.
	usleep(300000);
	const Lines mailbox = server.Lines(1);
	ASSERT_FALSE(mailbox.empty());
	EXPECT_TRUE(mailbox.back().ends_with(" " + fetch)) << "sent behind the fetch still being "
														  "answered: "
													   << mailbox.back();
	EXPECT_EQ(server.Count("LOGOUT"), 0);
	process.Kill();
}

TEST_F(OstrelTest, AFullStoreStopsTheFetching)
{
	MountSmallBoot(256 << 10);
	std::vector<ScriptedMessage> inbox = {{1, MessageText(1, 1 << 20)}};
	for (uint32_t uid = 2; uid <= 150; uid++)
		inbox.push_back({uid, MessageText(uid)});
	for (const Environment& environment : {kOneFetchAtATime, Environment{}}) {
		SCOPED_TRACE(environment.empty() ? "pipelined" : "one fetch at a time");
		MountSmallBoot(256 << 10);
		ScriptedServer server(Inbox(inbox));
		const OstrelRun run = RunOstrel(kAnswers, environment);
		EXPECT_EQ(run.status, 4);
		EXPECT_TRUE(Contains(run.out,
			"Could not store message1: No space left on device\n"
			"Could not fetch "))
			<< run.out;
		EXPECT_TRUE(
			Contains(run.out, " of 150 new messages: the store failed: No space left on device\n"));
		int fetches = 0;
		for (uint32_t uid = 1; uid <= 150; uid++)
			fetches += server.Count("UID FETCH " + std::to_string(uid) + " BODY.PEEK[]");
		EXPECT_LE(fetches, environment.empty() ? 65 : 1) << "none after the failure was seen";
	}
}

// Of two literals for the wanted UID, the later is the message.
TEST_F(OstrelTest, StoresTheLaterOfTwoLiteralsForAMessage)
{
	const Outcome outcome = ExpectSameBothWays([] {
		return Answering(
			{{"UID FETCH 9 BODY.PEEK[]",
				"* 2 FETCH (UID 9 BODY[] {5}\r\nfirst)\r\n"
				"* 2 FETCH (UID 9 BODY[] {6}\r\nsecond)\r\n$T OK FETCH completed\r\n"}},
			Inbox(Messages({4, 9, 10})));
	});
	EXPECT_EQ(outcome.run.status, 0);
	EXPECT_EQ(outcome.store.at("message9"), "message/rfc822: second");

	// Two items in one response: the later is the message too.
	const Outcome inOne = ExpectSameBothWays([] {
		return Answering({{"UID FETCH 9 BODY.PEEK[]",
							 "* 2 FETCH (UID 9 BODY[] {5}\r\nfirst "
							 "BODY[] {6}\r\nsecond)\r\n$T OK FETCH completed\r\n"}},
			Inbox(Messages({4, 9, 10})));
	});
	EXPECT_EQ(inOne.run.status, 0);
	EXPECT_EQ(inOne.store.at("message9"), "message/rfc822: second");
}

// A fetch that completes without its message is asked after: a message the
// server still lists was not delivered; one it no longer lists is gone. A
// message sent as a quoted string is the message.
TEST_F(OstrelTest, AccountsForEveryMessageTheServerLists)
{
	const std::string completed = "$T OK FETCH completed\r\n";
	struct Case {
		const char* why;
		std::string answer; // to UID FETCH 30
		bool stillListed;
		std::string said; // after the progress line
		int status;
		const char* stored; // message30, or none
	} cases[] = {
		{"no data, still listed", completed, true,
			"Could not fetch 1 of 2 new messages: the server sent "
			"no message for UID 30\n",
			4, nullptr},
		{"no data, expunged", completed, false, "", 0, nullptr},
		{"NIL, still listed", "* 2 FETCH (UID 30 BODY[] NIL)\r\n" + completed, true,
			"Could not fetch "
			"1 of 2 new messages: the server sent no message for UID 30\n",
			4, nullptr},
		{"NIL, expunged", "* 2 FETCH (UID 30 BODY[] NIL)\r\n" + completed, false, "", 0, nullptr},
		{"a quoted string", "* 2 FETCH (UID 30 BODY[] \"Subject: short\\\"\")\r\n" + completed,
			true, "", 0, "Subject: short\""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		for (int run = 0; run < 2; run++) {
			MountFreshBoot();
			ScriptedServer server(Answering({{"UID FETCH 30 BODY.PEEK[]", c.answer},
												{"UID SEARCH UID 30",
													c.stillListed ? "* SEARCH 30\r\n$T OK done\r\n"
																  : "* SEARCH\r\n$T OK done\r\n"}},
				Inbox(Messages({29, 30}))));
			const OstrelRun ran = RunOstrel(kAnswers, run == 0 ? Environment{} : kOneFetchAtATime);
			EXPECT_TRUE(
				Contains(ran.out, "Fetching messages:  29 30\n" + c.said + "Server Disconnected"))
				<< ran.out;
			EXPECT_EQ(ran.status, c.status);
			EXPECT_EQ(server.Count("UID SEARCH UID 30"), c.stored != nullptr ? 0 : 1)
				<< "asked after only when a message did not come";
			if (c.stored != nullptr)
				EXPECT_EQ(Stored(30), c.stored);
			else
				EXPECT_EQ(Listing(), Lines{"message29"});
		}
	}
}

// The fetch item on the wire: BODY.PEEK[], which leaves \Seen alone, and
// RFC822 with --mark-read; one at a time or pipelined.
TEST_F(OstrelTest, FetchesWithThePeekUnlessAskedToMarkRead)
{
	for (const bool markRead : {false, true}) {
		for (const Environment& ahead : {Environment{}, kOneFetchAtATime}) {
			SCOPED_TRACE(std::string(markRead ? "--mark-read" : "peek")
				+ (ahead.empty() ? ", pipelined" : ""));
			MountFreshBoot();
			const std::vector<ScriptedMessage> inbox = Messages({4, 7});
			ScriptedServer server(Inbox(inbox));
			const OstrelRun run =
				RunOstrel(kAnswers, ahead, markRead ? Arguments{"--mark-read"} : Arguments{});
			EXPECT_EQ(run.status, 0);
			const std::string item = markRead ? " RFC822" : " BODY.PEEK[]";
			EXPECT_EQ(server.Lines(1).at(5), "QXT7 UID FETCH 4" + item);
			EXPECT_EQ(server.Lines(1).at(6), "QXT8 UID FETCH 7" + item);
			EXPECT_EQ(Stored(7), inbox[1].bytes);
		}
	}
}

// Commands in flight, whatever order a server answers them in.

namespace {

// A fetch's answer cut into its data and its completion.
struct FetchAnswer {
	std::string data;
	std::string completion;
};

FetchAnswer SplitAnswer(const std::string& bytes)
{
	// The search starts three bytes from the end, just before the final CR LF, and so finds the
	// end of the line before the last. "a\r\nb\r\n" has 6 bytes: the search from 3 finds 1, the
	// cut is 3, and the parts are "a\r\n" and "b\r\n". An answer of one line is all completion.
	// The answer must end in CR LF.
	const size_t last = bytes.rfind("\r\n", bytes.size() - 3);
	const size_t cut = last == std::string::npos ? 0 : last + 2;
	return {bytes.substr(0, cut), bytes.substr(cut)};
}

// Answers the fetches in groups of group commands: each fetch's data as its
// command comes, and the group's completions, last first, after the last;
// or, with wholeAnswers, each group's answers whole, last first.
Script Reordering(const std::vector<ScriptedMessage>& inbox, size_t group, bool wholeAnswers)
{
	auto held = std::make_shared<std::vector<FetchAnswer>>();
	return [inbox, group, wholeAnswers, held](const Command& command) {
		if (command.text.rfind("UID FETCH ", 0) != 0)
			return Inbox(inbox)(command);
		held->push_back(SplitAnswer(MailboxReply(inbox, command)->bytes));
		Reply reply{wholeAnswers ? "" : held->back().data};
		// Nothing is completed until the group is full, so the tool must have at least that many
		// fetches in flight, and their total must be a multiple of group; the 80 messages used
		// here divide by 2 and by 8. For a group of 2, the second reply holds its own data, its
		// own completion and then the first one's.
		if (held->size() < group)
			return reply;
		for (auto answer = held->rbegin(); answer != held->rend(); ++answer)
			reply.bytes += (wholeAnswers ? answer->data : "") + answer->completion;
		held->clear();
		return reply;
	};
}

// FETCH data without UID items, while another client expunges the first
// message once five are fetched: only the sequence numbers, as EXPUNGE
// shifts them, tell which message the data is.
Script WithoutUIDItemsWhileExpunging(const std::vector<ScriptedMessage>& all)
{
	auto inbox = std::make_shared<std::vector<ScriptedMessage>>(all);
	auto fetches = std::make_shared<int>(0);
	return [inbox, fetches](const Command& command) {
		if (command.text.rfind("UID FETCH ", 0) != 0)
			return Inbox(*inbox)(command);
		std::string bytes;
		if (++*fetches == 6) {
			inbox->erase(inbox->begin());
			bytes = "* 1 EXPUNGE\r\n";
		}
		const uint32_t uid = static_cast<uint32_t>(std::stoul(command.text.substr(10)));
		for (size_t i = 0; i < inbox->size(); i++) {
			if ((*inbox)[i].uid == uid) {
				bytes += "* " + std::to_string(i + 1) + " FETCH (BODY[] "
					+ Literal((*inbox)[i].bytes) + ")\r\n";
			}
		}
		return Reply{bytes + Tagged(command, "OK FETCH completed")};
	};
}

// Every keyword of the server's answers in lower case.
Script InLowerCase(const std::vector<ScriptedMessage>& inbox)
{
	return [inbox](const Command& command) {
		Reply reply = Inbox(inbox)(command);
		for (const auto& [upper, lower] :
			std::initializer_list<std::pair<std::string, std::string>>{
				{"* CAPABILITY IMAP4rev1", "* capability imap4rev1"}, {" OK ", " ok "},
				{" EXISTS", " exists"}, {" RECENT", " recent"}, {"* SEARCH", "* search"},
				{" FETCH (UID ", " fetch (uid "}, {" BODY[] {", " body[] {"}, {"* BYE", "* bye"},
				{"* FLAGS", "* flags"}, {"[READ-WRITE]", "[read-write]"}}) {
			for (size_t at = reply.bytes.find(upper); at != std::string::npos;
				 at = reply.bytes.find(upper, at + lower.size()))
				reply.bytes.replace(at, upper.size(), lower);
		}
		return reply;
	};
}

} // namespace

TEST_F(OstrelTest, StoresEveryMessageWhateverOrderTheServerCompletesIn)
{
	std::vector<ScriptedMessage> inbox;
	for (uint32_t uid = 1; uid <= 80; uid++)
		inbox.push_back({uid, MessageText(uid, uid * 97 % 3000)});
	// This run in the usual order gives the output that the reordered ones are measured against.
	// Progress must therefore be printed by the order of asking, not by the order in which
	// completions arrive.
	const Outcome inOrder = RunAgainst([&] { return Inbox(inbox); }, {});
	struct Case {
		const char* why;
		std::function<Script()> script;
	} cases[] = {
		{"completions of pairs swapped", [&] { return Reordering(inbox, 2, false); }},
		{"data first, eight completions last first", [&] { return Reordering(inbox, 8, false); }},
		{"eight whole answers last first", [&] { return Reordering(inbox, 8, true); }},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		// Only commands in flight together can be answered out of order.
		const Outcome outcome = RunAgainst(c.script, {});
		EXPECT_EQ(outcome.run.status, 0);
		EXPECT_EQ(outcome.run.out, inOrder.run.out) << "as when answered in order";
		ExpectStore(outcome, inbox, UIDsUpTo(80));
	}
}

TEST_F(OstrelTest, AnswersNoCommandAskedForEndTheConnectionAndNothingElse)
{
	std::vector<ScriptedMessage> inbox;
	for (uint32_t uid = 1; uid <= 80; uid++)
		inbox.push_back({uid, MessageText(uid)});
	struct Case {
		const char* why;
		std::string before; // sent ahead of UID 10's own answer
		std::string cause;
	} cases[] = {
		{"a completion of no command", "QXT9999 OK what\r\n",
			"the server completed QXT9999, which no command in flight carries"},
		{"a go-ahead no command asked for", "+ go ahead\r\n",
			"the server sent a go-ahead that no command asked for"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		const auto script = [&] {
			return [&](const Command& command) {
				Reply reply = Inbox(inbox)(command);
				if (command.text == "UID FETCH 10 BODY.PEEK[]")
					reply.bytes = c.before + reply.bytes;
				return reply;
			};
		};
		// Pipelined, more fetches were on the wire when the connection ended.
		const Outcome single = RunAgainst(script, kOneFetchAtATime);
		const Outcome pipelined = RunAgainst(script, {});
		for (const Outcome* outcome : {&single, &pipelined}) {
			EXPECT_EQ(outcome->run.status, 4);
			EXPECT_TRUE(Contains(
				outcome->run.out, "Could not fetch 71 of 80 new messages: " + c.cause + "\n"))
				<< outcome->run.out;
			ExpectStore(*outcome, inbox, UIDsUpTo(9));
		}
		EXPECT_EQ(pipelined.run.out, single.run.out);
	}
}

TEST_F(OstrelTest, NeverStoresAnotherMessagesBytesUnderAName)
{
	std::vector<ScriptedMessage> inbox;
	for (uint32_t uid = 1; uid <= 80; uid++)
		inbox.push_back({uid, MessageText(uid, uid * 53 % 2000)});
	struct Case {
		const char* why;
		std::function<Script()> script;
		std::string said;
	} cases[] = {
		{"no UID items while another client expunges",
			[&] { return WithoutUIDItemsWhileExpunging(inbox); }, "Expunged: 1\n"},
		{"data for a message not in flight",
			[&] {
				return Answering(
					{{"UID FETCH 10 BODY.PEEK[]",
						"* 79 FETCH (UID 300 BODY[] {5}\r\nwrong)\r\n"
							+ MailboxReply(inbox, {1, "$T", "UID FETCH 10 BODY.PEEK[]"})->bytes}},
					Inbox(inbox));
			},
			"Fetched: 79\n"},
		{"flags of a message in flight",
			[&] {
				return Answering(
					{{"UID FETCH 10 BODY.PEEK[]",
						"* 12 FETCH (UID 12 FLAGS (\\Seen))\r\n"
							+ MailboxReply(inbox, {1, "$T", "UID FETCH 10 BODY.PEEK[]"})->bytes}},
					Inbox(inbox));
			},
			"Fetched: 12\n"},
		{"every keyword in lower case", [&] { return InLowerCase(inbox); },
			"Exists: 80\nRecent: 0\nFetching messages:  1 2 3"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		const Outcome outcome = ExpectSameBothWays(c.script);
		EXPECT_EQ(outcome.run.status, 0);
		EXPECT_TRUE(Contains(outcome.run.out, c.said)) << outcome.run.out;
		ExpectStore(outcome, inbox, UIDsUpTo(80));
	}
}

namespace {

std::vector<ScriptedMessage> ManyMessages(uint32_t count)
{
	std::vector<ScriptedMessage> messages;
	for (uint32_t uid = 1; uid <= count; uid++)
		messages.push_back({uid, MessageText(uid)});
	return messages;
}

} // namespace

// A store holds one account's mailbox: another account's run into it is
// refused before anything is selected, and the store stays as it was.
TEST_F(OstrelTest, KeepsTheStoreToOneAccount)
{
	const std::vector<ScriptedMessage> inbox = MailboxOf("bob", 5);
	{
		ScriptedServer server(ValidInbox(7, inbox));
		EXPECT_EQ(RunOstrel("127.0.0.1\nbob\nsecret\n").status, 0);
	}
	const std::map<std::string, std::string> before = StoreContents();
	const std::string record = ReadFile(kRecord);
	EXPECT_EQ(record, "7\nserver 127.0.0.1:143\nuser bob\nmailbox INBOX\n");

	ScriptedServer server(ValidInbox(7, MailboxOf("carol", 6)));
	const OstrelRun carol = RunOstrel(kAnswers);
	EXPECT_EQ(carol.status, 4);
	EXPECT_TRUE(Contains(carol.out,
		"Logged in\nThe messages in /boot/home/mail/imap belong to bob on "
		"127.0.0.1:143 (INBOX), not to alice on 127.0.0.1:143 (INBOX): give each account a store "
		"of "
		"its own (--store DIR)\nServer Disconnected: Logging out\n"))
		<< carol.out;
	EXPECT_EQ(server.Count("SELECT \"INBOX\""), 0) << "nothing selected, nothing fetched";
	EXPECT_EQ(StoreContents(), before) << "byte for byte as it was";
	EXPECT_EQ(ReadFile(kRecord), record);

	// The same account as typed another way: the same store.
	const OstrelRun again = RunOstrel("127.0.0.1:143\nbob\nsecret\n");
	EXPECT_EQ(again.status, 0) << again.out;
	EXPECT_TRUE(Contains(again.out, "Fetching messages:  6\n")) << again.out;
}

// An older record (UIDVALIDITY alone), or none beside stored messages, takes
// this run's account, on a run with nothing new too.
TEST_F(OstrelTest, AStoreWithoutTheAccountTakesThisOne)
{
	const std::vector<ScriptedMessage> inbox = MailboxOf("inbox", 2);
	MakeStore();
	for (const ScriptedMessage& message : inbox)
		WriteFile(std::string(kStore) + "/message" + std::to_string(message.uid), message.bytes);
	for (const std::string older : {"", "9\n"}) {
		SCOPED_TRACE(older.empty() ? "no record" : "an older record");
		std::remove(kRecord.c_str());
		if (!older.empty())
			WriteFile(kRecord, older);
		const OstrelRun run = RunValid(9, inbox);
		EXPECT_EQ(run.status, 0) << run.out;
		EXPECT_EQ(ReadFile(kRecord), Record(9));
	}
	// The mailbox numbered anew later is now seen.
	EXPECT_EQ(RunValid(10, MailboxOf("renewed", 3)).status, 4);
	EXPECT_EQ(Stored(1), inbox[0].bytes);
}

// Fetches in flight and batched files stay within the descriptors the
// process may open.
TEST_F(OstrelTest, StoresEveryMessageUnderALowOpenFileLimit)
{
	const std::vector<ScriptedMessage> inbox = ManyMessages(1000);
	ScriptedServer server(Inbox(inbox));
	const OstrelRun run = OstrelProcess(kAnswers, {}, Limits{0, 32}).Finish();
	EXPECT_EQ(run.status, 0) << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(Listing().size(), 1000u);
	EXPECT_EQ(Stored(1000), inbox.back().bytes);
}

// A store that goes away or turns read-only mid-run stops the fetching at
// once, with one line for its cause.
TEST_F(OstrelTest, StopsFetchingOnceTheStoreFails)
{
	// Made by the test, it turns the store unwritable (through the
	// preloaded faults: as root, permissions would not stop the tool).
	const std::string trigger = "/tmp/ostrel-store-unwritable";
	struct Case {
		const char* why;
		std::function<void()> fail;
		const char* cause;
		Environment environment;
	} cases[] = {
		{"the store removed", [] { std::filesystem::remove_all(kStore); },
			"No such file or directory", {}},
		{"the store no longer writable", [&] { WriteFile(trigger, ""); }, "Permission denied",
			WithStoreFaults({"OSTREL_TEST_UNWRITABLE_AFTER=" + trigger})},
	};
	const std::vector<ScriptedMessage> inbox = ManyMessages(1000);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		auto fetches = std::make_shared<int>(0);
		const Script script = [&, fetches](const Command& command) {
			if (command.text.rfind("UID FETCH ", 0) == 0 && ++*fetches == 100)
				c.fail();
			return Inbox(inbox)(command);
		};
		ScriptedServer server(script);
		const OstrelRun run = RunOstrel(kAnswers, c.environment);
		EXPECT_EQ(run.status, 4);
		EXPECT_EQ(run.err, "");
		int storeLines = 0;
		for (size_t at = run.out.find("Could not store "); at != std::string::npos;
			 at = run.out.find("Could not store ", at + 1))
			storeLines++;
		EXPECT_EQ(storeLines, 1) << run.out.substr(run.out.find("Fetching"));
		EXPECT_TRUE(
			Contains(run.out, std::string(" new messages: the store failed: ") + c.cause + "\n"))
			<< run.out.substr(run.out.find("Fetching"));
		// Those in flight when it failed are still answered.
		EXPECT_LT(*fetches, 400) << "no further fetch once the store failed";
	}
}

// "ostrel | head -1": the reader goes away after the first line, and every
// message is stored all the same.
TEST_F(OstrelTest, StoresEveryMessageWhenNobodyReadsTheOutput)
{
	const std::vector<ScriptedMessage> inbox = ManyMessages(300);
	ScriptedServer server(Inbox(inbox));
	OstrelProcess process(kAnswers);
	EXPECT_EQ(process.ReadLineThenCloseOutput(), "Ostrel version 0.1\n");
	const OstrelRun run = process.Finish();
	EXPECT_EQ(run.signal, 0);
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(Listing().size(), 300u);
}

// --server, --user and --password-command answer in place of the dialogue:
// their prompts are not written and nothing is read for them.
TEST_F(OstrelTest, TakesAnswersFromTheCommandLine)
{
	const std::string greeting = "Ostrel version 0.1\n";
	const Arguments both = {"--server", "127.0.0.1", "--user", "alice"};
	auto with = [&](Arguments arguments, const std::string& command) {
		arguments.insert(arguments.end(), {"--password-command", command});
		return arguments;
	};
	struct Case {
		const char* why;
		Arguments arguments;
		std::string input;
		std::string prompts;
		std::string login;
	} cases[] = {
		{"the server given", {"--server", "127.0.0.1"}, "alice\nsecret\n",
			greeting + "User: Password: \n", "LOGIN alice secret"},
		{"the user given", {"--user", "alice"}, "127.0.0.1\nsecret\n",
			greeting + "Server: Password: \n", "LOGIN alice secret"},
		{"both given: the first line is the password", both, "  two words\n",
			greeting + "Password: \n", "LOGIN alice \"  two words\""},
		{"all three given", with(both, "echo secret"), "", greeting, "LOGIN alice secret"},
		{"the command's first line of two", with(both, "printf 'secret\\nother\\n'"), "", greeting,
			"LOGIN alice secret"},
		{"a CR LF line end", with(both, "printf 'secret\\r\\n'"), "", greeting,
			"LOGIN alice secret"},
		{"no line end", with(both, "printf secret"), "", greeting, "LOGIN alice secret"},
		{"the answers asked, the password from the command", with({}, "echo secret"),
			"127.0.0.1\nalice\n", greeting + "Server: User: ", "LOGIN alice secret"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		ScriptedServer server(Answering({{"SELECT \"INBOX\"", "$T NO not today\r\n"}}));
		const OstrelRun run = RunOstrel(c.input, {}, c.arguments);
		EXPECT_EQ(run.status, 4) << "INBOX could not be selected";
		EXPECT_EQ(run.out.substr(0, c.prompts.size() + 10), c.prompts + "Connected\n");
		EXPECT_EQ(server.Lines(0).at(1), "QXT1 " + c.login);
	}
}

// A command that gives no password: the run ends before any connection.
TEST_F(OstrelTest, ReportsAPasswordCommandThatGivesNoPassword)
{
	struct Case {
		const char* command;
		std::string why;
	} cases[] = {
		{"exit 3", "the command exited with status 3"},
		{"true", "the command printed nothing"},
		{"echo", "the command printed nothing"},
		{"kill -KILL $$", "the command was ended by signal 9"},
		{"/nonexistent/token-helper 2>/dev/null", "the command exited with status 127"},
		{"head -c 65537 /dev/zero | tr '\\0' x",
			"the first line of the command's output is longer "
			"than 65536 characters"},
	};
	ScriptedServer server(StandardReply);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.command);
		ExpectRun(
			RunOstrel("", {},
				{"--server", "127.0.0.1", "--user", "alice", "--password-command", c.command}),
			"Ostrel version 0.1\nCould not get the password: " + c.why + "\n", 3);
	}
	EXPECT_EQ(server.Connections(), 0) << "nothing sent";

	// Its standard error is ours, for a helper to talk to the user.
	const OstrelRun run = RunOstrel("", {},
		{"--server", "127.0.0.1", "--user", "alice", "--password-command",
			"echo 'open the browser' >&2; exit 1"});
	EXPECT_EQ(run.err, "open the browser\n");
	EXPECT_EQ(run.status, 3);
}

// An argument the tool does not take ends the run before it does anything.
TEST_F(OstrelTest, RefusesArgumentsItDoesNotTake)
{
	const Arguments cases[] = {
		{"--bogus"},
		{"--store"},
		{"--store", ""},
		{"--server"},
		{"--user", ""},
		{"--password-command"},
		{"--auth", "plain"},
		{"--auth", "OAUTH2"},
		{"--user", "alice", "--user", "bob"},
		{"--mark-read", "--mark-read"},
		{"--help", "--store", "/tmp"},
	};
	ScriptedServer server(StandardReply);
	for (const Arguments& arguments : cases) {
		SCOPED_TRACE(arguments.front() + (arguments.size() > 1 ? " " + arguments[1] : ""));
		const OstrelRun run = RunOstrel(kAnswers, {}, arguments);
		EXPECT_EQ(run.status, 2);
		EXPECT_EQ(run.out, "");
		EXPECT_EQ(run.err.rfind("Usage: ostrel [--store DIR]", 0), 0u) << run.err;
	}
	EXPECT_EQ(server.Connections(), 0);
}

namespace {

// Whether pid's readable memory holds bytes anywhere; none when it cannot
// be read. Read a piece at a time, overlapping by the bytes' length.
std::optional<bool> MemoryHolds(pid_t pid, const std::string& bytes)
{
	std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
	const int memory =
		open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
	if (!maps || memory < 0)
		return std::nullopt;
	constexpr size_t kPiece = 1 << 20;
	std::string piece(kPiece + bytes.size(), '\0');
	bool found = false, readAny = false;
	std::string line;
	while (!found && std::getline(maps, line)) {
		unsigned long start = 0, end = 0;
		char permissions[5] = {};
		if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3
			|| permissions[0] != 'r')
			continue;
		for (unsigned long at = start; at < end && !found; at += kPiece) {
			const size_t wanted = std::min<unsigned long>(piece.size(), end - at);
			const ssize_t got = pread(memory, piece.data(), wanted, static_cast<off_t>(at));
			if (got <= 0)
				break;
			readAny = true;
			found = std::string_view(piece.data(), static_cast<size_t>(got)).find(bytes)
				!= std::string_view::npos;
		}
	}
	close(memory);
	if (!readAny)
		return std::nullopt;
	return found;
}

} // namespace

// Once both connections are logged in, the password is nowhere in the
// tool's memory: not in the console's buffer, the client's copy or the
// command lines that carried it.
TEST_F(OstrelTest, KeepsNoCopyOfThePasswordOnceLoggedIn)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's terabytes of reserved memory cannot be read through";
#endif
	std::string password = "pw-";
	std::srand(static_cast<unsigned>(getpid()));
	for (int i = 0; i < 24; i++)
		password += static_cast<char>('a' + std::rand() % 26);
	const std::vector<ScriptedMessage> inbox = Messages({4});
	ScriptedServer server(Answering({{"UID FETCH 4 BODY.PEEK[]", {"", Reply::Then::Hold}},
										{"LOGIN alice " + password, "$T OK LOGIN completed\r\n"}},
		Inbox(inbox)));
	OstrelProcess process("127.0.0.1\nalice\n" + password + "\n");
	ASSERT_TRUE(server.WaitUntilHolding());
	ASSERT_EQ(server.Count("LOGIN alice " + password), 2) << "both connections logged in";
	const std::optional<bool> holds = MemoryHolds(process.Pid(), password);
	process.Kill();
	process.Finish();
	if (!holds.has_value())
		GTEST_SKIP() << "the tool's memory cannot be read here (it is not dumpable: root needed)";
	EXPECT_FALSE(*holds) << "a copy of the password is left in the tool's memory";
}

// An access token in the password's place: up to 64 KiB from the console
// or a command, sent with the mechanism asked for where the server offers it.
TEST_F(OstrelTest, LogsInWithAnAccessToken)
{
	const std::string token(4096, 't');
	const Script offering = [](const Command& command) -> Reply {
		if (command.text == "CAPABILITY") {
			return {"* CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2\r\n"
				+ Tagged(command, "OK CAPABILITY completed")};
		}
		if (command.text.rfind("AUTHENTICATE ", 0) == 0)
			return {Tagged(command, "OK authenticated")};
		return StandardReply(command);
	};
	auto server = std::make_unique<ScriptedServer>(offering);
	const Arguments asAlice = {"--server", "127.0.0.1", "--user", "alice", "--auth", "oauth2"};
	Arguments fromCommand = asAlice;
	fromCommand.insert(
		fromCommand.end(), {"--password-command", "printf '%4096s\\n' '' | tr ' ' t"});
	for (const auto& [input, arguments] :
		{std::pair{token + "\n", asAlice}, std::pair{std::string(), fromCommand}}) {
		SCOPED_TRACE(input.empty() ? "from a command" : "from the console");
		const OstrelRun run = RunOstrel(input, {}, arguments);
		EXPECT_EQ(run.status, 0) << run.out;
		EXPECT_FALSE(Contains(run.out, token.substr(0, 64))) << "never printed";
	}
	// user=alice ^A auth=Bearer TOKEN ^A^A, in base64.
	const std::string response = "user=alice\x01"
								 "auth=Bearer "
		+ token + "\x01\x01";
	const size_t encoded = (response.size() + 2) / 3 * 4;
	for (int connection = 0; connection < 4; connection++) {
		const std::string line = server->Lines(connection).at(1);
		EXPECT_TRUE(Contains(line, " AUTHENTICATE XOAUTH2 ")) << line.substr(0, 40);
		EXPECT_EQ(line.size() - line.rfind(' ') - 1, encoded) << "the whole token";
	}

	server.reset();

	// A server that offers neither mechanism is asked nothing.
	ScriptedServer plain(StandardReply);
	ExpectRun(RunOstrel(token + "\n", {}, asAlice),
		"Ostrel version 0.1\nPassword: \nConnected\n"
		"Could not login: the server offers no OAUTHBEARER or XOAUTH2\nServer Disconnected: "
		"Logging out\n",
		3);
	EXPECT_EQ(plain.Lines(0), (Lines{"QXT0 CAPABILITY", "QXT1 LOGOUT"}));
}
