/*
 * Runs IMAPClient and IMAPFolder against scripted servers on the loopback and checks what the
 * calls return, print and put on the wire. The server keeps the lines of its connections apart,
 * numbered in the order they came: with a logged-in client, connection 0 is the main one, and a
 * Select that opens a connection adds the next. The tags come from one static counter for all
 * connections, so they also show the order of lines between connections. Captures of standard
 * output either hold text to compare or just keep it out of the test log.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IMAPClient.h"
#include "ScriptedServer.h"
#include "StdoutCapture.h"
#include "TestClient.h"
#include "TestNamespace.h"
#include "TestText.h"

namespace {

using Lines = std::vector<std::string>;

class ClientTest : public testing::Test {
protected:
	// Runs once for each test, not for each case of a table, so a loop whose expected lines carry
	// tags sets the counter back itself.
	void SetUp() override { IMAPConnection::tag_counter = 0; }

	// The lines of all connections, ordered by their tags.
	static Lines ByTag(const ScriptedServer& server)
	{
		std::vector<std::pair<int, std::string>> tagged;
		const auto transcript = server.Transcript();
		for (size_t connection = 0; connection < transcript.size(); connection++) {
			for (const std::string& line : transcript[connection]) {
				// The number starts after the three letters of the tag, and stoi stops at the
				// space: QXT12 LOGOUT on connection 1 gives 12 and "1: LOGOUT". A line without a
				// number there, such as a literal's, makes stoi throw, so this serves only
				// transcripts of tagged commands.
				tagged.emplace_back(std::stoi(line.substr(3)),
					std::to_string(connection) + ": " + line.substr(line.find(' ') + 1));
			}
		}
		// Sorted as numbers, tag 10 comes after tag 9; as text QXT10 would come before QXT2. The
		// order is that in which the client gave out the tags, not that of arrival.
		std::sort(tagged.begin(), tagged.end());
		Lines lines;
		for (const auto& entry : tagged)
			lines.push_back(entry.second);
		return lines;
	}
};

// A server whose LOGIN may come with literals: each synchronizing
// announcement is answered with goAhead, a non-synchronizing one with
// nothing, and the line that ends the command with OK under the LOGIN's
// tag. Its CAPABILITY lists capabilities.
Script TakingLiterals(const std::string& capabilities, Reply goAhead)
{
	// Empty while no LOGIN is under way. One value serves all connections, so the script fits a
	// server that sees a single login at a time.
	auto loginTag = std::make_shared<std::string>();
	return [=](const Command& command) -> Reply {
		if (command.text == "CAPABILITY")
			return {"* CAPABILITY " + capabilities + "\r\n" + Tagged(command, "OK done")};
		if (loginTag->empty() && !command.text.starts_with("LOGIN "))
			return StandardReply(command);
		// The server splits a line at its first space into tag and text, even where it is a
		// literal with more of the command after it. Joined again, the line shows its true end;
		// one without a space is the tag alone.
		const std::string line =
			command.text.empty() ? command.tag : command.tag + " " + command.text;
		if (loginTag->empty())
			*loginTag = command.tag;
		// Asked before the plain brace, since {5+} also ends in one. A non-synchronizing literal
		// follows without a go-ahead, and an answer here would be one too many.
		if (line.ends_with("+}"))
			return {""};
		if (line.ends_with("}")) {
			Reply reply = goAhead;
			// A goAhead that is really a completion, such as $T NO, has to carry the LOGIN's tag,
			// which a line after a literal does not have.
			reply.bytes = WithTag(reply.bytes, {0, *loginTag, ""});
			return reply;
		}
		// A line with no announcement at its end completes the LOGIN; emptying the tag gives later
		// commands the standard reply again. With a CR in both values, the lines that end in {6}
		// and {9} each get the go-ahead, and the password's line gets the OK under QXT1.
		const std::string tag = std::exchange(*loginTag, "");
		return {tag + " OK LOGIN completed\r\n"};
	};
}

std::vector<std::string> Names(IMAPClient& client)
{
	std::vector<std::string> names;
	for (const IMAPFolder& folder : client.Folders())
		names.push_back(folder.Name());
	return names;
}

} // namespace

// The client and its main connection.

TEST_F(ClientTest, ConnectsOnlyWhenAskedAndRetriesWithAFreshConnection)
{
	StdoutCapture quiet;
	IMAPClient client("127.0.0.1", "alice", "secret");
	EXPECT_EQ(client.GetConnection(), nullptr);
	EXPECT_FALSE(client.Connect()) << "nothing listens yet";
	// A failed Connect leaves no connection object behind, so the same client can try again below
	// with a new one.
	EXPECT_EQ(client.GetConnection(), nullptr);

	ScriptedServer server(StandardReply);
	EXPECT_EQ(server.Connections(), 0) << "building the client sent nothing";
	EXPECT_TRUE(client.Connect());
	ASSERT_NE(client.GetConnection(), nullptr);
	EXPECT_TRUE(client.GetConnection()->IsConnected());
	EXPECT_EQ(client.Noop(), kCommandOK);
}

TEST_F(ClientTest, TearDownLogsOutUnlessTheServerSaidBye)
{
	struct Case {
		const char* why;
		std::string loginReply;
		bool logout;
		std::string logoutReply;
		// LOGOUTs in all. The destructor sends one unless a BYE has been read, so a Logout
		// answered with a bare OK is followed by a second, while one answered with BYE is not.
		int logouts;
	} cases[] = {
		{"Logout answered with BYE", "$T OK in\r\n", true, "* BYE bye\r\n$T OK\r\n", 1},
		{"no Logout", "$T OK in\r\n", false, "* BYE bye\r\n$T OK\r\n", 1},
		{"a refused login", "$T NO wrong\r\n", false, "* BYE bye\r\n$T OK\r\n", 1},
		{"Logout answered without BYE", "$T OK in\r\n", true, "$T OK\r\n", 2},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		ScriptedServer server(
			Answering({{"LOGIN alice secret", c.loginReply}, {"LOGOUT", c.logoutReply}}));
		StdoutCapture quiet;
		{
			IMAPClient client("127.0.0.1", "alice", "secret");
			ASSERT_TRUE(client.Connect());
			client.Login();
			if (c.logout)
				client.Logout();
		}
		EXPECT_EQ(server.Count("LOGOUT"), c.logouts);
	}
}

TEST_F(ClientTest, SendsNothingWithoutAMainConnection)
{
	ScriptedServer server(StandardReply);
	IMAPClient client("127.0.0.1", "alice", "secret");
	IMAPFolder folder("Work");
	for (int result : {client.Login(), client.Logout(), client.Noop(), client.List("", "*"),
			 client.ListSubscribed(folder, "*"), client.Create("a"), client.Delete(folder),
			 client.Rename("a", "b"), client.Subscribe("a"), client.Unsubscribe(folder)})
		EXPECT_EQ(result, kCommandNotCompleted);
	EXPECT_EQ(server.Connections(), 0);
	EXPECT_EQ(IMAPConnection::tag_counter, 0);
}

// A quoted string holds neither CR nor LF nor, by RFC 3501, 8-bit bytes:
// such login data goes out as a literal, which waits for the server's
// go-ahead unless the server takes LITERAL+ (or LITERAL- for a small one).
// A completion in place of the go-ahead ends the LOGIN before the literal.
TEST_F(ClientTest, SendsLoginDataAsALiteralWhereAQuotedStringCannotCarryIt)
{
	// The announced size counts bytes, not characters: the four characters of this password take
	// five bytes in UTF-8, so the literal is {5}.
	const std::string eightBit = "p\xc3\xa4ss"; // 5 bytes
	const std::string withCR = "pass\rword"; // 9 bytes
	const Reply goAhead = "+ go ahead\r\n";
	struct Case {
		const char* why;
		std::string user;
		std::string password;
		std::string capabilities;
		// What the server answers to a synchronizing announcement; in the last two cases it is a
		// refusal and the end of the connection. With LITERAL+ it goes unused.
		Reply goAhead;
		int result;
		// After a literal the command goes on in the same line, so the user's bytes, a space and
		// the password's {9} arrive together. Where the go-ahead is refused the password must not
		// appear at all, and where the server closed the connection no LOGOUT can follow.
		Lines wire; // after CAPABILITY
	} cases[] = {
		{"8-bit bytes", "alice", eightBit, "IMAP4rev1", goAhead, kCommandOK,
			{"QXT1 LOGIN alice {5}", eightBit, "QXT2 LOGOUT"}},
		{"8-bit bytes, LITERAL+", "alice", eightBit, "IMAP4rev1 LITERAL+", goAhead, kCommandOK,
			{"QXT1 LOGIN alice {5+}", eightBit, "QXT2 LOGOUT"}},
		{"a CR", "alice", withCR, "IMAP4rev1", goAhead, kCommandOK,
			{"QXT1 LOGIN alice {9}", withCR, "QXT2 LOGOUT"}},
		{"a CR, LITERAL+", "alice", withCR, "IMAP4rev1 literal+", goAhead, kCommandOK,
			{"QXT1 LOGIN alice {9+}", withCR, "QXT2 LOGOUT"}},
		{"a CR, LITERAL-", "alice", withCR, "IMAP4rev1 LITERAL-", goAhead, kCommandOK,
			{"QXT1 LOGIN alice {9+}", withCR, "QXT2 LOGOUT"}},
		{"a CR in both", "al\rice", withCR, "IMAP4rev1", goAhead, kCommandOK,
			{"QXT1 LOGIN {6}", "al\rice {9}", withCR, "QXT2 LOGOUT"}},
		{"an 8-bit user name", "caf\xc3\xa9", "secret", "IMAP4rev1", goAhead, kCommandOK,
			{"QXT1 LOGIN {5}", "caf\xc3\xa9 secret", "QXT2 LOGOUT"}},
		{"a quoted user, a literal password", "two words", eightBit, "IMAP4rev1", goAhead,
			kCommandOK, {"QXT1 LOGIN \"two words\" {5}", eightBit, "QXT2 LOGOUT"}},
		{"untagged data before the go-ahead", "alice", eightBit, "IMAP4rev1",
			"* OK still here\r\n+ go ahead\r\n", kCommandOK,
			{"QXT1 LOGIN alice {5}", eightBit, "QXT2 LOGOUT"}},
		{"refused in place of the go-ahead", "alice", eightBit, "IMAP4rev1",
			"$T NO [ALERT] no literals\r\n", kCommandNO, {"QXT1 LOGIN alice {5}", "QXT2 LOGOUT"}},
		{"closed in place of the go-ahead", "alice", eightBit, "IMAP4rev1",
			{"", Reply::Then::Close}, kCommandNotCompleted, {"QXT1 LOGIN alice {5}"}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		IMAPConnection::tag_counter = 0;
		ScriptedServer server(TakingLiterals(c.capabilities, c.goAhead));
		StdoutCapture quiet;
		{
			IMAPClient client("127.0.0.1", c.user.c_str(), c.password.c_str());
			ASSERT_TRUE(client.Connect());
			EXPECT_EQ(client.Login(), c.result);
		}
		server.WaitUntilAllClosed();
		Lines wire = {"QXT0 CAPABILITY"};
		wire.insert(wire.end(), c.wire.begin(), c.wire.end());
		EXPECT_EQ(server.Lines(0), wire);
	}
}

TEST_F(ClientTest, AServerTextThatCannotBeReadConnectsNowhere)
{
	ScriptedServer server(StandardReply);
	StdoutCapture output;
	IMAPClient client("127.0.0.1:", "alice", "secret");
	IMAPFolder folder("INBOX");
	EXPECT_FALSE(client.Connect());
	// Select reads the server text for its own connection, so it fails as Connect did and the
	// message is printed twice.
	EXPECT_EQ(client.Select(folder), kCommandOther);
	EXPECT_EQ(output.Text(),
		"Connect error: Invalid server \"127.0.0.1:\": no port after the colon\n"
		"Connect error: Invalid server \"127.0.0.1:\": no port after the colon\n");
	// A server does listen on the default port, so a client that ignored the stray colon would
	// show up here.
	EXPECT_EQ(server.Connections(), 0);
}

// Selection.

TEST_F(ClientTest, SelectsOnAConnectionOfItsOwn)
{
	ScriptedServer server(
		Answering({{"SELECT \"INBOX\"",
					   "* FLAGS (\\Seen)\r\n* 3 EXISTS\r\n* 1 RECENT\r\n"
					   "* OK [UIDVALIDITY 1] ok\r\n$T OK [READ-ONLY] SELECT completed\r\n"},
			{"UID SEARCH ALL", "* SEARCH 4 7 9\r\n$T OK done\r\n"}}));
	auto client = LoggedIn();
	IMAPFolder folder("INBOX");
	StdoutCapture output;
	EXPECT_EQ(client->Select(folder), kCommandOK);
	EXPECT_EQ(output.Text(), "Connected\nExists: 3\nRecent: 1\n");
	EXPECT_TRUE(folder.IsSelected());
	EXPECT_TRUE(folder.IsReadOnly());
	EXPECT_EQ(folder.Exists(), 3);
	EXPECT_EQ(folder.Messages(), (UIDList{4, 7, 9}));
	EXPECT_EQ(server.Lines(1),
		(Lines{"QXT2 CAPABILITY", "QXT3 LOGIN alice secret", "QXT4 SELECT \"INBOX\"",
			"QXT5 UID SEARCH ALL"}));

	// A mailbox that is selected is refused before a connection is opened: the count stays at 2.
	EXPECT_EQ(client->Select(folder), kCommandOther) << "selected already";
	EXPECT_EQ(server.Connections(), 2);

	EXPECT_EQ(client->Close(folder), kCommandOK);
	EXPECT_FALSE(folder.IsSelected());
	EXPECT_EQ(server.Lines(1).back(), "QXT7 LOGOUT");
	EXPECT_EQ(server.Lines(1).at(4), "QXT6 CLOSE");
	EXPECT_EQ(server.Lines(0).size(), 2u) << "the main connection saw nothing";
}

// A failed step of the connection itself is told apart from a refusal.
TEST_F(ClientTest, SelectFailsAsItsStepFailed)
{
	// Connect is not called, so Select's connection is number 0 and its tags start at 0.
	struct Case {
		const char* why;
		Answers answers;
		int result;
		// True only where no usable connection came about. The result alone cannot tell: a
		// STARTTLS refusal and an odd SELECT completion both give kCommandOther.
		bool connectFailed;
		// A connection that failed before LOGIN is dropped without LOGOUT, and so is one on which
		// the server said BYE. A refused LOGIN or SELECT is followed by LOGOUT, and if that is not
		// answered with BYE, tear-down sends another, here QXT4.
		Lines mailboxLines;
	} cases[] = {
		{"no IMAP4rev1", {{"CAPABILITY", "* CAPABILITY IMAP4\r\n$T OK\r\n"}}, kCommandOther, true,
			{"QXT0 CAPABILITY"}},
		{"STARTTLS refused",
			{{"CAPABILITY", "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n$T OK done\r\n"},
				{"STARTTLS", "$T NO not now\r\n"}},
			kCommandOther, true, {"QXT0 CAPABILITY", "QXT1 STARTTLS"}},
		{"LOGIN refused", {{"LOGIN alice secret", "$T NO wrong\r\n"}}, kCommandNO, false,
			{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret", "QXT2 LOGOUT"}},
		{"BYE during LOGIN", {{"LOGIN alice secret", "* BYE no\r\n$T NO wrong\r\n"}}, kCommandNO,
			false, {"QXT0 CAPABILITY", "QXT1 LOGIN alice secret"}},
		{"SELECT refused, LOGOUT with BYE", {{"SELECT \"Nope\"", "$T NO no such mailbox\r\n"}},
			kCommandNO, false,
			{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret", "QXT2 SELECT \"Nope\"", "QXT3 LOGOUT"}},
		{"SELECT refused, LOGOUT without BYE",
			{{"SELECT \"Nope\"", "$T BAD no\r\n"}, {"LOGOUT", "$T OK\r\n"}}, kCommandBAD, false,
			{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret", "QXT2 SELECT \"Nope\"", "QXT3 LOGOUT",
				"QXT4 LOGOUT"}},
		{"SELECT completed oddly", {{"SELECT \"Nope\"", "$T PREAUTH\r\n"}}, kCommandOther, false,
			{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret", "QXT2 SELECT \"Nope\"", "QXT3 LOGOUT"}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		IMAPConnection::tag_counter = 0;
		ScriptedServer server(Answering(c.answers));
		StdoutCapture quiet;
		{
			IMAPClient client("127.0.0.1", "alice", "secret");
			IMAPFolder folder("Nope");
			EXPECT_EQ(client.Select(folder), c.result);
			EXPECT_EQ(client.MailboxConnectionFailed(), c.connectFailed);
			EXPECT_FALSE(folder.IsSelected());
		}
		server.WaitUntilAllClosed();
		EXPECT_EQ(server.Lines(0), c.mailboxLines);
	}
}

TEST_F(ClientTest, SelectOfAnUnreachableServerSendsNothing)
{
	StdoutCapture output;
	IMAPClient client("127.0.0.1", "alice", "secret");
	IMAPFolder folder("INBOX");
	EXPECT_EQ(client.Select(folder), kCommandOther);
	EXPECT_TRUE(client.MailboxConnectionFailed());
	EXPECT_FALSE(folder.IsSelected());
	EXPECT_EQ(output.Text(), "Connect error: Connection Failed.\n");
}

// Each Select tells of its own connection: a failed one, then one that
// works, then a refusal of a mailbox selected already.
TEST_F(ClientTest, TellsWhetherTheLastSelectCouldNotMakeItsConnection)
{
	// Connection 0 is the main one and connection 2 the second Select's, both answered normally.
	// Connection 1 offers STARTTLS with LOGINDISABLED and then refuses STARTTLS, so the first
	// Select cannot get a usable connection.
	ScriptedServer server([](const Command& command) -> Reply {
		if (command.connection != 1)
			return StandardReply(command);
		if (command.text == "CAPABILITY")
			return {
				"* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n" + Tagged(command, "OK done")};
		return {Tagged(command, command.text == "STARTTLS" ? "NO not now" : "BAD no")};
	});
	auto client = LoggedIn();
	IMAPFolder folder("INBOX");
	StdoutCapture output;
	EXPECT_EQ(client->Select(folder), kCommandOther);
	EXPECT_TRUE(client->MailboxConnectionFailed());
	EXPECT_EQ(output.Text(), "Connect error: TLS STARTTLS refused: NO not now\n");
	// After the refusal nothing more is sent, least of all a LOGIN, which would carry the password
	// unencrypted.
	EXPECT_EQ(server.Lines(1), (Lines{"QXT2 CAPABILITY", "QXT3 STARTTLS"}));
	EXPECT_EQ(client->Select(folder), kCommandOK);
	EXPECT_FALSE(client->MailboxConnectionFailed());
	// Again kCommandOther, but this time no connection was tried, so the flag must be false.
	EXPECT_EQ(client->Select(folder), kCommandOther) << "selected already";
	EXPECT_FALSE(client->MailboxConnectionFailed());
}

TEST_F(ClientTest, SelectQuotesTheNameAndRefusesLineBreaks)
{
	// A quote or backslash in the name gets a backslash before it, and an empty name becomes an
	// empty quoted string.
	struct Case {
		const char* name;
		const char* line;
	} cases[] = {
		{"INBOX", "QXT2 SELECT \"INBOX\""}, {"My Folder", "QXT2 SELECT \"My Folder\""},
		{"", "QXT2 SELECT \"\""}, {"a\"b\\c", "QXT2 SELECT \"a\\\"b\\\\c\""},
		{"two\nlines", "QXT2 LOGOUT"}, // never sent: LOGOUT follows LOGIN
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.line);
		IMAPConnection::tag_counter = 0;
		ScriptedServer server(StandardReply);
		StdoutCapture quiet;
		IMAPClient client("127.0.0.1", "alice", "secret");
		IMAPFolder folder(c.name);
		client.Select(folder);
		EXPECT_EQ(server.Lines(0).at(2), c.line);
	}
}

TEST_F(ClientTest, SelectReturnsOKWhenOnlyTheSearchFails)
{
	ScriptedServer server(Answering({{"UID SEARCH ALL", "$T NO search failed\r\n"}}));
	StdoutCapture quiet;
	IMAPClient client("127.0.0.1", "alice", "secret");
	IMAPFolder folder("INBOX");
	// The result is SELECT's own. A failed search leaves the mailbox selected with an empty list,
	// so an empty list does not prove an empty mailbox.
	EXPECT_EQ(client.Select(folder), kCommandOK) << "no main connection is needed";
	EXPECT_TRUE(folder.IsSelected());
	EXPECT_TRUE(folder.Messages().empty());
}

TEST_F(ClientTest, TearDownClosesEveryMailboxBeforeTheMainConnection)
{
	ScriptedServer server(StandardReply);
	// Declared outside the block, the mailboxes outlive the client, so their state can be checked
	// after its destructor has run.
	IMAPFolder first("First"), second("Second"), closedByItself("Third");
	{
		auto client = LoggedIn();
		StdoutCapture quiet;
		ASSERT_EQ(client->Select(first), kCommandOK);
		ASSERT_EQ(client->Select(second), kCommandOK);
		ASSERT_EQ(client->Select(closedByItself), kCommandOK);
		// Closed on its own, this mailbox is off the client's list: its CLOSE and LOGOUT come
		// before tear-down and are not sent again.
		closedByItself.Close();
	}
	const Lines lines = ByTag(server);
	const Lines end(lines.end() - 5, lines.end());
	EXPECT_EQ(end, (Lines{"1: CLOSE", "1: LOGOUT", "2: CLOSE", "2: LOGOUT", "0: LOGOUT"}));
	EXPECT_FALSE(first.IsSelected());
	EXPECT_FALSE(second.IsSelected());
}

// The end sent ahead: the closing command and both LOGOUTs are on the wire
// before any answer is read, and the call that must follow reads them in
// order, sending nothing more.
TEST_F(ClientTest, TheEndSentAheadIsReadByTheCallThatFollows)
{
	struct Case {
		const char* closing;
		// Member pointers, so that one body tests both ways to end. The two must match: what send
		// puts on the wire is what read expects to be answered.
		void (IMAPClient::*send)(IMAPFolder&);
		int (IMAPClient::*read)(IMAPFolder&);
	} cases[] = {
		{"CLOSE", &IMAPClient::SendCloseAndLogout, &IMAPClient::CloseAndLogout},
		{"UNSELECT", &IMAPClient::SendUnselectAndLogout, &IMAPClient::UnselectAndLogout},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.closing);
		IMAPConnection::tag_counter = 0;
		ScriptedServer server([](const Command& command) -> Reply {
			if (command.text == "CAPABILITY")
				return {"* CAPABILITY IMAP4rev1 UNSELECT\r\n" + Tagged(command, "OK done")};
			if (command.text == "UNSELECT")
				return {Tagged(command, "OK done")};
			return StandardReply(command);
		});
		auto client = LoggedIn();
		IMAPFolder folder("INBOX");
		{
			StdoutCapture quiet;
			ASSERT_EQ(client->Select(folder), kCommandOK);
		}
		StdoutCapture sending;
		(client.get()->*c.send)(folder);
		// Nine lines in all: two for the main login, four for the mailbox connection up to its
		// search, and the three sent ahead.
		const auto sent = [&] { return ByTag(server).size() == 9; };
		// The send returns without reading an answer, so the server may not have received the
		// lines yet; this gives them some three seconds to arrive.
		for (int wait = 0; wait < 3000 && !sent(); wait++)
			usleep(1000);
		const Lines lines = ByTag(server);
		EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
			(Lines{std::string("1: ") + c.closing, "1: LOGOUT", "0: LOGOUT"}));
		EXPECT_EQ(sending.Text(), "") << "nothing read yet";

		StdoutCapture reading;
		EXPECT_EQ((client.get()->*c.read)(folder), kCommandOK);
		EXPECT_FALSE(folder.IsSelected());
		EXPECT_EQ(
			reading.Text(), "Server Disconnected: Logging out\nServer Disconnected: Logging out\n");
		EXPECT_EQ(ByTag(server).size(), 9u) << "nothing sent twice";
	}
}

// UNSELECT where the mailbox connection's server offers it, by what it
// announced last, then both LOGOUTs: all three on the wire before the first
// answer is read.
TEST_F(ClientTest, UnselectAndLogoutExpungesNothing)
{
	const std::string ready = "* OK IMAP4rev1 ready\r\n";
	struct Case {
		const char* why;
		std::string greeting;
		std::string capabilities;
		std::string login; // the answer to LOGIN
		// Whether UNSELECT must go out. What comes with LOGIN's completion, as a code or as data,
		// replaces the earlier answer, whether it adds UNSELECT or leaves it out. An offer in the
		// greeting holds although the CAPABILITY answer after it does not repeat it. The name must
		// match as a whole atom, in upper or lower case.
		bool unselect;
	} cases[] = {
		{"offered in CAPABILITY data", ready, "IMAP4rev1 UNSELECT", "$T OK in\r\n", true},
		{"in another case", ready, "IMAP4rev1 Unselect", "$T OK in\r\n", true},
		{"not offered", ready, "IMAP4rev1 IDLE", "$T OK in\r\n", false},
		{"only inside another atom", ready, "IMAP4rev1 XUNSELECT UNSELECTX", "$T OK in\r\n", false},
		{"offered in the LOGIN completion's code", ready, "IMAP4rev1",
			"$T OK [CAPABILITY IMAP4rev1 UNSELECT] in\r\n", true},
		{"left out of the LOGIN completion's code", ready, "IMAP4rev1 UNSELECT",
			"$T OK [CAPABILITY IMAP4rev1 IDLE] in\r\n", false},
		{"offered in data sent with LOGIN's completion", ready, "IMAP4rev1",
			"* CAPABILITY IMAP4rev1 UNSELECT\r\n$T OK in\r\n", true},
		{"left out of data sent with LOGIN's completion", ready, "IMAP4rev1 UNSELECT",
			"* CAPABILITY IMAP4rev1 IDLE\r\n$T OK in\r\n", false},
		{"offered in the greeting's code", "* OK [CAPABILITY IMAP4rev1 UNSELECT] ready\r\n",
			"IMAP4rev1", "$T OK in\r\n", true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		IMAPConnection::tag_counter = 0;
		// Both flags are written by the script and read by the test, so they are atomic, and they
		// are declared before the server so that they outlive the script that refers to them.
		std::atomic<bool> mainLogout = false;
		std::atomic<bool> sentAhead = true;
		ScriptedServer server(
			[&](const Command& command) -> Reply {
				if (command.text == "CAPABILITY")
					return {"* CAPABILITY " + c.capabilities + "\r\n" + Tagged(command, "OK done")};
				if (command.text.starts_with("LOGIN "))
					return {WithTag(c.login, command)};
				if (command.connection == 0 && command.text == "LOGOUT")
					mainLogout = true;
				// The answers to the mailbox connection are held back until the main LOGOUT
				// arrives. A client that read the first answer before sending the rest could not
				// send that LOGOUT in time; the wait then runs out after some five seconds, and
				// sentAhead turns false for the rest of the case.
				if (command.connection == 1
					&& (command.text == "UNSELECT" || command.text == "LOGOUT")) {
					// The main LOGOUT comes before this answer, or never.
					for (int wait = 0; wait < 5000 && !mainLogout; wait++)
						std::this_thread::sleep_for(std::chrono::milliseconds(1));
					sentAhead = sentAhead && mainLogout;
					if (command.text == "UNSELECT")
						return {Tagged(command, "OK done")};
				}
				return StandardReply(command);
			},
			c.greeting);
		auto client = LoggedIn();
		IMAPFolder folder("INBOX");
		StdoutCapture output;
		ASSERT_EQ(client->Select(folder), kCommandOK);
		EXPECT_EQ(client->UnselectAndLogout(folder), kCommandOK);
		EXPECT_FALSE(folder.IsSelected());
		EXPECT_TRUE(sentAhead);
		// Without UNSELECT, LOGOUT alone ends the selection; CLOSE is no substitute, because it
		// removes the messages marked as deleted.
		Lines end = {"1: LOGOUT", "0: LOGOUT"};
		if (c.unselect)
			end.insert(end.begin(), "1: UNSELECT");
		const Lines lines = ByTag(server);
		EXPECT_EQ(Lines(lines.begin() + 6, lines.end()), end);
		EXPECT_EQ(server.Count("CLOSE"), 0);
	}
}

TEST_F(ClientTest, AMailboxDestroyedWhileSelectedLeavesTheClient)
{
	ScriptedServer server(StandardReply);
	auto client = LoggedIn();
	StdoutCapture quiet;
	{
		IMAPFolder folder("INBOX");
		ASSERT_EQ(client->Select(folder), kCommandOK);
	}
	EXPECT_EQ(server.Lines(1).back(), "QXT6 LOGOUT") << "its connection logged out";
	// The destroyed mailbox must have left the client's list; otherwise the client's destructor
	// would now reach for an object that is gone.
	client.reset();
	EXPECT_EQ(server.Count("CLOSE"), 0);
	EXPECT_EQ(server.Lines(0).back(), "QXT7 LOGOUT");
}

// Lifetimes.

TEST_F(ClientTest, AMailboxLetGoOfOutlivesItsClient)
{
	for (const bool closeItself : {false, true}) {
		SCOPED_TRACE(closeItself ? "closed by the mailbox" : "destroyed");
		IMAPConnection::tag_counter = 0;
		ScriptedServer server(StandardReply);
		StdoutCapture quiet;
		{
			IMAPFolder folder("INBOX");
			{
				IMAPClient client("127.0.0.1", "alice", "secret");
				ASSERT_EQ(client.Select(folder), kCommandOK);
				// Takes the mailbox off the client's list without sending a command, so from here
				// on the mailbox alone ends its connection.
				client.UnSelect(&folder);
				EXPECT_TRUE(folder.IsSelected()) << "it keeps its connection";
			}
			EXPECT_TRUE(folder.IsSelected()) << "the client's going leaves it alone";
			if (closeItself) {
				EXPECT_EQ(folder.Close(), kCommandOK);
			}
		}
		ASSERT_TRUE(server.WaitUntilAllClosed());
		Lines wanted{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret", "QXT2 SELECT \"INBOX\"",
			"QXT3 UID SEARCH ALL"};
		if (closeItself)
			wanted.push_back("QXT4 CLOSE");
		wanted.push_back(closeItself ? "QXT5 LOGOUT" : "QXT4 LOGOUT");
		EXPECT_EQ(server.Lines(0), wanted);
	}
}

TEST_F(ClientTest, ACopyOfASelectedListedMailboxOutlivesItsClient)
{
	ScriptedServer server(Answering({{"LIST \"\" \"*\"", "* LIST () \"/\" INBOX\r\n$T OK done\r\n"},
		{"UID SEARCH ALL", "* SEARCH 3 4\r\n$T OK done\r\n"}}));
	IMAPFolder copy("other");
	{
		auto client = LoggedIn();
		ASSERT_EQ(client->List("", "*"), kCommandOK);
		StdoutCapture quiet;
		ASSERT_EQ(client->Select(client->Folders()[0]), kCommandOK);
		// The assignment copies the name and the UIDs but not the selection: the connection stays
		// with the listed mailbox, so the copy cannot close it and keeps its data when the client
		// goes.
		copy = client->Folders()[0];
		client.reset();
	}
	EXPECT_FALSE(copy.IsSelected());
	EXPECT_STREQ(copy.Name(), "INBOX");
	EXPECT_EQ(copy.Messages(), (UIDList{3, 4}));
	EXPECT_EQ(copy.Close(), kCommandNotCompleted);
	EXPECT_EQ(server.Lines(1).back(), "QXT8 LOGOUT") << "the client closed the listed one";
	EXPECT_EQ(server.Lines(1).at(4), "QXT7 CLOSE");
}

TEST_F(ClientTest, SelfAssignmentEndsTheSelection)
{
	ScriptedServer server(StandardReply);
	IMAPFolder folder("INBOX");
	{
		auto client = LoggedIn();
		StdoutCapture quiet;
		ASSERT_EQ(client->Select(folder), kCommandOK);
		const IMAPFolder& same = folder;
		// Assigning a mailbox to itself still ends its selection, by LOGOUT without CLOSE, and
		// must leave the name whole: releasing it before the copy would lose it.
		folder = same;
		EXPECT_FALSE(folder.IsSelected());
		EXPECT_STREQ(folder.Name(), "INBOX");
		EXPECT_EQ(server.Lines(1).back(), "QXT6 LOGOUT");
	}
	EXPECT_EQ(server.Count("CLOSE"), 0) << "the client no longer lists it";
	EXPECT_EQ(server.Lines(0).back(), "QXT7 LOGOUT");
	EXPECT_EQ(server.Count("LOGOUT"), 2);
}

// Listing and mailbox management.

TEST_F(ClientTest, SendsManagementAndListingCommandsQuoted)
{
	ScriptedServer server(StandardReply);
	auto client = LoggedIn();
	IMAPFolder folder("My \"Folder\"");
	// LIST and LSUB quote both arguments in each case here, even a plain "*"; the other commands
	// quote a name only where it is no plain atom, so Work goes out bare, and an empty name needs
	// "" to be there at all.
	struct Case {
		std::function<int()> call;
		const char* line;
	} cases[] = {
		{[&] { return client->List("", "*"); }, "LIST \"\" \"*\""},
		{[&] { return client->List("a b", "%"); }, "LIST \"a b\" \"%\""},
		{[&] { return client->List(folder, "*"); }, "LIST \"My \\\"Folder\\\"\" \"*\""},
		{[&] { return client->ListSubscribed("back\\", "*"); }, "LSUB \"back\\\\\" \"*\""},
		{[&] { return client->Create("Work"); }, "CREATE Work"},
		{[&] { return client->Create("My Folder"); }, "CREATE \"My Folder\""},
		{[&] { return client->Create(""); }, "CREATE \"\""},
		{[&] { return client->Create(folder); }, "CREATE \"My \\\"Folder\\\"\""},
		{[&] { return client->Delete("a\"b"); }, "DELETE \"a\\\"b\""},
		{[&] { return client->Rename("Old", "New Name"); }, "RENAME Old \"New Name\""},
		{[&] { return client->Rename(folder, "Plain"); }, "RENAME \"My \\\"Folder\\\"\" Plain"},
		{[&] { return client->Subscribe("Caf\xc3\xa9"); }, "SUBSCRIBE \"Caf\xc3\xa9\""},
		{[&] { return client->Unsubscribe("x(y)"); }, "UNSUBSCRIBE \"x(y)\""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(c.call(), kCommandOK);
		const std::string last = server.Lines(0).back();
		EXPECT_EQ(last.substr(last.find(' ') + 1), c.line);
	}
	EXPECT_STREQ(folder.Name(), "My \"Folder\"") << "the object is never changed";
	// A quoted string cannot carry CR or LF, so such a name is refused with kCommandBAD.
	EXPECT_EQ(client->Create("a\r\nb"), kCommandBAD);
}

TEST_F(ClientTest, ListCollectsTheMailboxesOfItsOwnData)
{
	// The first answer mixes in lines that must not be taken: an LSUB line, and a list line in
	// lower case. The size of a literal decides where its name ends, so {10} makes the closing
	// parenthesis part of the name Two Words), and {14} takes in a quote and a backslash as they
	// are.
	ScriptedServer server(Answering({
		{"LIST \"\" \"*\"",
			"* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
			"* LSUB () \"/\" Subscribed\r\n"
			"* LIST (\\HasChildren) \"/\" \"My Folder\"\r\n"
			"* list () \"/\" lower\r\n"
			"* LIST () \"/\" \"a\\\"b\"\r\n"
			"* LIST (\\NoInferiors) \"/\" {14}\r\nLab\"Quote\\Back\r\n"
			"* LIST () \"/\" {10}\r\nTwo Words)\r\n$T OK LIST completed\r\n"},
		{"LSUB \"\" \"*\"",
			"* LSUB () \"/\" Subscribed\r\n* LIST () \"/\" INBOX\r\n$T OK done\r\n"},
		{"LIST \"\" \"%\"", "* LIST () \"/\" Partial\r\n$T NO too many\r\n"},
	}));
	auto client = LoggedIn();
	EXPECT_EQ(client->List("", "*"), kCommandOK);
	EXPECT_EQ(Names(*client),
		(std::vector<std::string>{"INBOX", "My Folder", "a\"b", "Lab\"Quote\\Back", "Two Words)"}));
	for (const IMAPFolder& folder : client->Folders())
		EXPECT_FALSE(folder.IsSelected());

	EXPECT_EQ(client->ListSubscribed("", "*"), kCommandOK);
	EXPECT_EQ(Names(*client), std::vector<std::string>{"Subscribed"});

	EXPECT_EQ(client->List("", "%"), kCommandNO);
	EXPECT_EQ(Names(*client), std::vector<std::string>{"Partial"}) << "data before the NO stays";
}

TEST_F(ClientTest, ListOfAListedMailboxUsesItsNameBeforeItGoes)
{
	ScriptedServer server(Answering({{"LIST \"\" \"*\"",
										 "* LIST () \"/\" \"Top Level\"\r\n$T OK done\r\n"},
		{"LIST \"Top Level\" \"*\"", "* LIST () \"/\" \"Top Level/Child\"\r\n$T OK done\r\n"}}));
	auto client = LoggedIn();
	ASSERT_EQ(client->List("", "*"), kCommandOK);
	// The argument is an element of the very list this call replaces, so its name has to be put
	// into the command before the old folders are cleared.
	EXPECT_EQ(client->List(client->Folders()[0], "*"), kCommandOK);
	EXPECT_EQ(Names(*client), std::vector<std::string>{"Top Level/Child"});
}

TEST_F(ClientTest, AListingEndsTheSelectionOfAListedMailboxWithoutClose)
{
	ScriptedServer server(
		Answering({{"LIST \"\" \"*\"", "* LIST () \"/\" INBOX\r\n$T OK done\r\n"}}));
	auto client = LoggedIn();
	ASSERT_EQ(client->List("", "*"), kCommandOK);
	StdoutCapture quiet;
	ASSERT_EQ(client->Select(client->Folders()[0]), kCommandOK);
	// The new listing replaces the selected entry, whose connection logs out with tag 7 before
	// LIST goes out with tag 8. The INBOX now at the front is a new entry that was not selected.
	ASSERT_EQ(client->List("", "*"), kCommandOK);
	EXPECT_FALSE(client->Folders()[0].IsSelected());
	EXPECT_EQ(server.Lines(1).back(), "QXT7 LOGOUT");
	EXPECT_EQ(server.Lines(0).back(), "QXT8 LIST \"\" \"*\"");
	client.reset();
	EXPECT_EQ(server.Count("CLOSE"), 0);
}

TEST_F(ClientTest, ManagementLeavesSelectedMailboxesAlone)
{
	ScriptedServer server(StandardReply);
	auto client = LoggedIn();
	IMAPFolder folder("Work");
	StdoutCapture quiet;
	ASSERT_EQ(client->Select(folder), kCommandOK);
	// Delete and Rename go out on the main connection and only tell the server: the object keeps
	// its name, connection and selection.
	EXPECT_EQ(client->Delete(folder), kCommandOK);
	EXPECT_EQ(client->Rename(folder, "Elsewhere"), kCommandOK);
	EXPECT_TRUE(folder.IsSelected());
	EXPECT_STREQ(folder.Name(), "Work");
	EXPECT_EQ(server.Lines(0).back(), "QXT7 RENAME Work Elsewhere");
	// Answered, the selection's search is recorded too.
	EXPECT_TRUE(folder.Messages().empty());
	EXPECT_EQ(server.Lines(1).size(), 4u) << "the mailbox connection saw none of it";
}

TEST_F(ClientTest, ByeAmongListingResponsesEndsTheMainConnection)
{
	ScriptedServer server(Answering(
		{{"LIST \"\" \"*\"", "* LIST () \"/\" INBOX\r\n* BYE shutting down\r\n$T OK done\r\n"}}));
	auto client = LoggedIn();
	StdoutCapture output;
	// The completion after the BYE still counts, so the result is kCommandOK and the INBOX line is
	// kept, though the connection is closed.
	EXPECT_EQ(client->List("", "*"), kCommandOK);
	EXPECT_EQ(output.Text(), "Server Disconnected: shutting down\n");
	EXPECT_FALSE(client->GetConnection()->IsConnected());
	EXPECT_EQ(Names(*client), std::vector<std::string>{"INBOX"});
	client.reset();
	// After a BYE nobody is left to answer a LOGOUT, so tear-down sends none.
	EXPECT_EQ(server.Count("LOGOUT"), 0);
}

namespace {

// The kernel's count of connection attempts dropped at a full listener.
int64_t ListenOverflows()
{
	std::ifstream netstat("/proc/net/netstat");
	std::string names, values;
	// The file comes in pairs of lines with the same prefix, first the names, then the values, so
	// two are read at a time and matched word by word.
	while (std::getline(netstat, names) && std::getline(netstat, values)) {
		if (names.rfind("TcpExt:", 0) != 0)
			continue;
		std::istringstream nameWords(names), valueWords(values);
		std::string name, value;
		while (nameWords >> name && valueWords >> value) {
			if (name == "ListenOverflows")
				return std::stoll(value);
		}
	}
	// Two calls that both end here differ by 0, so the test that expects 1 fails instead of
	// passing unnoticed.
	return -1;
}

// A listener on [::1]:143 whose queue is full: every further attempt to
// connect there goes unanswered, as at an address that drops packets.
class DroppingListener {
public:
	DroppingListener()
	{
		fListener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in6 address{};
		address.sin6_family = AF_INET6;
		address.sin6_port = htons(143);
		address.sin6_addr = in6addr_loopback;
		const int on = 1;
		setsockopt(fListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		EXPECT_EQ(bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
		// With a backlog of 0 Linux still queues one finished connection, which the filler takes
		// and nobody accepts; later attempts are dropped, not refused.
		EXPECT_EQ(listen(fListener, 0), 0);
		fFiller = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
		EXPECT_EQ(connect(fFiller, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
	}
	~DroppingListener()
	{
		close(fFiller);
		close(fListener);
	}
	// The destructor closes both descriptors, so a copy would close them twice.
	DroppingListener(const DroppingListener&) = delete;
	DroppingListener& operator=(const DroppingListener&) = delete;

private:
	int fListener = -1;
	int fFiller = -1;
};

} // namespace

// A name whose first address does not answer costs its time-out once: the
// mailbox connection goes where the main connection got through.
TEST_F(ClientTest, TheMailboxConnectionGoesWhereTheMainConnectionGotThrough)
{
	ASSERT_TRUE(MountHostsFile("::1 twofold.test\n127.0.0.1 twofold.test\n"));

	DroppingListener dropping;
	ScriptedServer server(StandardReply);
	for (const bool ahead : {false, true}) {
		SCOPED_TRACE(ahead ? "opened during the login" : "opened by Select");
		const int64_t before = ListenOverflows();
		StdoutCapture output;
		IMAPClient client("twofold.test", "alice", "secret");
		// Short enough that the kernel does not repeat its connection request, which it does after
		// about a second and which would be counted again.
		client.SetConnectTimeout(std::chrono::milliseconds(300));
		client.SetMailboxConnectionAhead(ahead);
		ASSERT_TRUE(client.Connect());
		EXPECT_EQ(client.Login(), kCommandOK);
		IMAPFolder folder("INBOX");
		EXPECT_EQ(client.Select(folder), kCommandOK);
		EXPECT_EQ(ListenOverflows() - before, 1) << "[::1] was tried by the main connection only";
		client.Close(folder);
	}
}

// Opened ahead, the mailbox connection's TCP connect goes out as soon as the
// main connection is open, before LOGIN, and once greeted its CAPABILITY
// while the server checks the login; nothing else is sent on it until
// Select, which reads that answer and goes on from it.
TEST_F(ClientTest, TheMailboxConnectionOpensAheadAndAsksItsCapabilitiesDuringTheLogin)
{
	std::atomic<bool> askedAhead = false;
	ScriptedServer server([&](const Command& command) -> Reply {
		if (command.connection == 1 && command.text == "CAPABILITY")
			askedAhead = true;
		// The login's answer waits for the mailbox connection's question.
		if (command.connection == 0 && command.text.starts_with("LOGIN ")) {
			// Holds back the main login's answer until the question arrives on connection 1, for
			// some five seconds. A client that asked only after the login would let the wait run
			// out, and askedAhead would still be false when checked.
			for (int wait = 0; wait < 5000 && !askedAhead; wait++)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return StandardReply(command);
	});
	StdoutCapture output;
	IMAPClient client("127.0.0.1", "alice", "secret");
	client.SetMailboxConnectionAhead(true);
	ASSERT_TRUE(client.Connect());
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (server.Greeted() < 2 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(server.Greeted(), 2) << "the mailbox connection is open before LOGIN";
	EXPECT_EQ(server.Count("LOGIN alice secret"), 0);
	EXPECT_EQ(client.Login(), kCommandOK);
	EXPECT_TRUE(askedAhead) << "CAPABILITY went out before the login's answer";
	// LOGIN took tag 1 before this question was made, so it has tag 2 although its connection was
	// open earlier.
	EXPECT_EQ(server.Lines(1), (Lines{"QXT2 CAPABILITY"}));
	IMAPFolder folder("INBOX");
	EXPECT_EQ(client.Select(folder), kCommandOK);
	EXPECT_EQ(server.Connections(), 2) << "Select used the connection opened ahead";
	const Lines mailbox = server.Lines(1);
	EXPECT_EQ(Lines(mailbox.begin(), mailbox.begin() + 3),
		(Lines{"QXT2 CAPABILITY", "QXT3 LOGIN alice secret", "QXT4 SELECT \"INBOX\""}));
	EXPECT_EQ(output.Text(), "Connected\nConnected\nExists: 0\nRecent: 0\n");
	client.Close(folder);
}

// A program that sets the client's output gets every line of the client,
// its connections and its mailbox there, and standard output none.
TEST_F(ClientTest, WritesItsLinesToTheOutputItIsGiven)
{
	ScriptedServer server(Answering({{"UID FETCH 9 RFC822",
										"* 3 FETCH (FLAGS (\\Seen))\r\n"
										"$T OK FETCH completed\r\n"}},
							  Inbox({{4, "four"}, {9, "nine"}})),
		"* OK [ALERT] Maintenance at noon\r\n");
	// Declared before the client, which may still write to it while it is destroyed.
	std::ostringstream lines;
	StdoutCapture standardOutput;
	{
		IMAPClient client("127.0.0.1", "alice", "secret");
		client.SetOutput(lines);
		ASSERT_TRUE(client.Connect());
		ASSERT_EQ(client.Login(), kCommandOK);
		IMAPFolder inbox("INBOX");
		ASSERT_EQ(client.Select(inbox), kCommandOK);
		BString message;
		inbox.UIDFetch(message, 9);
		client.UnselectAndLogout(inbox);
	}
	EXPECT_EQ(standardOutput.Text(), "");
	// Both connections get the same greeting, so the alert and Connected come once from each, and
	// the BYE to each LOGOUT adds a line at the end. Fetched: 3 matches the number in the server's
	// FETCH line, not the UID 9 that was asked for.
	EXPECT_EQ(lines.str(),
		"Alert from the server: Maintenance at noon\nConnected\n"
		"Alert from the server: Maintenance at noon\nConnected\nExists: 2\nRecent: 0\nFetched: 3\n"
		"Server Disconnected: Logging out\nServer Disconnected: Logging out\n");
}
