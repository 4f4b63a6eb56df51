// The real tool against servers that misbehave: it must end with the usual
// messages and status, write nothing to standard error, and leave a store
// that holds complete messages only.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BothWays.h"
#include "MessageStore.h"
#include "OstrelProcess.h"
#include "ScriptedServer.h"
#include "TestNamespace.h"
#include "TestText.h"

namespace {

const std::vector<ScriptedMessage> kInbox = {
	{4, "Subject: four\r\n\r\nFour.\r\n"},
	{7, "Subject: seven\r\n\r\nSeven.\r\n"},
};

class HostileServerTest : public testing::Test {
protected:
	void SetUp() override { MountFreshBoot(); }
};

// Every file in the store is one of the inbox's messages, whole.
void ExpectOnlyCompleteMessages()
{
	for (const std::string& name : Listing()) {
		SCOPED_TRACE(name);
		bool known = false;
		for (const ScriptedMessage& message : kInbox) {
			if (name == "message" + std::to_string(message.uid)) {
				known = true;
				EXPECT_EQ(ReadFile(std::string(kStore) + "/" + name), message.bytes);
			}
		}
		EXPECT_TRUE(known) << "no other file is left in the store";
	}
}

int TagNumber(const Command& command)
{
	return std::stoi(command.tag.substr(3));
}

// One command of a run, as the server received it.
struct Step {
	int tag; // the number after QXT
	int connection;
	std::string line;
};

// Every command the server received, in the order of their tags.
std::vector<Step> Steps(const ScriptedServer& server)
{
	std::vector<Step> steps;
	const auto transcript = server.Transcript();
	for (size_t connection = 0; connection < transcript.size(); connection++) {
		for (const std::string& line : transcript[connection])
			steps.push_back({std::stoi(line.substr(3)), static_cast<int>(connection), line});
	}
	std::sort(
		steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.tag < b.tag; });
	return steps;
}

} // namespace

