#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <memory>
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

const std::string kPrompts = "Ostrel version 0.1\nServer: User: Password: \n";

class OstrelTest : public testing::Test {
protected:
	void SetUp() override { MountFreshBoot(); }
};

void MakeStore()
{
	ASSERT_EQ(system("mkdir -p /boot/home/mail/imap"), 0);
}

std::string MessageText(uint32_t uid, size_t size = 0)
{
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

// Waits until the tool has turned the terminal's echo off for the password.
bool WaitForEchoOff(int terminal)
{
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
		OstrelTest::SetUp();
		ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
	}

	void TearDown() override
	{
		process.reset();
		close(master);
		close(terminal);
	}

	// Starts the tool and answers up to its password prompt.
	void StartAtThePassword()
	{
		process = std::make_unique<OstrelProcess>(terminal);
		Type(master, "127.0.0.1\nalice\n");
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
	ScriptedServer server(StandardReply);
	const OstrelRun run = RunOstrel(kAnswers);
	ExpectRun(run, kPrompts + "Connected\nLogged in\nConnected\nExists: 0\nRecent: 0\n"
		"Fetching messages: \nServer Disconnected: Logging out\nServer Disconnected: Logging out\n");
	EXPECT_EQ(server.Lines(0), (Lines{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret", "QXT9 LOGOUT"}));
	EXPECT_EQ(server.Lines(1), (Lines{"QXT2 CAPABILITY", "QXT3 LOGIN alice secret",
		"QXT4 SELECT \"INBOX\"", "QXT5 UID SEARCH ALL", "QXT6 UID SEARCH ALL", "QXT7 CLOSE",
		"QXT8 LOGOUT"}));
	EXPECT_EQ(Listing(), Lines{});
	EXPECT_EQ(Mode(kStore), 0700u);
}

TEST_F(OstrelTest, ReportsARefusedLoginAndLogsOutOnce)
{
	struct Case {
		const char* why;
		std::string reply;
		std::string output;
		int logouts;
	} cases[] = {
		{"NO", "$T NO [AUTHENTICATIONFAILED] wrong\r\n",
			"Could not login\nServer Disconnected: Logging out\n", 1},
		{"BAD", "$T BAD what\r\n", "Could not login\nServer Disconnected: Logging out\n", 1},
		{"another tag", "QXT77 OK\r\n", "Could not login\nServer Disconnected: Logging out\n", 1},
		{"BYE first", "* BYE go away\r\n$T NO wrong\r\n", "Server Disconnected: go away\nCould not login\n", 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		ScriptedServer server(Answering({{"LOGIN alice secret", c.reply}}));
		const OstrelRun run = RunOstrel(kAnswers);
		ExpectRun(run, kPrompts + "Connected\n" + c.output, 3);
		EXPECT_EQ(server.Connections(), 1) << "no mailbox connection";
		EXPECT_EQ(server.Count("LOGOUT"), c.logouts);
	}
}

TEST_F(OstrelTest, ReportsAServerThatCannotBeReached)
{
	const OstrelRun run = RunOstrel(kAnswers);
	ExpectRun(run, kPrompts + "Connect error: Connection Failed.\nUnable to connect to imap server\n", 1);

	const OstrelRun nameless = RunOstrel("");
	EXPECT_EQ(nameless.out, kPrompts + "Connect error: Connection Failed.\nUnable to connect to imap server\n")
		<< "input ended before the answers";
	EXPECT_EQ(nameless.status, 1);
}

TEST_F(OstrelTest, RefusesAServerWithoutIMAP4rev1)
{
	ScriptedServer server(Answering({{"CAPABILITY", "* CAPABILITY IMAP4 AUTH=PLAIN\r\n$T OK done\r\n"}}),
		"* OK [CAPABILITY IMAP4rev1] ready\r\n");
	const OstrelRun run = RunOstrel(kAnswers);
	ExpectRun(run, kPrompts
		+ "Connect error: Server Not IMAP4rev1 CapableUnable to connect to imap server\n", 1);
	EXPECT_EQ(server.Lines(0), Lines{"QXT0 CAPABILITY"}) << "nothing further is sent";
}

TEST_F(OstrelTest, ReadsTheAnswersAsWordsAndThePasswordAsALine)
{
	const std::string longPassword(300, 'p');
	const std::string longUser(300, 'u');
	struct Case {
		const char* why;
		std::string input;
		std::string login;
	} cases[] = {
		{"one answer per line", "127.0.0.1\nalice\nsecret\n", "LOGIN alice secret"},
		{"server and user on one line", "127.0.0.1 alice\nsecret\n", "LOGIN alice secret"},
		{"white space before the words", "  \t127.0.0.1\n\n  alice\nsecret\n", "LOGIN alice secret"},
		{"blanks kept in the password", "127.0.0.1\nalice\n  two  words\n",
			"LOGIN alice \"  two  words\""},
		{"an empty password line", "127.0.0.1\nalice\n\n", "LOGIN alice \"\""},
		{"a password of 300 characters", "127.0.0.1\nalice\n" + longPassword + "\n",
			"LOGIN alice " + longPassword.substr(0, 255)},
		{"a user of 300 characters", "127.0.0.1\n" + longUser + "\nsecret\n",
			"LOGIN " + longUser.substr(0, 255) + " secret"},
		{"the end of input before the password", "127.0.0.1\nalice", "LOGIN alice \"\""},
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
	fcntl(master, F_SETFL, O_NONBLOCK);
	char buffer[1024];
	for (ssize_t count; (count = read(master, buffer, sizeof(buffer))) > 0;)
		echoed.append(buffer, static_cast<size_t>(count));
	EXPECT_NE(echoed.find("alice"), std::string::npos) << Visible(echoed);
	EXPECT_EQ(echoed.find("hidden-word"), std::string::npos) << Visible(echoed);
}

TEST_F(OstrelTerminalTest, ReadsAPasswordTypedAheadOfItsPrompt)
{
	ScriptedServer server(StandardReply);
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
	struct sigaction ignore{}, previous{};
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
		ExpectRun(run, kPrompts + "Connected\nLogged in\nConnected\nExists: 3\nRecent: 0\n"
			"Fetching messages:  4 7 9\n"
			"Server Disconnected: Logging out\nServer Disconnected: Logging out\n");
		EXPECT_EQ(server.Lines(1), (Lines{"QXT2 CAPABILITY", "QXT3 LOGIN alice secret",
			"QXT4 SELECT \"INBOX\"", "QXT5 UID SEARCH ALL", "QXT6 UID SEARCH ALL",
			"QXT7 UID FETCH 4 RFC822", "QXT8 UID FETCH 7 RFC822", "QXT9 UID FETCH 9 RFC822",
			"QXT10 CLOSE", "QXT11 LOGOUT"}));
		EXPECT_EQ(server.Lines(0).back(), "QXT12 LOGOUT");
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
		EXPECT_EQ(server.Count("UID FETCH 4 RFC822") + server.Count("UID FETCH 7 RFC822"), 0);
	}
	inbox.push_back({12, MessageText(12)});
	{
		SCOPED_TRACE("one new message");
		ScriptedServer server(Inbox(inbox));
		const OstrelRun run = RunOstrel(kAnswers);
		EXPECT_NE(run.out.find("Fetching messages:  12\n"), std::string::npos) << run.out;
		EXPECT_EQ(server.Lines(1).at(5), "QXT7 UID FETCH 12 RFC822");
		EXPECT_EQ(server.Lines(1).at(6), "QXT8 CLOSE");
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
	EXPECT_EQ(server.Count("UID FETCH 7 RFC822"), 0);
	EXPECT_EQ(server.Lines(1).at(5), "QXT7 UID FETCH 4 RFC822");
	EXPECT_EQ(server.Lines(1).at(6), "QXT8 UID FETCH 9 RFC822");
	EXPECT_EQ(Stored(7), "") << "an existing empty file is kept as it is";
	EXPECT_EQ(ReadFile(std::string(kStore) + "/notes.txt"), "mine");
	EXPECT_EQ(Listing(), (Lines{"message4", "message7", "message9", "notes.txt"}));
}

TEST_F(OstrelTest, StoresMessagesByteForByte)
{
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
	EXPECT_EQ(run.out, kPrompts + "Connected\nLogged in\nConnected\n"
		"Server Disconnected: Logging out\nCould not select INBOX\nServer Disconnected: Logging out\n");
	EXPECT_EQ(run.status, 4);
	EXPECT_EQ(server.Lines(1), (Lines{"QXT2 CAPABILITY", "QXT3 LOGIN alice secret",
		"QXT4 SELECT \"INBOX\"", "QXT5 LOGOUT"}));
	EXPECT_EQ(server.Lines(0).back(), "QXT6 LOGOUT");
}

TEST_F(OstrelTest, ReportsAStoreThatCannotBeOpened)
{
	struct Case {
		const char* why;
		void (*prepare)();
	} cases[] = {
		{"a store that cannot be made", [] { MountFreshBoot(true); }},
		{"a store that cannot be written", [] {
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
		ExpectRun(run, kPrompts + "Connected\nLogged in\n"
			"Could not open message store /boot/home/mail/imap: Read-only file system\n"
			"Server Disconnected: Logging out\n", 4);
		EXPECT_EQ(server.Connections(), 1) << "no mailbox is selected";
		EXPECT_EQ(server.Lines(0).back(), "QXT2 LOGOUT");
	}
}

TEST_F(OstrelTest, StoresNothingForAFetchThatDeliversNoMessage)
{
	// UID 9 answers OK without data, UID 10 with NO, UID 11 with flags only.
	const std::vector<ScriptedMessage> inbox = Messages({4, 9, 10, 11});
	ScriptedServer server(Answering({
		{"UID FETCH 9 RFC822", "$T OK FETCH completed\r\n"},
		{"UID FETCH 10 RFC822", "* 3 FETCH (RFC822 {5}\r\nhello)\r\n$T NO failed\r\n"},
		{"UID FETCH 11 RFC822", "* 4 FETCH (FLAGS (\\Seen))\r\n$T OK FETCH completed\r\n"},
	}, Inbox(inbox)));
	const OstrelRun run = RunOstrel(kAnswers);
	EXPECT_NE(run.out.find("Fetching messages:  4 9 10 11\n"), std::string::npos) << run.out;
	EXPECT_EQ(Listing(), Lines{"message4"}) << "no file holds another message's text";
	EXPECT_EQ(Stored(4), MessageText(4));
}

TEST_F(OstrelTest, ADroppedConnectionLeavesNoFileAndTheNextRunCompletes)
{
	const std::vector<ScriptedMessage> inbox = Messages({4, 9});
	{
		ScriptedServer server(Answering({{"UID FETCH 9 RFC822",
			{"* 2 FETCH (UID 9 RFC822 {400}\r\nFrom: cut off", Reply::Then::Close}}}, Inbox(inbox)));
		const OstrelRun run = RunOstrel(kAnswers);
		EXPECT_EQ(run.status, 4);
		EXPECT_EQ(run.err, "");
		EXPECT_TRUE(Contains(run.out, "Fetching messages:  4 9\n"
			"Could not fetch 1 of 2 new messages: the server closed the connection\n")) << run.out;
	}
	EXPECT_EQ(Listing(), Lines{"message4"});
	ScriptedServer server(Inbox(inbox));
	RunOstrel(kAnswers);
	EXPECT_EQ(server.Count("UID FETCH 4 RFC822"), 0);
	EXPECT_EQ(server.Count("UID FETCH 9 RFC822"), 1);
	EXPECT_EQ(Stored(9), inbox[1].bytes);
}

TEST_F(OstrelTest, AKillInsideALargeLiteralLeavesNoPartialFile)
{
	const std::vector<ScriptedMessage> inbox = {{4, MessageText(4)}, {9, MessageText(9, 24 << 20)}};
	{
		const std::string whole = MailboxReply(inbox, {0, "$T", "UID FETCH 9 RFC822"})->bytes;
		ScriptedServer server(Answering({{"UID FETCH 9 RFC822",
			{whole.substr(0, whole.size() / 2), Reply::Then::Hold}}}, Inbox(inbox)));
		OstrelProcess process(kAnswers);
		ASSERT_TRUE(server.WaitUntilHolding());
		// message4 is named once message9 begins to stream in.
		for (int i = 0; i < 1000 && Listing() != Lines{"message4"}; i++)
			usleep(10000);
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
	ExpectRun(run, kPrompts
		+ "Connect error: Server Not IMAP4rev1 CapableUnable to connect to imap server\n", 1);
	EXPECT_EQ(server.Lines(0), Lines{"QXT0 CAPABILITY"});
}

// The fallback store, as on file systems without unnamed files: a name of
// its own for each file in the making, never a message's name before the
// message is whole; a starting run removes only what dead runs left.
TEST_F(OstrelTest, KeepsTheFilesInTheMakingOfALiveRun)
{
	// Large enough that message4 is named before message9 streams in.
	const std::vector<ScriptedMessage> inbox = {{4, MessageText(4)}, {9, MessageText(9, 5 << 20)}};
	const std::string whole = MailboxReply(inbox, {1, "$T", "UID FETCH 9 RFC822"})->bytes;
	// The second run finds nothing to fetch; it only starts.
	const Script script = [&](const Command& command) {
		if (command.connection >= 2 && command.text == "UID SEARCH ALL")
			return Reply{Tagged(command, "OK SEARCH completed")};
		if (command.text == "UID FETCH 9 RFC822")
			return Reply{whole.substr(0, whole.size() / 2), Reply::Then::Hold};
		return Inbox(inbox)(command);
	};
	MakeStore();
	const pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	waitpid(gone, nullptr, 0);
	const std::string stale = ".ostrel-partial-" + std::to_string(gone) + "-1";
	for (const std::string& name : {std::string(".partial-notes"), stale, std::string(".ostrel-partial-notes")})
		WriteFile(std::string(kStore) + "/" + name, "kept?");

	const Environment noUnnamedFiles = WithStoreFaults({kNoUnnamedFiles});
	{
		ScriptedServer server(script);
		OstrelProcess first(kAnswers, noUnnamedFiles);
		ASSERT_TRUE(server.WaitUntilHolding());
		// message4 is named once message9 begins to stream in.
		for (int i = 0; i < 1000 && Listing().back() != "message4"; i++)
			usleep(10000);
		const std::string inTheMaking = ".ostrel-partial-" + std::to_string(first.Pid()) + "-2";
		EXPECT_EQ(Listing(), (Lines{inTheMaking, ".ostrel-partial-notes", ".partial-notes", "message4"}))
			<< "message9 is not named before it is whole";
		const OstrelRun second = RunOstrel(kAnswers, noUnnamedFiles);
		EXPECT_EQ(second.status, 0);
		EXPECT_EQ(Listing(), (Lines{inTheMaking, ".ostrel-partial-notes", ".partial-notes", "message4"}))
			<< "the live run's file survives another run's start";
		first.Kill();
		first.Finish();
	}
	ScriptedServer again(Inbox(inbox));
	const OstrelRun last = RunOstrel(kAnswers, noUnnamedFiles);
	EXPECT_NE(last.out.find("Fetching messages:  9\n"), std::string::npos) << last.out;
	EXPECT_EQ(Listing(), (Lines{".ostrel-partial-notes", ".partial-notes", "message4", "message9"}));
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
			"Operation not supported\n", "(none)"},
	};
	const std::vector<ScriptedMessage> inbox = Messages({4, 7, 9});
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		MakeStore();
		WriteFile(std::string(kStore) + "/message7", "mine");
		ScriptedServer server(Inbox(inbox));
		const OstrelRun run = RunOstrel(kAnswers, c.environment);
		ExpectRun(run, kPrompts + "Connected\nLogged in\nConnected\nExists: 3\nRecent: 0\n"
			"Fetching messages:  4 9\n" + c.typeLine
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
	EXPECT_NE(run.out.find("Fetching messages:  4 9\nCould not store message9: No space left on device\n"),
		std::string::npos) << run.out;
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
	auto inbox = std::make_shared<std::vector<ScriptedMessage>>();
	for (uint32_t uid = 1; uid <= 300; uid++)
		inbox->push_back({uid * 2, MessageText(uid * 2)});
	auto fetches = std::make_shared<int>(0);
	return [inbox, fetches](const Command& command) {
		if (command.text.rfind("UID FETCH ", 0) != 0)
			return Inbox(*inbox)(command);
		std::string expunges;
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
		if (command.text == "UID SEARCH ALL" && ++*searches == 1)
			return Reply{"* SEARCH 4 7\r\n" + Tagged(command, "OK SEARCH completed")};
		return Inbox(inbox)(command);
	};
}

} // namespace

TEST_F(OstrelTest, StoresEveryMessageWhileAnotherClientExpunges)
{
	const Outcome outcome = ExpectSameBothWays(ExpungingMidway);
	EXPECT_EQ(outcome.run.status, 0);
	EXPECT_EQ(outcome.store.size(), 300u) << "the five expunged after their fetch included";
	EXPECT_NE(outcome.run.out.find("Expunged: 1\nExpunged: 1\nExpunged: 1\nExpunged: 1\nExpunged: 1\n"),
		std::string::npos);
	EXPECT_EQ(outcome.run.out.find("Fetched:"), std::string::npos) << outcome.run.out;
}

TEST_F(OstrelTest, StoresAMessageThatArrivedBetweenTheSearches)
{
	const Outcome outcome = ExpectSameBothWays(ArrivingBetweenTheSearches);
	EXPECT_NE(outcome.run.out.find("Fetching messages:  4 7 9\n"), std::string::npos) << outcome.run.out;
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
	struct Case {
		const char* why;
		std::function<Script()> script;
		void (*prepare)();
	} cases[] = {
		{"two hundred messages", [&] { return Inbox(many); }, nullptr},
		{"some stored already", [&] { return Inbox(many); }, [] {
			MakeStore();
			for (const char* name : {"message1", "message50", "message200"})
				WriteFile(std::string(kStore) + "/" + name, "");
		}},
		{"fetches that deliver nothing, flags and unasked data", [&] {
			return Answering({
				{"UID FETCH 9 RFC822", "$T OK FETCH completed\r\n"},
				{"UID FETCH 10 RFC822", "* 3 FETCH (RFC822 {5}\r\nhello)\r\n$T NO failed\r\n"},
				{"UID FETCH 11 RFC822", "* 4 FETCH (FLAGS (\\Seen))\r\n* 2 EXPUNGE\r\n"
					"$T OK FETCH completed\r\n"},
				{"UID FETCH 12 RFC822", "* 1 FETCH (UID 4 RFC822 {3}\r\nold)\r\n"
					"* 5 FETCH (UID 12 RFC822 {3}\r\nnew)\r\n$T OK FETCH completed\r\n"}},
				Inbox(inbox));
		}, nullptr},
		{"a BYE amid the fetches", [&] {
			return Answering({{"UID FETCH 50 RFC822", "* BYE going down\r\n$T OK done\r\n"}}, Inbox(many));
		}, nullptr},
		{"the connection closed amid the fetches", [&] {
			return Answering({{"UID FETCH 50 RFC822", {"* 50 FETCH (UID 50 RFC822 {90}\r\ncut",
				Reply::Then::Close}}}, Inbox(many));
		}, nullptr},
		{"a message sent in small pieces", [&] {
			const std::string whole = MailboxReply(many, {1, "$T", "UID FETCH 7 RFC822"})->bytes;
			return Answering({{"UID FETCH 7 RFC822", {whole, Reply::Then::Continue, 7}}}, Inbox(many));
		}, nullptr},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		ExpectSameBothWays(c.script, c.prepare);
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
					continue;	// a dead run's, removed by the next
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
