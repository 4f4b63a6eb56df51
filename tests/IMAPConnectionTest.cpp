/*
 * Drives IMAPConnection, and in a few tests IMAPClient and IMAPFolder, against servers run by the
 * test itself, and compares results, printed text and the command lines the server recorded. A
 * ScriptedServer plays fixed replies, in which $T becomes the tag of the command being answered.
 * Tests of memory use instead fork a child that runs the client under an address space limit while
 * a StreamingServer in the parent feeds it. The child reports through its exit status and its
 * standard error. Tags come from one static counter shared by the connections, so expected lines
 * such as QXT1 hold only after that counter has been reset.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "IMAPClient.h"
#include "IMAPConnection.h"
#include "ScriptedServer.h"
#include "StdoutCapture.h"
#include "StreamingServer.h"
#include "TestText.h"

namespace {

using Lines = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so a time-out set on client in one test does not
// reach the next.
class ConnectionTest : public testing::Test {
protected:
	// The counter is static and would otherwise carry on from the previous test. From 0, Connect
	// takes QXT0 for its CAPABILITY and the first command after it is QXT1, which many replies and
	// expectations spell out.
	void SetUp() override { IMAPConnection::tag_counter = 0; }

	// A connection of client that has connected to a server playing script.
	std::unique_ptr<IMAPConnection> Connected(ScriptedServer&)
	{
		// The connection keeps working through the fixture's client, which outlives it, since a
		// test's locals are gone before the fixture is. A failed connect is recorded with
		// EXPECT_TRUE because the ASSERT macros can't be used in a function that returns a value.
		auto connection = std::make_unique<IMAPConnection>(&client);
		StdoutCapture quiet;
		EXPECT_TRUE(connection->Connect());
		return connection;
	}

	IMAPClient client{"127.0.0.1", "alice", "secret"};
};

// The collected responses of one command, each as tag|word|rest.
std::vector<std::string> Collect(IMAPConnection& connection, const char* command, int& result)
{
	// The fields are copied into strings while the list is alive, with line breaks made visible. A
	// response whose three fields are all empty shows as "||"; that is the entry which marks the
	// end of an exchange that was not completed.
	IMAPResponseList responses;
	result = connection.SendCommand(command, responses);
	std::vector<std::string> shown;
	for (const IMAPResponse& response : responses)
		shown.push_back(
			Visible(Bytes(response.tag) + "|" + Bytes(response.word) + "|" + Bytes(response.rest)));
	return shown;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro under AddressSanitizer, while Clang answers through __has_feature. The test
// for __has_feature has a conditional of its own because a preprocessor without it could not parse
// the call in the same expression.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A field of /proc/self/status in kilobytes, such as VmPeak or VmSize.
int64_t StatusKilobytes(const std::string& field)
{
	// The colon is part of the match so that a field whose name merely begins the same is passed
	// over. stoll skips the blanks after it and stops at the unit, so "VmPeak:   20480 kB" gives
	// 20480.
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.starts_with(field + ":"))
			return std::stoll(line.substr(field.size() + 1));
	}
	// Reached when the file can't be read or has no such field. A caller that compares two
	// readings has to rule this value out first, or -1 minus -1 would pass as no growth.
	return -1;
}

// The -1 that status starts with does not satisfy WIFEXITED, so a run that never got as far as
// waitpid fails the callers' first assertion, and err says why.
struct ChildOutcome {
	int status; // as waitpid reports it
	std::string err; // what the child wrote to standard error
};

// Runs body in a child process whose address space may grow by headroom
// bytes at most (no limit under AddressSanitizer, which reserves terabytes
// up front), against the server that serve starts here; body's result is the
// child's exit status. The fork comes before the server's threads: a child
// forked while one of them allocates could wait for ever on a lock of the
// allocator that no thread of its own will let go.
ChildOutcome RunInLimitedChild(
	rlim_t headroom, const StreamingServer::Answer& serve, const std::function<int()>& body)
{
	// The pipe holds the child back until the server has been started, since the fork has to come
	// first. One byte means go; end of file means there is no server.
	int started[2];
	if (pipe2(started, O_CLOEXEC) != 0)
		return {-1, "pipe2 failed"};
	// Standard error goes to a memory file and not to a pipe, so the child can write a long report
	// without blocking although the parent reads nothing until it has ended.
	const int err = memfd_create("child-stderr", MFD_CLOEXEC);
	// Text still waiting in the buffer would be copied into the child by the fork.
	fflush(stdout);
	const pid_t child = fork();
	if (child == 0) {
		// The child must give up its own copy of the writing end. While it held one, the read
		// below would never see end of file, and a server that failed to start would leave the
		// child waiting for ever.
		close(started[1]);
		char listening = 0;
		if (read(started[0], &listening, 1) != 1)
			_exit(98);
		dup2(err, STDERR_FILENO);
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		// The limit is counted from the present size, so what the test program has mapped already
		// does not use up the headroom. VmSize is in kilobytes, hence the factor 1024. With a
		// headroom of 512 << 20, the child can map 512 MiB more before allocations fail.
		if (!kAddressSanitizer) {
			const rlim_t now = static_cast<rlim_t>(StatusKilobytes("VmSize")) * 1024;
			const rlimit limit{now + headroom, now + headroom};
			if (setrlimit(RLIMIT_AS, &limit) != 0)
				_exit(99);
		}
		const int code = body();
		// _exit neither flushes stdio nor runs exit handlers, which belong to the test program in
		// the parent. The flush is therefore done by hand, into /dev/null.
		fflush(stdout);
		_exit(code);
	}
	close(started[0]);
	ChildOutcome outcome{-1, ""};
	{
		// Without a server the child is told nothing and ends at once.
		std::unique_ptr<StreamingServer> server;
		try {
			server = std::make_unique<StreamingServer>(serve);
		} catch (const std::exception& failure) {
			outcome.err = failure.what();
		}
		if (server != nullptr && write(started[1], "1", 1) != 1)
			outcome.err = "cannot start the child";
		// This has to come before waitpid: if no byte was written, closing the last writing end is
		// what wakes the child. The server stays alive until the child has ended, because it is
		// destroyed only at the end of this block.
		close(started[1]);
		waitpid(child, &outcome.status, 0);
	}
	char buffer[4096];
	ssize_t got = 0;
	// The descriptor shares its file offset with the child's copies, and that offset stands where
	// the child stopped writing. pread brings its own offset and so reads from the beginning.
	for (off_t at = 0; (got = pread(err, buffer, sizeof(buffer), at)) > 0; at += got)
		outcome.err.append(buffer, static_cast<size_t>(got));
	close(err);
	return outcome;
}

} // namespace

TEST_F(ConnectionTest, ConnectsWithCapabilityAndTagsEveryCommandInTurn)
{
	ScriptedServer server(StandardReply);
	StdoutCapture output;
	{
		// The inner block ends the connection while output is still capturing, so the LOGOUT sent
		// on destruction and the server's parting text are part of what is checked below.
		auto connection = std::make_unique<IMAPConnection>(&client);
		ASSERT_TRUE(connection->Connect());
		EXPECT_TRUE(connection->IsConnected());
		EXPECT_EQ(connection->Login(), kCommandOK);
		EXPECT_EQ(connection->Noop(), kCommandOK);
	}
	EXPECT_EQ(output.Text(), "Connected\nServer Disconnected: Logging out\n");
	EXPECT_EQ(server.Lines(0),
		(Lines{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret", "QXT2 NOOP", "QXT3 LOGOUT"}));
	// Four commands took QXT0 to QXT3, the LOGOUT on destruction included, which leaves the
	// counter at the next unused number.
	EXPECT_EQ(IMAPConnection::tag_counter, 4);
}

TEST_F(ConnectionTest, RefusesServersWithoutIMAP4rev1)
{
	struct Case {
		const char* why;
		std::string greeting;
		std::string capability;
	} cases[] = {
		{"only inside another atom", "* OK ready\r\n",
			"* CAPABILITY NOTIMAP4rev1X IMAP4rev1X\r\n$T OK done\r\n"},
		{"only in the greeting's code", "* OK [CAPABILITY IMAP4rev1] ready\r\n",
			"* CAPABILITY IMAP4\r\n$T OK done\r\n"},
		{"completed with NO", "* OK ready\r\n", "* CAPABILITY IMAP4rev1\r\n$T NO busy\r\n"},
		{"completed with BAD", "* OK ready\r\n", "* CAPABILITY IMAP4rev1\r\n$T BAD what\r\n"},
		{"completed with another tag", "* OK ready\r\n", "* CAPABILITY IMAP4rev1\r\nQXT99 OK\r\n"},
		{"closed instead", "* OK ready\r\n", ""},
	};
	// The counter is not reset between the cases. Each Connect takes one tag and the NOOP without
	// an endpoint takes none, so the case with the foreign tag QXT99 is answering QXT4.
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		// An empty capability stands for a server that closes the connection where its answer
		// should be.
		const Reply::Then then = c.capability.empty() ? Reply::Then::Close : Reply::Then::Continue;
		ScriptedServer server(Answering({{"CAPABILITY", {c.capability, then}}}), c.greeting);
		StdoutCapture output;
		IMAPConnection connection(&client);
		EXPECT_FALSE(connection.Connect());
		EXPECT_FALSE(connection.IsConnected());
		int result = 0;
		Collect(connection, "NOOP", result);
		EXPECT_EQ(result, kCommandNotCompleted) << "no endpoint is left";
		EXPECT_EQ(output.Text(), "Connect error: Server Not IMAP4rev1 Capable\n");
		// Only CAPABILITY reached the server; the NOOP tried above was not sent.
		EXPECT_EQ(server.Lines(0).size(), 1u);
	}
}

TEST_F(ConnectionTest, ReportsAnUnreachableServerAndKeepsTheEndpointForAnotherTry)
{
	// The first Connect runs before any server has been started. The same object is then used
	// again, which shows that a failed attempt to reach the server does not use up its endpoint,
	// unlike a server refused for its capabilities.
	IMAPConnection connection(&client);
	{
		StdoutCapture output;
		EXPECT_FALSE(connection.Connect());
		EXPECT_EQ(output.Text(), "Connect error: Connection Failed.\n");
	}
	ScriptedServer server(StandardReply);
	StdoutCapture output;
	EXPECT_TRUE(connection.Connect());
	// The second Connect prints the same message as an unreachable server, although the first
	// connection is in place.
	EXPECT_FALSE(connection.Connect()) << "an endpoint connects once";
	EXPECT_EQ(output.Text(), "Connected\nConnect error: Connection Failed.\n");
}

TEST_F(ConnectionTest, TurnsTheCompletionIntoTheResult)
{
	struct Case {
		std::string reply;
		int result;
	} cases[] = {
		{"$T OK fine\r\n", kCommandOK}, {"$T NO refused\r\n", kCommandNO},
		{"$T BAD what\r\n", kCommandBAD}, {"$T ok fine\r\n", kCommandOK}, // keywords in any case
		{"$T No refused\r\n", kCommandNO},
		{"$T OK\r\n", kCommandOther}, // no text: the word is empty
		{"$T PREAUTH x\r\n", kCommandOther},
		{"QXT999 OK fine\r\n", kCommandNotCompleted}, // no such command: the end
		{"* 1 EXISTS\r\n", kCommandNotCompleted}, // then the server closes
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.reply);
		IMAPConnection::tag_counter = 0;
		// The server closes after its reply, so a reply that never completes the command ends with
		// the close and not with a wait for the time-out.
		ScriptedServer server(Answering({{"NOOP", {c.reply, Reply::Then::Close}}}));
		auto connection = Connected(server);
		// -1 is a start value meant to differ from the expected results, so a result left unset
		// would show.
		int result = -1;
		Collect(*connection, "NOOP", result);
		EXPECT_EQ(result, c.result);
	}
}

TEST_F(ConnectionTest, ReadsLiteralsIntoTheLineThatAnnouncesThem)
{
	// In the first case the 19 bytes run from "QXT1 OK x" to "ab": 9 for the false completion, 2
	// for its CR LF, 2 for "* ", 1 for LF, 1 for "*", 2 for CR LF and 2 for "ab". The ")" is the
	// first byte read as a line again. With {5} the literal is "ab{12", so the "}" that follows
	// has no opening brace in its own part of the line and announces nothing.
	struct Case {
		const char* why;
		std::string reply;
		std::vector<std::string> collected;
	} cases[] = {
		{"a literal holding CR LF, asterisks and a completion",
			"* 1 FETCH (RFC822 {19}\r\nQXT1 OK x\r\n* \n*\r\nab)\r\n$T OK done\r\n",
			{"*|1|FETCH (RFC822 {19}\\r\\nQXT1 OK x\\r\\n* \\n*\\r\\nab)", "QXT1|OK|done"}},
		{"two literals on one line", "* 2 FETCH (A {2}\r\nxy B {3}\r\nz\nw)\r\n$T OK done\r\n",
			{"*|2|FETCH (A {2}\\r\\nxy B {3}\\r\\nz\\nw)", "QXT1|OK|done"}},
		{"{0} reads nothing and goes on with the next line",
			"* 3 FETCH (A {0}\r\n)\r\n$T OK done\r\n", {"*|3|FETCH (A {0}\\r\\n)", "QXT1|OK|done"}},
		{"a count that is no number", "* 4 X {abc}\r\nnext\r\n$T OK done\r\n",
			{"*|4|X {abc}\\r\\nnext", "QXT1|OK|done"}},
		{"a closing brace without an opening one", "* 5 X }\r\n$T OK done\r\n",
			{"*|5|X }", "QXT1|OK|done"}},
		{"an announcement ending in LF alone is no literal", "* 6 X {3}\nab\r\n$T OK done\r\n",
			{"*|6|X {3", "||"}},
		{"bytes of a literal never announce another",
			"* 7 FETCH (A {5}\r\nab{12}\r\n$T OK done\r\n",
			{"*|7|FETCH (A {5}\\r\\nab{12}", "QXT1|OK|done"}},
		{"a line of one byte ends the exchange", "x\n", {"||"}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		// Some replies and expectations contain QXT1 literally, so NOOP has to get that tag in
		// each case.
		IMAPConnection::tag_counter = 0;
		ScriptedServer server(Answering({{"NOOP", c.reply}}));
		auto connection = Connected(server);
		int result = 0;
		EXPECT_EQ(Collect(*connection, "NOOP", result), c.collected);
	}
}

TEST_F(ConnectionTest, ReadsALiteralSentInManySmallPieces)
{
	// Each line of the message looks both like the completion of the command and like the
	// announcement of a literal, so reading has to go by the count alone. The message is 44,890
	// bytes long, and in pieces of 997 bytes the cuts fall at changing places within the lines.
	std::string message;
	for (int i = 0; i < 2000; i++)
		message += "line " + std::to_string(i) + " QXT1 OK {3}\r\n";
	ScriptedServer server(Answering({{"NOOP",
		{"* 1 FETCH (RFC822 " + Literal(message) + ")\r\n$T OK done\r\n", Reply::Then::Continue,
			997}}}));
	auto connection = Connected(server);
	IMAPResponseList responses;
	ASSERT_EQ(connection->SendCommand("NOOP", responses), kCommandOK);
	// Two responses, the FETCH and the completion: none of the 2000 lines inside the literal was
	// taken for a response.
	ASSERT_EQ(responses.size(), 2u);
	EXPECT_EQ(Bytes(responses[0].rest),
		"FETCH (RFC822 {" + std::to_string(message.size()) + "}\r\n" + message + ")");
}

// A line that did not come whole is no data: only the empty line of the
// end stands in its place.
TEST_F(ConnectionTest, DropsALineThatTheServerCutShort)
{
	ScriptedServer server(
		Answering({{"NOOP", {"* 1 FETCH (RFC822 {20}\r\nhello", Reply::Then::Close}},
			{"UID SEARCH ALL", {"* OK fine\r\n* SEARCH 4 7 1", Reply::Then::Close}}}));
	auto connection = Connected(server);
	int result = 0;
	EXPECT_EQ(Collect(*connection, "NOOP", result), (std::vector<std::string>{"||"}));
	EXPECT_EQ(result, kCommandNotCompleted);
	EXPECT_STREQ(connection->Ending(), "the server closed the connection");
	// The first connection was closed by its server, so the second script needs a new one. Here
	// the cut falls inside a number: the "1" could be the start of 12, and a caller given this
	// line would act on a message the server never named.
	auto searching = Connected(server);
	EXPECT_EQ(Collect(*searching, "UID SEARCH ALL", result),
		(std::vector<std::string>{"*|OK|fine", "||"}));
	EXPECT_EQ(result, kCommandNotCompleted);
}

TEST_F(ConnectionTest, AHugeAnnouncedLiteralCostsNothingUntilItsBytesCome)
{
	ScriptedServer server(
		Answering({{"NOOP", {"* 1 FETCH (RFC822 {2000000000}\r\nabc", Reply::Then::Close}}}));
	auto connection = Connected(server);
	// Address space, not resident pages: an allocation made up front and
	// never touched shows only there.
	const int64_t before = StatusKilobytes("VmPeak");
	// The first reading is taken after the connect, so that what connecting needs is not counted
	// as growth.
	int result = 0;
	const auto collected = Collect(*connection, "NOOP", result);
	// VmPeak is a high-water mark that does not fall, so even a buffer allocated and released
	// again within the command would show here.
	const int64_t after = StatusKilobytes("VmPeak");
	EXPECT_EQ(result, kCommandNotCompleted);
	EXPECT_EQ(collected.back(), "||");
	// Rules out the -1 of a missing field, with which the comparison below would mean nothing.
	ASSERT_GT(before, 0);
	// The bound is 64 MiB, while the announced 2,000,000,000 bytes would be about 1,953,000
	// kilobytes.
	EXPECT_LT(after - before, 64 * 1024) << "kilobytes of address space grown";
}

TEST_F(ConnectionTest, RefusesCommandTextsWithLineBreaks)
{
	ScriptedServer server(StandardReply);
	auto connection = Connected(server);
	// Sent as it stands, the first text would reach the server as two lines, the second a LOGOUT
	// that nobody is waiting for.
	for (const char* text : {"NOOP\r\nLOGOUT", "NOOP\n", "\rNOOP"}) {
		SCOPED_TRACE(Visible(text));
		// The list starts with one entry, so that clearing it or adding to it would both change
		// the size.
		IMAPResponseList responses(1);
		const int32_t tag = IMAPConnection::tag_counter;
		EXPECT_EQ(connection->SendCommand(text, responses), kCommandBAD);
		EXPECT_EQ(responses.size(), 1u) << "the list is left as it was";
		EXPECT_EQ(IMAPConnection::tag_counter, tag) << "no tag is taken";
	}
	EXPECT_EQ(connection->Noop(), kCommandOK);
	// The NOOP has QXT1, the tag next in turn after CAPABILITY, although three texts were refused
	// in between.
	EXPECT_EQ(server.Lines(0), (Lines{"QXT0 CAPABILITY", "QXT1 NOOP"}));
}

TEST_F(ConnectionTest, EachTicketCollectsItsOwnResultWhateverTheOrder)
{
	// The server stays silent on the first command and answers both on the second, the later one
	// first. Collecting check therefore meets QXT2 NO at once, and the QXT1 OK behind it must
	// still be there for noop.
	ScriptedServer server([](const Command& command) -> Reply {
		if (command.tag == "QXT1")
			return Reply("");
		if (command.tag == "QXT2")
			return Reply("QXT2 NO busy\r\nQXT1 OK done\r\n");
		return StandardReply(command);
	});
	auto connection = Connected(server);
	const IMAPConnection::Ticket noop = connection->Send("NOOP");
	const IMAPConnection::Ticket check = connection->Send("CHECK");
	// A refused text yields a ticket that can be collected like any other and gives kCommandBAD,
	// so a caller may send first and look at the result later.
	EXPECT_EQ(connection->Send("NOOP\r\n"), IMAPConnection::kRefused);
	EXPECT_EQ(connection->Collect(IMAPConnection::kRefused), kCommandBAD);
	EXPECT_EQ(connection->Collect(check), kCommandNO);
	EXPECT_EQ(connection->Collect(noop), kCommandOK);
	EXPECT_EQ(connection->Collect(noop), kCommandNotCompleted) << "a ticket is collected once";
	EXPECT_EQ(connection->Noop(), kCommandOK);
}

TEST_F(ConnectionTest, SendsNothingWithoutAnEndpoint)
{
	// Connect is never called here. The commands must fail without taking a tag and without adding
	// a response to the list.
	IMAPConnection connection(&client);
	IMAPResponseList responses;
	EXPECT_EQ(connection.SendCommand("NOOP", responses), kCommandNotCompleted);
	EXPECT_EQ(connection.Login(), kCommandNotCompleted);
	EXPECT_TRUE(responses.empty());
	EXPECT_EQ(IMAPConnection::tag_counter, 0);
}

TEST_F(ConnectionTest, HandlesByeFromAnyCommand)
{
	ScriptedServer server(Answering(
		{{"NOOP", "* BYE shutting down now\r\n$T OK\r\n"}, {"CHECK", "* BYE\r\n$T OK done\r\n"}}));
	StdoutCapture output;
	{
		// The connection ends inside this block so that its destructor has run before the output
		// and the server's record are examined.
		IMAPConnection connection(&client);
		ASSERT_TRUE(connection.Connect());
		// CHECK has to come first: after the BYE with text in the answer to NOOP, the connection
		// counts as closed and nothing more could be tried on it.
		connection.SendCommand("CHECK");
		EXPECT_TRUE(connection.IsConnected()) << "a BYE without text is not recognised";
		connection.Noop();
		EXPECT_FALSE(connection.IsConnected());
	}
	EXPECT_EQ(output.Text(), "Connected\nServer Disconnected: shutting down now\n");
	EXPECT_EQ(server.Count("LOGOUT"), 0) << "no LOGOUT after the server's BYE";
}

TEST_F(ConnectionTest, QuotesLoginDataUnlessItIsAnAtom)
{
	struct Case {
		const char* user;
		const char* password;
		const char* line;
	} cases[] = {
		{"alice", "secret", "QXT1 LOGIN alice secret"},
		{"alice", "two words", "QXT1 LOGIN alice \"two words\""},
		{"alice", "", "QXT1 LOGIN alice \"\""},
		{"al\"ice", "back\\slash\\", "QXT1 LOGIN \"al\\\"ice\" \"back\\\\slash\\\\\""},
		{"a(b)", "{5}", "QXT1 LOGIN \"a(b)\" \"{5}\""},
		{"a%b*", "x]", "QXT1 LOGIN \"a%b*\" \"x]\""},
		{"cafe", "p@ss!#$&'+,-./:;<=>?^_`|~", "QXT1 LOGIN cafe p@ss!#$&'+,-./:;<=>?^_`|~"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.line);
		IMAPConnection::tag_counter = 0;
		ScriptedServer server(StandardReply);
		// The account data are given to the constructor, so each case needs a client of its own in
		// place of the fixture's.
		IMAPClient account("127.0.0.1", c.user, c.password);
		StdoutCapture quiet;
		IMAPConnection connection(&account);
		ASSERT_TRUE(connection.Connect());
		EXPECT_EQ(connection.Login(), kCommandOK);
		EXPECT_EQ(server.Lines(0).at(1), c.line);
	}
}

TEST_F(ConnectionTest, AcceptsIMAP4rev1AsAWholeAtomInAnyCase)
{
	// The list also holds doubled and trailing blanks, and an answer in two CAPABILITY lines of
	// which only the second has the atom. A near miss in one line must not spoil a match in a
	// later one.
	for (const char* capability : {
			 "* CAPABILITY IMAP4REV1\r\n",
			 "* CAPABILITY imap4rev1\r\n",
			 "* capability IDLE IMAP4rev1\r\n",
			 "* CAPABILITY IDLE IMAP4rev1\n", // a bare LF keeps the last atom
			 "* CAPABILITY IMAP4rev1\n",
			 "* CAPABILITY  IMAP4rev1 \r\n",
			 "* CAPABILITY NOTIMAP4rev1X\r\n* CAPABILITY AUTH=PLAIN IMAP4rev1\r\n",
		 }) {
		SCOPED_TRACE(Visible(capability));
		ScriptedServer server(
			Answering({{"CAPABILITY", std::string(capability) + "$T OK done\r\n"}}));
		StdoutCapture output;
		IMAPConnection connection(&client);
		EXPECT_TRUE(connection.Connect());
		EXPECT_EQ(output.Text(), "Connected\n");
	}
}

TEST_F(ConnectionTest, SendsNoLoginWhenTheServerDisablesIt)
{
	// The atom counts wherever it stands, in any case and also in a CAPABILITY line after the one
	// that names IMAP4rev1. Longer atoms that merely contain it do not count.
	struct Case {
		std::string capability;
		bool disabled;
	} cases[] = {
		{"* CAPABILITY IMAP4rev1 LOGINDISABLED\r\n", true},
		{"* CAPABILITY IMAP4rev1 logindisabled\r\n", true},
		{"* CAPABILITY IMAP4rev1 LOGINDISABLED\n", true},
		{"* CAPABILITY LoginDisabled IMAP4rev1\r\n", true},
		{"* CAPABILITY IMAP4rev1\r\n* CAPABILITY LOGINDISABLED\r\n", true},
		{"* CAPABILITY IMAP4rev1 XLOGINDISABLED LOGINDISABLEDX\r\n", false},
		{"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n", false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(Visible(c.capability));
		ScriptedServer server(Answering({{"CAPABILITY", c.capability + "$T OK done\r\n"}}));
		auto connection = Connected(server);
		// Login gives the same kCommandNO as a refusal by the server would, so only the server's
		// record of lines shows that the password was not sent.
		EXPECT_EQ(connection->Login(), c.disabled ? kCommandNO : kCommandOK);
		EXPECT_EQ(server.Count("LOGIN alice secret"), c.disabled ? 0 : 1);
	}
}

TEST_F(ConnectionTest, ForgetsLoginDisabledOnTheNextConnect)
{
	IMAPConnection connection(&client);
	StdoutCapture quiet;
	{
		// This server disables LOGIN and also lacks IMAP4rev1, so Connect fails after
		// LOGINDISABLED has been read. The block ends the server, so that the next Connect meets
		// the other one.
		ScriptedServer refusing(
			Answering({{"CAPABILITY", "* CAPABILITY IMAP4 LOGINDISABLED\r\n$T OK done\r\n"}}));
		ASSERT_FALSE(connection.Connect());
	}
	ScriptedServer server(StandardReply);
	ASSERT_TRUE(connection.Connect());
	EXPECT_EQ(connection.Login(), kCommandOK);
	EXPECT_EQ(server.Count("LOGIN alice secret"), 1);
}

// Time-outs.

TEST_F(ConnectionTest, ASilentServerIsRefusedAtConnect)
{
	struct Case {
		const char* why;
		std::string greeting;
		std::string capability; // then the server stalls
	} cases[] = {
		{"neither greeting nor answer", "", ""},
		{"a greeting, then silence", "* OK ready\r\n", ""},
		{"capability data without its completion", "* OK ready\r\n", "* CAPABILITY IMAP4rev1\r\n"},
	};
	// Each case waits this time-out through, so it is kept short.
	client.SetTimeout(std::chrono::seconds(1));
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		IMAPConnection::tag_counter = 0;
		ScriptedServer server(
			Answering({{"CAPABILITY", {c.capability, Reply::Then::Stall}}}), c.greeting);
		{
			StdoutCapture output;
			IMAPConnection connection(&client);
			EXPECT_FALSE(connection.Connect());
			EXPECT_EQ(connection.Noop(), kCommandNotCompleted);
			EXPECT_EQ(output.Text(), "Connect error: Server Not IMAP4rev1 Capable\n");
		}
		// The record is read only after the server has seen the connection close. Before that, a
		// LOGOUT still on its way could be missed and the check would pass too early.
		ASSERT_TRUE(server.WaitUntilAllClosed());
		EXPECT_EQ(server.Lines(0), Lines{"QXT0 CAPABILITY"});
	}
}

TEST_F(ConnectionTest, ASilentServerEndsTheConnectionForGood)
{
	struct Case {
		const char* why;
		std::string reply; // to NOOP, then the server stalls
	} cases[] = {
		{"no answer at all", ""},
		{"a line that stops halfway", "* 1 FETCH (FLAGS ("},
		{"a literal that stops halfway", "* 1 FETCH (RFC822 {10}\r\nhello"},
		{"silence after a whole response", "* 1 EXISTS\r\n"},
	};
	// The cases differ in where the silence begins: before a response, within a line, within a
	// literal and between two responses. All of them must end in the same state.
	client.SetTimeout(std::chrono::seconds(1));
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		IMAPConnection::tag_counter = 0;
		ScriptedServer server(Answering({{"NOOP", {c.reply, Reply::Then::Stall}}}));
		auto connection = Connected(server);
		int result = 0;
		Collect(*connection, "NOOP", result);
		EXPECT_EQ(result, kCommandNotCompleted);
		// The second command must fail as well: an answer arriving late to the first could
		// otherwise be read as the answer to this one.
		Collect(*connection, "NOOP", result);
		EXPECT_EQ(result, kCommandNotCompleted) << "the endpoint is closed";
		EXPECT_EQ(connection->Login(), kCommandNotCompleted);
		connection.reset(); // nor does its LOGOUT go out
		ASSERT_TRUE(server.WaitUntilAllClosed());
		EXPECT_EQ(server.Lines(0), (Lines{"QXT0 CAPABILITY", "QXT1 NOOP"}));
	}
}

TEST_F(ConnectionTest, ASlowButMovingTransferNeverTimesOut)
{
	// One byte at a time with a pause between: the whole answer takes many
	// time-outs, no gap comes near one.
	std::string message;
	for (int i = 0; i < 1000; i++)
		message += "line " + std::to_string(i) + "\r\n";
	// Far above any pause of a loaded machine, far below the whole answer.
	client.SetTimeout(std::chrono::milliseconds(400));
	// The message alone is 9,890 bytes, sent one by one with a pause after each. The transfer only
	// succeeds if the time-out is counted anew whenever bytes arrive and not from the start of the
	// command.
	ScriptedServer server(Answering({{"NOOP",
		{"* 1 FETCH (RFC822 " + Literal(message) + ")\r\n$T OK done\r\n", Reply::Then::Continue,
			1}}}));
	auto connection = Connected(server);
	IMAPResponseList responses;
	ASSERT_EQ(connection->SendCommand("NOOP", responses), kCommandOK);
	ASSERT_EQ(responses.size(), 2u);
	EXPECT_EQ(Bytes(responses[0].rest), "FETCH (RFC822 " + Literal(message) + ")");
	EXPECT_EQ(connection->Noop(), kCommandOK);
}

// Bounded memory.

TEST_F(ConnectionTest, EndlessServerInputEndsTheConnectionWithoutAnException)
{
	// Here each line is short and complete, so no limit on one line can stop the flood; what has
	// to be bounded is the sum of the responses collected.
	std::string flood;
	for (int i = 0; i < 4096; i++)
		flood += "* 1 RECENT\r\n";
	// There is no line break in this piece, so repeated after a start without one it makes a
	// single line that never ends.
	const std::string bytes(64 * 1024, 'x');
	// Both results are packed into one exit status: the tens hold that of the flooded command, the
	// units that of the next. The 1 returned for a failed Connect marks a run that never reached
	// the flood.
	auto collecting = [](IMAPClient& account) {
		IMAPConnection connection(&account);
		if (!connection.Connect())
			return 1;
		int first = 0;
		{
			// The list is destroyed before the next command, so what it collected is released by
			// then.
			IMAPResponseList responses;
			first = connection.SendCommand("NOOP", responses);
		}
		return 10 * first + connection.Noop();
	};
	auto intoAString = [](IMAPClient& account) {
		IMAPFolder folder("INBOX");
		if (account.Select(folder) != kCommandOK)
			return 1;
		// The text put in beforehand must survive a failed fetch: neither part of the message nor
		// an emptied string may be left, and delivered must be false. Otherwise the run ends with
		// 2.
		BString message("kept");
		bool delivered = true;
		const int first = folder.UIDFetch(message, 1, delivered);
		if (delivered || !(message == "kept"))
			return 2;
		return 10 * first + folder.UIDFetch(message, 1, delivered);
	};
	// piece is a reference to flood or bytes, which have to outlive the table.
	struct Case {
		const char* why;
		std::string start; // the answer to NOOP or UID FETCH 1, then piece for ever
		const std::string& piece;
		std::function<int(IMAPClient&)> run;
		bool needsLimit; // grows without bound unless address space is limited
	} cases[] = {
		{"a line longer than the limit", "* 1 FETCH (FLAGS ", bytes, collecting, false},
		{"untagged lines without end, collected", "", flood, collecting, false},
		{"a literal larger than memory", "* 1 FETCH (RFC822 {4000000000}\r\n", bytes, collecting,
			true},
		{"a literal larger than memory, fetched into a string",
			"* 1 FETCH (UID 1 RFC822 {4000000000}\r\n", bytes, intoAString, true},
	};
	client.SetTimeout(std::chrono::seconds(20));
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		// With the sanitizer no limit is set on the child, and these two literals would then be
		// taken in until the machine itself ran out.
		if (c.needsLimit && kAddressSanitizer)
			continue;
		IMAPConnection::tag_counter = 0;
		// Only the two commands under test get the endless answer. Connecting, selecting and the
		// like are answered in the usual way, so the run can get that far.
		const auto serve = [&c](int fd, const Command& command) {
			if (command.text != "NOOP" && command.text != "UID FETCH 1 RFC822")
				return StreamingServer::SendStandard(fd, command);
			return SendAll(fd, c.start) && StreamingServer::SendForever(fd, c.piece);
		};
		// The headroom is 512 MiB, while the announced 4,000,000,000 bytes are about 3,815 MiB, so
		// the allocation is bound to fail somewhere within the literal.
		const ChildOutcome outcome =
			RunInLimitedChild(512 << 20, serve, [&] { return c.run(client); });
		// An exception that nobody caught would end the child by a signal, which fails here before
		// the exit status is looked at.
		ASSERT_TRUE(WIFEXITED(outcome.status)) << "wait status " << outcome.status;
		EXPECT_EQ(WEXITSTATUS(outcome.status), 10 * kCommandNotCompleted + kCommandNotCompleted)
			<< "the first result and the next one's";
		EXPECT_EQ(outcome.err, "");
	}
}

TEST_F(ConnectionTest, GivesUpOnAServerThatStopsReading)
{
	// The first NOOP is answered, and from then on the server keeps the connection open without
	// reading.
	ScriptedServer server(Answering({{"NOOP", {"$T OK done\r\n", Reply::Then::Hold}}}));
	client.SetTimeout(std::chrono::milliseconds(300));
	auto connection = Connected(server);
	ASSERT_EQ(connection->Noop(), kCommandOK);
	// Far more than the sockets between us hold.
	const std::string huge = "X-" + std::string(64 << 20, 'a');
	// The 64 MiB fill the buffers of the sockets, after which writing makes no progress. The
	// time-out has to cover this direction too, or the call would hang for ever.
	EXPECT_EQ(connection->SendCommand(huge.c_str()), kCommandNotCompleted);
	EXPECT_STREQ(connection->Ending(), "the server took nothing for 300 ms");
	EXPECT_EQ(connection->Noop(), kCommandNotCompleted) << "for good";
}

// A mailbox that goes away with fetches in flight reads their messages
// into nothing on its way out.
TEST_F(ConnectionTest, AMailboxDestroyedWithFetchesInFlightHoldsNoneOfTheirMessages)
{
	// The sanitizer's own mappings would also count in VmPeak.
	if (kAddressSanitizer)
		GTEST_SKIP() << "AddressSanitizer's shadow memory hides what the code itself holds";
	// A message is a whole number of pieces, 100 of 1 MiB, so the loop below sends exactly the
	// announced count. One piece more or less would move the closing parenthesis into or out of
	// the literal.
	constexpr size_t kMessage = 100 << 20;
	const std::string piece(1 << 20, 'm');
	const auto serve = [&](int fd, const Command& command) {
		if (command.text.rfind("UID FETCH ", 0) != 0)
			return StreamingServer::SendStandard(fd, command);
		// "UID FETCH " has 10 characters, so the number starts at index 10 and runs to the next
		// blank: "UID FETCH 2 RFC822" gives "2".
		const std::string uid = command.text.substr(10, command.text.find(' ', 10) - 10);
		bool sent = SendAll(fd,
			"* " + uid + " FETCH (UID " + uid + " RFC822 {" + std::to_string(kMessage) + "}\r\n");
		for (size_t at = 0; sent && at < kMessage; at += piece.size())
			sent = SendAll(fd, piece);
		return sent && SendAll(fd, ")\r\n" + command.tag + " OK done\r\n");
	};
	const ChildOutcome outcome = RunInLimitedChild(1 << 30, serve, [&] {
		// Measured inside the child, so the threads and buffers of the server, which run in the
		// parent, do not count.
		const int64_t before = StatusKilobytes("VmPeak");
		{
			// Leaving this block destroys the folder while its three fetches are still
			// uncollected, and the second reading comes after that. The callbacks keep nothing, so
			// growth can only come from the reading itself.
			IMAPFolder folder("INBOX");
			if (client.Select(folder) != kCommandOK)
				return 1;
			for (uint32_t uid = 1; uid <= 3; uid++)
				folder.SendUIDFetch(uid, {[](int64_t) {}, [](const char*, size_t) {}});
		}
		// Far below one message.
		return StatusKilobytes("VmPeak") - before < (16 << 10) ? 0 : 2;
	});
	ASSERT_TRUE(WIFEXITED(outcome.status)) << "wait status " << outcome.status;
	// 300 MiB pass through in all, and the child accepts less than 16 MiB (16 << 10 kilobytes) of
	// growth. Status 1 means that the Select failed, 2 that memory grew too much.
	EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << "grew by a message or more";
	EXPECT_EQ(outcome.err, "");
}

namespace {

// The number of places in this process's readable memory, outside skip,
// where one of needles lies. Regions larger than a gigabyte are a
// sanitizer's shadow, which holds no bytes of the program's own.
int CopiesInMemory(
	const std::vector<std::string_view>& needles, std::vector<std::span<const char>> skip)
{
	// The buffer is mapped by itself, so that its address range is known exactly and can be
	// skipped. Bytes read into it are copies too and would otherwise be counted again.
	constexpr size_t kPiece = 1 << 20;
	constexpr uint64_t kLargestRegion = uint64_t{1} << 30;
	// Its own bytes are those of the memory read last.
	void* mapped =
		mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mapped == MAP_FAILED)
		return -1;
	char* piece = static_cast<char*>(mapped);
	skip.emplace_back(piece, kPiece);
	// The regions are listed completely before any of them is read, since the list would otherwise
	// change under the reader as its own strings grow.
	std::vector<std::pair<uint64_t, uint64_t>> regions;
	{
		std::ifstream maps("/proc/self/maps");
		std::string line;
		while (std::getline(maps, line)) {
			uint64_t start = 0, end = 0;
			char permissions[5] = {};
			if (sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &start, &end, permissions) == 3
				&& permissions[0] == 'r' && end - start <= kLargestRegion)
				regions.emplace_back(start, end);
		}
	}
	// The longest needle decides how far two successive pieces must overlap.
	size_t longest = 0;
	for (const std::string_view needle : needles)
		longest = std::max(longest, needle.size());
	// A match is judged by its first byte alone, and a range includes its start but not its end.
	const auto skipped = [&skip](uint64_t address) {
		return std::ranges::any_of(skip, [address](std::span<const char> range) {
			const auto start = reinterpret_cast<uint64_t>(range.data());
			return address >= start && address < start + range.size();
		});
	};
	// Reading through this file makes an unreadable page a failed pread, where following a pointer
	// to it would end the process.
	const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
	int copies = 0;
	for (const auto& [start, end] : regions) {
		for (uint64_t at = start; at < end;) {
			const ssize_t got =
				pread(memory, piece, std::min<uint64_t>(kPiece, end - at), static_cast<off_t>(at));
			// The rest of a region is left out once a read in it fails.
			if (got <= 0)
				break;
			const std::string_view read(piece, static_cast<size_t>(got));
			for (const std::string_view needle : needles) {
				// The search goes on one byte after each match, so matches that overlap are
				// counted too.
				for (size_t found = read.find(needle); found != std::string_view::npos;
					 found = read.find(needle, found + 1))
					copies += skipped(at + found) ? 0 : 1;
			}
			// Pieces overlap, so that a copy across two is read whole.
			if (at + static_cast<uint64_t>(got) >= end || static_cast<size_t>(got) <= longest)
				break;
			// The next piece starts longest - 1 bytes before the end of this one. With needles of
			// 256 bytes that is an overlap of 255: enough to catch a copy lying across the border,
			// too little to hold a whole one and count it twice. The check above keeps this step
			// positive.
			at += static_cast<uint64_t>(got) - longest + 1;
		}
	}
	close(memory);
	// The buffer still holds the memory read last. explicit_bzero is used because a plain memset
	// before the unmapping could be optimized away.
	explicit_bzero(piece, kPiece);
	munmap(piece, kPiece);
	return copies;
}

} // namespace

// Once LOGIN has gone out on both connections and the client is gone, no
// copy of the password is left in memory, wherever the login went: not in
// the client, not in the buffer it was sent from, not in a block a growing
// string left. The client runs in a child of its own with the password
// made there, so that the server's copies (in this process) are no
// concern; the child first checks that a copy left on the heap is found.
TEST_F(ConnectionTest, LeavesNoCopyOfThePasswordInMemory)
{
	// The joining text decides how the password has to be sent: letters alone are an atom, a quote
	// or a blank needs quoting, and a byte above 127 or a CR calls for a literal.
	struct Case {
		const char* why;
		const char* capabilities;
		const char* between; // joins the three random parts of the password
	} cases[] = {
		{"an atom", "IMAP4rev1", ""},
		{"a quoted string", "IMAP4rev1", " \""},
		{"a literal after the go-ahead", "IMAP4rev1", "\xe9"},
		{"a literal without a go-ahead", "IMAP4rev1 LITERAL+", "\r"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		IMAPConnection::tag_counter = 0;
		const auto serve = [&c](int fd, const Command& command) {
			// The rest of a LOGIN that announced a literal comes as a line of its own.
			static thread_local std::string login;
			// login holds the tag from the line that announced the literal until the line with its
			// bytes, which has no tag of its own. exchange empties it, so the line after that is
			// treated as a command again. Being thread_local, it is not shared between connections
			// served by different threads.
			if (!login.empty())
				return SendAll(fd, std::exchange(login, "") + " OK LOGIN completed\r\n");
			if (command.text == "CAPABILITY") {
				return SendAll(fd,
					"* CAPABILITY " + std::string(c.capabilities) + "\r\n" + command.tag
						+ " OK done\r\n");
			}
			// A password of 770 bytes is announced by {770}, for which the client awaits the
			// go-ahead, or by {770+}, after which it sends on at once. In the second case nothing
			// may be answered here, or the "+" line would stand before the completion.
			if (command.text.starts_with("LOGIN ") && command.text.ends_with("}")) {
				login = command.tag;
				return command.text.ends_with("+}") || SendAll(fd, "+ go ahead\r\n");
			}
			return StreamingServer::SendStandard(fd, command);
		};
		const ChildOutcome outcome = RunInLimitedChild(256 << 20, serve, [&c] {
			constexpr size_t kPart = 256; // more than any buffer holds before LOGIN
			constexpr size_t kPage = 4096;
			// At most 772 bytes of the page are used. The rest stays zero as mapped, which ends
			// the password as a C string.
			void* mapped =
				mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
			if (mapped == MAP_FAILED || random < 0)
				return 90;
			char* password = static_cast<char*>(mapped);
			const size_t between = strlen(c.between);
			// The three parts are searched for one by one, because quoting puts backslashes
			// between them: a quoted copy no longer contains the whole password in one run, but
			// still each part.
			std::vector<std::string_view> parts;
			for (size_t part = 0, at = 0; part < 3; part++) {
				if (read(random, password + at, kPart) != static_cast<ssize_t>(kPart))
					return 91;
				// Random bytes are turned into letters, so only the joining text can affect how
				// the password is sent, and no zero byte cuts it short. The cast to unsigned keeps
				// the remainder from being negative.
				for (size_t i = at; i < at + kPart; i++)
					password[i] =
						static_cast<char>('a' + static_cast<unsigned char>(password[i]) % 26);
				parts.emplace_back(password + at, kPart);
				at += kPart;
				if (part < 2) {
					memcpy(password + at, c.between, between);
					at += between;
				}
			}
			close(random);
			// The page with the password itself is left out of the search, since it has to stay
			// readable until the end.
			const std::vector<std::span<const char>> own = {{password, kPage}};
			// One part is put on the heap on purpose. Unless the search finds exactly this one
			// copy, a later count of 0 would prove nothing, and the child gives up with 92.
			auto* left = new char[kPart];
			memcpy(left, parts[1].data(), kPart);
			// Written before the reading, whatever the optimizer sees.
			asm volatile("" : : "r"(left) : "memory");
			const bool found = CopiesInMemory(parts, own) == 1;
			// Overwritten before it is released, or this copy would be found again by the search
			// at the end.
			explicit_bzero(left, kPart);
			delete[] left;
			if (!found)
				return 92;
			int result = 0;
			{
				// The block ends the client and the folder before the second search, which looks
				// for what they left behind in released memory as well.
				IMAPClient client("127.0.0.1", "alice", password);
				// This brings in the second connection, with a LOGIN of its own, whose buffers are
				// searched along with those of the first.
				client.SetMailboxConnectionAhead(true);
				IMAPFolder folder("INBOX");
				if (!client.Connect() || client.Login() != kCommandOK
					|| client.Select(folder) != kCommandOK)
					result = 93;
				client.CloseAndLogout(folder);
			}
			const int copies = CopiesInMemory(parts, own);
			explicit_bzero(password, kPage);
			munmap(password, kPage);
			// A failed step takes precedence over the count. The count is capped at 80 to stay
			// apart from the codes from 90 up, and because an exit status keeps only 8 bits: 256
			// copies would otherwise read as 0.
			return result != 0 ? result : std::min(copies, 80);
		});
		ASSERT_TRUE(WIFEXITED(outcome.status)) << "wait status " << outcome.status;
		EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << "copies found, or the failed step (90 and up)";
		EXPECT_EQ(outcome.err, "");
	}
}