TEST_F(HostileServerTest, SurvivesBrokenAnswersToAFetch)
{
	const std::string hugeLine = "* 1 FETCH (BODY[] " + std::string(6 << 20, 'x');
	std::string flood;
	for (int i = 0; i < 100000; i++)
		flood += "* " + std::to_string(i) + " RECENT\r\n";
	struct Case {
		const char* why;
		std::string answer; // to UID FETCH 4; "$T" is the tag
		Reply::Then then;
		std::vector<std::string> stored;
		int status;
		// Pipelined, the fetch of UID 7 went out before the connection ended.
		bool sameWireBothWays = true;
	} cases[] = {
		{"a literal of 2,000,000,000 bytes, then the end", "* 1 FETCH (BODY[] {2000000000}\r\nSubj",
			Reply::Then::Close, {}, 4}, // the mailbox connection is gone for UID 7 too
		// No literal: a completed fetch without a message, as after an expunge.
		{"a negative count", "* 1 FETCH (BODY[] {-5}\r\nhello)\r\n$T OK done\r\n",
			Reply::Then::Continue, {"message7"}, 0},
		{"a count beyond 32 bits", "* 1 FETCH (BODY[] {99999999999}\r\nhello)\r\n$T OK done\r\n",
			Reply::Then::Continue, {"message7"}, 0},
		{"megabytes without a line feed, then the end", hugeLine, Reply::Then::Close, {}, 4},
		{"a flood of untagged lines",
			flood + "* 1 FETCH (BODY[] " + Literal(kInbox[0].bytes) + ")\r\n$T OK done\r\n",
			Reply::Then::Continue, {"message4", "message7"}, 0},
		{"FETCH data far outside the UID list",
			"* 4000000000 FETCH (BODY[] {3}\r\nabc)\r\n"
			"* 99999 FETCH (BODY[] {3}\r\nabc)\r\n* 0 FETCH (FLAGS ())\r\n$T OK done\r\n",
			Reply::Then::Continue, {"message7"}, 0},
		// A completion of no command sent ends the connection.
		{"a completion for another command", "QXT999 OK done\r\n", Reply::Then::Continue, {}, 4,
			false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		{
			ScriptedServer server(
				Answering({{"UID FETCH 4 BODY.PEEK[]", {c.answer, c.then}}}, Inbox(kInbox)));
			const OstrelRun run = RunOstrel(kAnswers);
			EXPECT_EQ(run.status, c.status);
			EXPECT_EQ(run.err, "");
			EXPECT_TRUE(Contains(run.out, "Fetching messages:  4")) << run.out.substr(0, 300);
			EXPECT_EQ(Listing(), c.stored);
			ExpectOnlyCompleteMessages();
		}
		if (!c.sameWireBothWays)
			continue;
		ExpectSameBothWays([&] {
			return Answering({{"UID FETCH 4 BODY.PEEK[]", {c.answer, c.then}}}, Inbox(kInbox));
		});
	}
}

// Under a limit of address space, as a user's ulimit -v sets it: what the
// server sends beyond what memory may hold ends the connection, never the
// tool, and a flood of lines costs no more memory than one.
TEST_F(HostileServerTest, StaysWithinALimitOfAddressSpace)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer reserves more address space than any such limit";
#else
	constexpr rlim_t kLimit = 384 << 20;
	const std::string large(150 << 20, 'L');
	std::string flood;
	for (int i = 0; i < 3000000; i++)
		flood += "* OK still here\r\n";
	struct Case {
		const char* why;
		std::string answer;
		Reply::Then then;
		std::vector<std::string> stored;
		int status;
	} cases[] = {
		{"a line longer than the limit of a line",
			"* 1 FETCH (BODY[] " + std::string(80 << 20, 'x'), Reply::Then::Close, {}, 4},
		{"three million untagged lines",
			flood + "* 1 FETCH (BODY[] " + Literal(kInbox[0].bytes) + ")\r\n$T OK done\r\n",
			Reply::Then::Continue, {"message4", "message7"}, 0},
		// Literals that no fetch claims are never held.
		{"three large literals after the message",
			"* 1 FETCH (UID 4 BODY[] " + Literal(kInbox[0].bytes) + " X-A " + Literal(large)
				+ " X-B " + Literal(large) + " X-C " + Literal(large) + ")\r\n$T OK done\r\n",
			Reply::Then::Continue, {"message4", "message7"}, 0},
		{"three large literals in an OK line",
			"* OK " + Literal(large) + " " + Literal(large) + " " + Literal(large)
				+ "\r\n* 1 FETCH (BODY[] " + Literal(kInbox[0].bytes) + ")\r\n$T OK done\r\n",
			Reply::Then::Continue, {}, 4},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		ScriptedServer server(
			Answering({{"UID FETCH 4 BODY.PEEK[]", {c.answer, c.then}}}, Inbox(kInbox)));
		const OstrelRun run = OstrelProcess(kAnswers, {}, kLimit).Finish();
		EXPECT_EQ(run.status, c.status);
		EXPECT_EQ(run.signal, 0);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(Listing(), c.stored);
		ExpectOnlyCompleteMessages();
	}
#endif
}

// No number a server sends (a count of messages, a message number, a count
// of bytes) costs memory for what it stands for: under the same limit, the
// run goes on as if the number were small.
TEST_F(HostileServerTest, NoNumberTheServerSendsCostsMemory)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer reserves more address space than any such limit";
#else
	constexpr rlim_t kLimit = 384 << 20;
	const std::string select = "SELECT \"INBOX\"";
	const std::string fetch = "UID FETCH 4 BODY.PEEK[]";
	const std::string message =
		"* 1 FETCH (UID 4 BODY[] " + Literal(kInbox[0].bytes) + ")\r\n$T OK done\r\n";
	const std::vector<std::string> both = {"message4", "message7"};
	struct Case {
		const char* why;
		const std::string& command;
		std::string answer;
		Reply::Then then;
		std::vector<std::string> stored;
		int status;
	} cases[] = {
		{"a gigabyte of message numbers in the selection", select,
			"* 268435455 EXISTS\r\n* 0 RECENT\r\n$T OK [READ-WRITE] done\r\n",
			Reply::Then::Continue, both, 0},
		{"the largest count of messages in the selection", select,
			"* 2147483647 EXISTS\r\n* 2147483647 RECENT\r\n$T OK [READ-WRITE] done\r\n",
			Reply::Then::Continue, both, 0},
		// Message 1 is still UID 4 by its number.
		{"the largest count of messages during a fetch", fetch,
			"* 2147483647 EXISTS\r\n* 1 FETCH (BODY[] " + Literal(kInbox[0].bytes)
				+ ")\r\n$T OK done\r\n",
			Reply::Then::Continue, both, 0},
		{"the data of the largest message number", fetch,
			"* 2147483647 EXISTS\r\n* 2147483647 FETCH (BODY[] {3}\r\nabc)\r\n" + message,
			Reply::Then::Continue, both, 0},
		{"an expunge of the largest message number", fetch, "* 2147483647 EXPUNGE\r\n" + message,
			Reply::Then::Continue, both, 0},
		{"numbers past 32 bits", fetch,
			"* 99999999999 EXISTS\r\n* 99999999999 RECENT\r\n"
			"* 99999999999 EXPUNGE\r\n"
				+ message,
			Reply::Then::Continue, both, 0},
		{"a literal of the largest count, then the end", fetch,
			"* 1 FETCH (UID 4 BODY[] {4294967295}\r\nSubj", Reply::Then::Close, {}, 4},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		ScriptedServer server(Answering({{c.command, {c.answer, c.then}}}, Inbox(kInbox)));
		const OstrelRun run = OstrelProcess(kAnswers, {}, kLimit).Finish();
		EXPECT_EQ(run.status, c.status) << run.out;
		EXPECT_EQ(run.signal, 0);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(Listing(), c.stored);
		ExpectOnlyCompleteMessages();
	}
#endif
}

namespace {

// No connection on either side, or the server going away during the login,
// which a later run may get past (1), the download cut short before the
// mailbox was left (4), or complete.
int ExitStatusOfAByeTo(const Step& step)
{
	if (step.line.ends_with(" CAPABILITY"))
		return 1;
	if (step.connection == 0 && step.line.find(" LOGIN ") != std::string::npos)
		return 1;
	const bool closing = step.line.ends_with(" UNSELECT") || step.line.ends_with(" LOGOUT");
	return step.connection == 1 && !closing ? 4 : 0;
}

} // namespace

TEST_F(HostileServerTest, EndsCleanlyWhenTheServerSaysByeAtAnyStep)
{
	std::vector<Step> steps;
	{
		ScriptedServer server(Inbox(kInbox));
		ASSERT_EQ(RunOstrel(kAnswers).status, 0);
		steps = Steps(server);
	}
	for (const Step& step : steps) {
		SCOPED_TRACE(
			"BYE in answer to " + step.line + " on connection " + std::to_string(step.connection));
		MountFreshBoot();
		const auto byeAtTheStep = [&step] {
			return [&step](const Command& command) {
				if (TagNumber(command) == step.tag)
					return Reply{"* BYE going away\r\n", Reply::Then::Close};
				return Inbox(kInbox)(command);
			};
		};
		const OstrelRun run = RunAgainst(byeAtTheStep, {}).run;
		// A BYE to CAPABILITY fails the connect: of the main connection, the run.
		const bool connecting = step.line.ends_with(" CAPABILITY");
		EXPECT_EQ(run.status, ExitStatusOfAByeTo(step));
		EXPECT_EQ(run.err, "");
		EXPECT_TRUE(connecting || Contains(run.out, "Server Disconnected: going away\n"))
			<< run.out;
		ExpectOnlyCompleteMessages();
		ExpectSameBothWays(byeAtTheStep);
	}
}

TEST_F(HostileServerTest, EndsCleanlyWhenTheServerClosesAfterEachCommand)
{
	ScriptedServer server([](const Command& command) {
		Reply reply = Inbox(kInbox)(command);
		reply.then = Reply::Then::Close;
		return reply;
	});
	const OstrelRun run = RunOstrel(kAnswers);
	EXPECT_EQ(run.out,
		"Ostrel version 0.1\nServer: User: Password: \nConnected\n"
		"Could not login: the server closed the connection\n");
	EXPECT_EQ(run.status, 1) << "a later run may work";
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(Listing("/boot"), std::vector<std::string>{});
}
