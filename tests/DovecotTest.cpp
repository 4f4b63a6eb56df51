/*
 * Runs the tool and its IMAP client library against a live Dovecot and compares the results with
 * what a second, independent client sees on the same server. The tests put messages, flags and
 * expunges in place through that second client, then either run the whole tool or drive client and
 * folder objects directly. Runs of the tool are judged by printed text, exit status and the files
 * in the store, library calls by their return codes, UID lists and message bytes. The store
 * outlives a run, so a second run in the same test meets the first one's files unless a fresh boot
 * is mounted in between.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BothWays.h"
#include "Dovecot.h"
#include "IMAPClient.h"
#include "MessageStore.h"
#include "OstrelProcess.h"
#include "StdoutCapture.h"
#include "TestClient.h"
#include "TestNamespace.h"
#include "TestText.h"

namespace {

using Lines = std::vector<std::string>;

class DovecotTest : public testing::Test {
protected:
	void SetUp() override
	{
		MountFreshBoot();
		// The counter is static and outlives a test. Setting it back makes the tags of a test
		// independent of the tests that ran before it in this process.
		IMAPConnection::tag_counter = 0;
	}

	// What Dovecot serves for RFC822, fetched by the independent client:
	// file names are the UIDs.
	static std::string Dump(const Dovecot& server)
	{
		// The dump is a snapshot: messages appended after the call are not in it. The old
		// directory is removed first, so a second dump on the same server never mixes with files
		// of an earlier one.
		const std::string directory = server.Directory() + "/dump";
		std::system(("rm -rf " + directory + " && mkdir " + directory).c_str());
		Dovecot::Peer({"dump", directory});
		return directory;
	}
};

// Replaces the first occurrence only, and returns the text unchanged when from does not occur. The
// caller's string is never touched, since text is a copy.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
	if (const size_t at = text.find(from); at != std::string::npos)
		text.replace(at, from.size(), to);
	return text;
}

// Turns the UIDs of a dump into the file names the store should have, so that the two listings can
// be compared as whole vectors.
Lines MessageNames(const std::string& dump)
{
	Lines names;
	for (const std::string& uid : Listing(dump))
		names.push_back("message" + uid);
	// The order is that of text, not of numbers: message10 comes before message2. The comparison
	// goes element by element, so the order matters.
	std::sort(names.begin(), names.end());
	return names;
}

// Names come back sorted, so the order in which the server lists its mailboxes does not matter. A
// mailbox listed twice still shows up twice. Capitals sort before small letters, which puts INBOX
// and "Project Notes" ahead of "say ...".
Lines FolderNames(IMAPClient& client)
{
	Lines names;
	for (const IMAPFolder& folder : client.Folders())
		names.push_back(folder.Name());
	std::sort(names.begin(), names.end());
	return names;
}

// The mailbox of the latest listing that has name.
IMAPFolder& Listed(IMAPClient& client, const std::string& name)
{
	// The result refers to the element itself, not to a copy. Callers hand it straight to the next
	// command and do not keep it across another listing.
	for (IMAPFolder& folder : client.Folders()) {
		if (folder.Name() == name)
			return folder;
	}
	// This failure does not end the test, so a reference must still be returned. The static object
	// outlives the call, where a local one would dangle.
	ADD_FAILURE() << name << " is not listed";
	static IMAPFolder none;
	return none;
}

} // namespace

// The tool against Dovecot.

TEST_F(DovecotTest, StoresTheWholeInboxAsDovecotServesIt)
{
	START_DOVECOT(server);
	// Twelve messages and one more of at least 21 << 20 = 22,020,096 bytes, hence the 13 that the
	// run must report. A size of "0", as in the other tests, adds no such message.
	Dovecot::Peer({"fill", "12", std::to_string(21 << 20)});
	const OstrelRun first = RunOstrel(kAnswers);
	EXPECT_EQ(first.status, 0);
	EXPECT_EQ(first.err, "");
	EXPECT_TRUE(Contains(first.out, "Logged in\nConnected\nExists: 13\n")) << first.out;
	EXPECT_TRUE(Contains(first.out, "Fetching messages:  1 2 3 4 5 6 7 8 9 10 11 12 13\n"))
		<< first.out;

	const std::string dump = Dump(server);
	// Fatal, because the loop below would check nothing if the dump were empty.
	ASSERT_EQ(Listing(dump).size(), 13u);
	// The store also holds the UIDVALIDITY record, yet the listing must equal the message names
	// alone. The record is therefore looked for by its path.
	EXPECT_EQ(Listing(), MessageNames(dump));
	EXPECT_TRUE(std::filesystem::exists(std::string(kStore) + "/" + kRecordName))
		<< "the UIDVALIDITY they belong to";
	for (const std::string& uid : Listing(dump)) {
		SCOPED_TRACE("UID " + uid);
		const std::string path = std::string(kStore) + "/message" + uid;
		// Compared inside EXPECT_TRUE so that a mismatch prints one line and not megabytes of
		// message.
		EXPECT_TRUE(ReadFile(path) == ReadFile(dump + "/" + uid)) << "stored byte for byte";
		EXPECT_EQ(MimeType(path), "message/rfc822");
	}
	EXPECT_GE(ReadFile(std::string(kStore) + "/message13").size(), size_t(21 << 20));

	// With all 13 files in the store nothing is left to fetch, so the list after the colon is
	// empty.
	const OstrelRun second = RunOstrel(kAnswers);
	EXPECT_TRUE(Contains(second.out, "Fetching messages: \n")) << second.out;

	// The new message gets UID 14. The dump was taken before it came, so its bytes are checked
	// against the text written here.
	WriteFile(server.Directory() + "/new", "Subject: appended later\r\n\r\nNew.\r\n");
	Dovecot::Peer({"append", server.Directory() + "/new"});
	const OstrelRun third = RunOstrel(kAnswers);
	EXPECT_TRUE(Contains(third.out, "Fetching messages:  14\n")) << "the appended one alone";
	EXPECT_EQ(Stored(14), "Subject: appended later\r\n\r\nNew.\r\n");

	// Shows that a run goes by which files are missing and not by the highest UID stored: 3 is
	// fetched again although 14 is there.
	std::remove((std::string(kStore) + "/message3").c_str());
	const OstrelRun fourth = RunOstrel(kAnswers);
	EXPECT_TRUE(Contains(fourth.out, "Fetching messages:  3\n")) << "a deleted file comes again";
	EXPECT_TRUE(Stored(3) == ReadFile(dump + "/3"));
	EXPECT_EQ(Listing().size(), 14u);
}

TEST_F(DovecotTest, ReportsAWrongPassword)
{
	START_DOVECOT(server);
	const OstrelRun run = RunOstrel("127.0.0.1\nalice\nnot the password\n");
	// The whole output is compared, so any extra or missing line fails. The prompts share one line
	// because the answers come from a pipe and are not echoed.
	EXPECT_EQ(run.out,
		"Ostrel version 0.1\nServer: User: Password: \nConnected\nCould not login\n"
		"The server said: [AUTHENTICATIONFAILED] Authentication failed.\nServer Disconnected: "
		"Logging out\n");
	EXPECT_EQ(run.status, 3);
	EXPECT_EQ(Listing("/boot"), Lines{}) << "no store is made";
}

// Passwords that only a literal carries. Dovecot checks the very bytes, so
// a login shows that the literal carried them whole; it refuses control
// characters in any password, but only once the LOGIN has reached its
// authentication, which a CR never did before.
TEST_F(DovecotTest, SendsPasswordsThatOnlyALiteralCarries)
{
	using namespace std::chrono_literals;
	START_DOVECOT(server);
	Dovecot::Peer({"fill", "2", "0"});
	const std::string passwd = server.Directory() + "/passwd";
	struct Case {
		// An IMAP quoted string can hold neither a CR nor bytes above 127. The first password has
		// a CR, the second is UTF-8 text with three two-byte letters.
		std::string password;
		bool logsIn;
	} cases[] = {{"two\rparts", false}, {"gr\xc3\xbcn-\xc3\xa9t\xc3\xa9", true}};
	// A fixed time in the past, raised by one for each case, so that no two versions of the file
	// carry the same stamp.
	time_t changed = 1000000000;
	for (const Case& c : cases) {
		SCOPED_TRACE(Visible(c.password));
		MountFreshBoot();
		std::string hex;
		// The byte must be unsigned: as a signed char, 0xc3 would be negative and index before the
		// start of the digits. It gives 12 and 3, so "c3".
		for (unsigned char byte : c.password) {
			hex += "0123456789abcdef"[byte >> 4];
			hex += "0123456789abcdef"[byte & 15];
		}
		// Written as hex, a CR cannot break the line-based file.
		WriteFile(passwd, "alice:{PLAIN.HEX}" + hex + "\n");
		// Dovecot looks at the file's time stamp at most once a second, at
		// a login: the stamp is made to differ, and the next login waits
		// for the next second.
		const timeval stamp[2] = {{changed, 0}, {changed, 0}};
		// Must follow the write, which sets the stamp to the current time.
		ASSERT_EQ(utimes(passwd.c_str(), stamp), 0);
		changed++;
		const auto now = std::chrono::system_clock::now();
		// Rounds up to the next full second and adds a margin: at 12.3 s the wait ends at 13.01 s.
		std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 10ms);

		const OstrelRun run = RunOstrel("127.0.0.1\nalice\n" + c.password + "\n");
		if (c.logsIn) {
			EXPECT_EQ(run.status, 0);
			EXPECT_TRUE(Contains(run.out, "Logged in\nConnected\nExists: 2\n")) << run.out;
			EXPECT_TRUE(Contains(run.out, "Fetching messages:  1 2\n")) << run.out;
		} else
			EXPECT_TRUE(Contains(run.out, "Connected\nCould not login\n")) << run.out;
	}
	// The tool's output is the same whether the server refused the password or never got to check
	// it. The server's log tells the two apart.
	EXPECT_TRUE(Contains(server.Log(), "(auth failed, 1 attempts")) << "the CR's LOGIN was tried";
}

TEST_F(DovecotTest, FetchesNothingFromAnEmptyInbox)
{
	START_DOVECOT(server);
	const OstrelRun run = RunOstrel(kAnswers);
	// An empty mailbox is a success: the list of fetched messages is printed with nothing in it,
	// and the status stays 0.
	EXPECT_TRUE(Contains(run.out, "Exists: 0\nRecent: 0\nFetching messages: \n")) << run.out;
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(Listing(), Lines{});
}

// The library against Dovecot.

TEST_F(DovecotTest, SelectsSearchesAndFetches)
{
	START_DOVECOT(server);
	Dovecot::Peer({"fill", "6", "0"});
	const std::string dump = Dump(server);
	auto client = LoggedIn();
	IMAPFolder inbox("INBOX");
	// Capturing starts after the login, so the "Connected" expected below is printed during
	// Select.
	StdoutCapture output;
	ASSERT_EQ(client->Select(inbox), kCommandOK);
	EXPECT_EQ(output.Text(), "Connected\nExists: 6\nRecent: 6\n");
	EXPECT_FALSE(inbox.IsReadOnly());
	EXPECT_EQ(inbox.Exists(), 6);
	EXPECT_EQ(inbox.Messages(), (UIDList{1, 2, 3, 4, 5, 6}));

	UIDList found;
	// The subjects count from 0, so "Test message 3" is UID 4. In this untouched inbox message
	// numbers and UIDs are the same, which lets Search and UIDSearch be checked alike. SUBJECT
	// matches substrings, so a larger fill could match more than one message.
	EXPECT_EQ(inbox.Search(found, "SUBJECT \"Test message 3\""), kCommandOK);
	EXPECT_EQ(found, UIDList{4});
	EXPECT_EQ(inbox.UIDSearch(found, "FROM sender5@example.org"), kCommandOK);
	EXPECT_EQ(found, UIDList{6});
	// The list still holds 6 from the search before, so this also shows that a search without a
	// match empties it.
	EXPECT_EQ(inbox.UIDSearch(found, "SUBJECT nowhere"), kCommandOK);
	EXPECT_EQ(found, UIDList{}) << "nothing matched";
	EXPECT_EQ(inbox.Search(found, "NOSUCHKEY"), kCommandBAD);

	BString message;
	bool delivered = false;
	EXPECT_EQ(inbox.Fetch(message, 2, delivered), kCommandOK);
	EXPECT_TRUE(delivered);
	EXPECT_TRUE(Bytes(message) == ReadFile(dump + "/2"));
	EXPECT_EQ(inbox.UIDFetch(message, 5, delivered), kCommandOK);
	EXPECT_TRUE(Bytes(message) == ReadFile(dump + "/5"));
	// The server answers OK for a UID it does not have. The return code cannot tell this from a
	// fetched message; the delivered flag can.
	EXPECT_EQ(inbox.UIDFetch(message, 99, delivered), kCommandOK);
	EXPECT_FALSE(delivered) << "no such UID";
	EXPECT_EQ(client->Close(inbox), kCommandOK);
}

TEST_F(DovecotTest, APeekLeavesTheMessageUnseen)
{
	START_DOVECOT(server);
	Dovecot::Peer({"fill", "3", "0"});
	const std::string dump = Dump(server);
	auto client = LoggedIn();
	IMAPFolder inbox("INBOX");
	StdoutCapture output;
	ASSERT_EQ(client->Select(inbox), kCommandOK);
	BString message;
	bool delivered = false;
	EXPECT_EQ(inbox.UIDFetch(message, 1, delivered, FetchMode::Peek), kCommandOK);
	EXPECT_TRUE(delivered);
	EXPECT_TRUE(Bytes(message) == ReadFile(dump + "/1"));
	std::string streamed;
	// The streamed way of fetching: the first callback starts the message and drops what was
	// collected, the second appends each piece. Both write to a local by reference, so it has to
	// live until the matching receive is done.
	inbox.SendUIDFetch(2,
		{[&](int64_t) { streamed.clear(); },
			[&](const char* bytes, size_t size) { streamed.append(bytes, size); }},
		FetchMode::Peek);
	uint32_t uid = 0;
	EXPECT_EQ(inbox.ReceiveUIDFetch(uid, delivered), kCommandOK);
	EXPECT_TRUE(delivered);
	EXPECT_TRUE(streamed == ReadFile(dump + "/2"));
	EXPECT_EQ(inbox.UIDFetch(message, 3, delivered, FetchMode::MarkSeen), kCommandOK);
	EXPECT_TRUE(Bytes(message) == ReadFile(dump + "/3"));
	UIDList unseen;
	EXPECT_EQ(inbox.UIDSearch(unseen, "UNSEEN"), kCommandOK);
	// UIDs 1 and 2 were peeked, one by each way of fetching, and 3 was marked. The list also
	// relies on Dump having left all three unseen.
	EXPECT_EQ(unseen, (UIDList{1, 2}));
	EXPECT_EQ(client->Close(inbox), kCommandOK);
}

TEST_F(DovecotTest, SelectsAMailboxWithSpacesInItsName)
{
	START_DOVECOT(server);
	auto client = LoggedIn();
	ASSERT_EQ(client->Create("Project Notes"), kCommandOK);
	WriteFile(server.Directory() + "/note", "Subject: note\r\n\r\nA note.\r\n");
	// The third argument names the mailbox; without it, the append goes to the inbox.
	Dovecot::Peer({"append", server.Directory() + "/note", "Project Notes"});
	IMAPFolder folder("Project Notes");
	StdoutCapture quiet;
	ASSERT_EQ(client->Select(folder), kCommandOK);
	EXPECT_EQ(folder.Exists(), 1);
	BString message;
	EXPECT_EQ(folder.UIDFetch(message, folder.Messages().at(0)), kCommandOK);
	EXPECT_TRUE(message == "Subject: note\r\n\r\nA note.\r\n");
}

TEST_F(DovecotTest, ExpungesWhatAnotherClientFlaggedDeleted)
{
	START_DOVECOT(server);
	Dovecot::Peer({"fill", "3", "0"});
	auto client = LoggedIn();
	IMAPFolder inbox("INBOX");
	StdoutCapture output;
	ASSERT_EQ(client->Select(inbox), kCommandOK);
	// Flagged while the mailbox is selected here, so the expunge has to act on the server's flags
	// and not on what this client saw at Select.
	Dovecot::Peer({"delete-flag", "2"});
	EXPECT_EQ(inbox.Expunge(), kCommandOK);
	EXPECT_TRUE(Contains(output.Text(), "Expunged: 2\n"));
	UIDList left;
	inbox.UIDSearch(left, "ALL");
	// Expunging renumbers the messages but not their UIDs: the last message is now number 2 and
	// still UID 3.
	EXPECT_EQ(left, (UIDList{1, 3}));
}

// Dovecot offers UNSELECT only once logged in, in LOGIN's completion.
TEST_F(DovecotTest, UnselectKeepsWhatCloseExpunges)
{
	START_DOVECOT(server);
	Dovecot::Peer({"fill", "3", "0"});
	// The order matters. Unselecting leaves all three messages for the second round; closing first
	// would remove UID 2, and the round after it would find two.
	for (const bool unselect : {true, false}) {
		SCOPED_TRACE(unselect ? "UnselectAndLogout" : "CloseAndLogout");
		StdoutCapture quiet;
		auto client = LoggedIn();
		EXPECT_TRUE(client->GetConnection()->Offers("UNSELECT"));
		IMAPFolder inbox("INBOX");
		ASSERT_EQ(client->Select(inbox), kCommandOK);
		Dovecot::Peer({"delete-flag", "2"});
		EXPECT_EQ(unselect ? client->UnselectAndLogout(inbox) : client->CloseAndLogout(inbox),
			kCommandOK);
		// A new session shows the mailbox as the server keeps it, not as the first client
		// remembers it.
		auto after = LoggedIn();
		IMAPFolder again("INBOX");
		ASSERT_EQ(after->Select(again), kCommandOK);
		EXPECT_EQ(again.Messages(), unselect ? (UIDList{1, 2, 3}) : (UIDList{1, 3}));
	}
}

// Another client expunges while this one fetches: the UID item names each
// message, one fetch at a time and with fetches in flight alike.
TEST_F(DovecotTest, FetchesByUIDWhileAnotherClientExpunges)
{
	START_DOVECOT(server);
	Dovecot::Peer({"fill", "20", "0"});
	const std::string dump = Dump(server);
	auto client = LoggedIn();
	IMAPFolder inbox("INBOX");
	StdoutCapture output;
	ASSERT_EQ(client->Select(inbox), kCommandOK);
	ASSERT_EQ(inbox.Messages().size(), 20u);
	// Comes after Select, so the client still has 20 messages listed while the server has 15. Once
	// the server has reported the expunges, UID 6 is no longer message 6 but message 1, and a
	// client that went by number would store the wrong bytes.
	Dovecot::Peer({"expunge", "1:5"});

	BString message;
	bool delivered = false;
	for (uint32_t uid = 6; uid <= 12; uid++) {
		SCOPED_TRACE("UID " + std::to_string(uid));
		EXPECT_EQ(inbox.UIDFetch(message, uid, delivered), kCommandOK);
		EXPECT_TRUE(delivered);
		EXPECT_TRUE(Bytes(message) == ReadFile(dump + "/" + std::to_string(uid)));
	}
	std::map<uint32_t, std::string> streamed;
	std::vector<MessageSink> sinks;
	for (uint32_t uid = 13; uid <= 20; uid++) {
		// The UID is captured by value because the loop changes it; the map is captured by
		// reference and collects the messages of all eight fetches, each under its own UID.
		sinks.push_back({[&streamed, uid](int64_t) { streamed[uid].clear(); },
			[&streamed, uid](
				const char* bytes, size_t size) { streamed[uid].append(bytes, size); }});
	}
	// All eight fetches go out before the first answer is read. UID 13 uses sinks[0] and UID 20
	// sinks[7]. The vector is complete by now, so it no longer grows and moves its sinks while
	// fetches are under way.
	for (uint32_t uid = 13; uid <= 20; uid++)
		inbox.SendUIDFetch(uid, sinks[uid - 13]);
	// Answers are handed out in the order the fetches were sent, each with the UID it belongs to.
	for (uint32_t expected = 13; expected <= 20; expected++) {
		uint32_t uid = 0;
		EXPECT_EQ(inbox.ReceiveUIDFetch(uid, delivered), kCommandOK);
		EXPECT_EQ(uid, expected);
		EXPECT_TRUE(delivered) << uid;
		EXPECT_TRUE(streamed[uid] == ReadFile(dump + "/" + std::to_string(uid))) << uid;
	}
	EXPECT_EQ(inbox.Messages().size(), 20u) << "the selection's list stays as it was filled";
	EXPECT_EQ(client->Close(inbox), kCommandOK);
	EXPECT_FALSE(Contains(output.Text(), "Fetched:")) << output.Text();
}

// The tool's output and store are the same with one fetch at a time and
// with fetches in flight, though Dovecot answers several of those at once.
TEST_F(DovecotTest, PipelinedDownloadsMatchOneAtATime)
{
	START_DOVECOT(server);
	Dovecot::Peer({"fill", "300", "0"});
	const OstrelRun single = RunOstrel(kAnswers, kOneFetchAtATime);
	const std::map<std::string, std::string> stored = StoreContents();
	// Without this, two empty stores would pass as equal.
	ASSERT_EQ(stored.size(), 300u);
	// An empty store makes the second run download everything again; with the first run's files it
	// would fetch nothing.
	MountFreshBoot();
	const OstrelRun pipelined = RunOstrel(kAnswers);
	// Messages are recent to the first session that sees them only.
	EXPECT_EQ(pipelined.out, Replace(single.out, "Recent: 300\n", "Recent: 0\n"));
	EXPECT_EQ(pipelined.err, "");
	EXPECT_EQ(pipelined.status, single.status);
	EXPECT_TRUE(StoreContents() == stored);
}

TEST_F(DovecotTest, ManagesMailboxesWithSpacesAndQuotes)
{
	START_DOVECOT(server);
	auto client = LoggedIn();
	// The name is say "hi" \o. It has both characters that a quoted string must escape, the quote
	// and the backslash.
	const char* quoted = "say \"hi\" \\o";
	ASSERT_EQ(client->Create("Project Notes"), kCommandOK);
	ASSERT_EQ(client->Create(quoted), kCommandOK);
	ASSERT_EQ(client->List("", "*"), kCommandOK);
	EXPECT_EQ(FolderNames(*client), (Lines{"INBOX", "Project Notes", quoted}));
	// In the server's raw answer each quote and the backslash carry a backslash of their own.
	// Names that were escaped twice, or not at all, would differ here even if the client read its
	// own mistake back correctly.
	EXPECT_TRUE(Contains(Dovecot::Peer({"list"}), "\"say \\\"hi\\\" \\\\o\""))
		<< "the server itself has the name with its quotes";

	ASSERT_EQ(client->Subscribe("Project Notes"), kCommandOK);
	// Subscribe and Delete take either a name or a listed folder; the test uses both forms.
	ASSERT_EQ(client->Subscribe(Listed(*client, quoted)), kCommandOK);
	ASSERT_EQ(client->ListSubscribed("", "*"), kCommandOK);
	// Each listing replaces the one before: INBOX, which is not subscribed, is gone from the
	// names.
	EXPECT_EQ(FolderNames(*client), (Lines{"Project Notes", quoted}));
	ASSERT_EQ(client->Unsubscribe(quoted), kCommandOK);
	ASSERT_EQ(client->ListSubscribed("", "*"), kCommandOK);
	EXPECT_EQ(FolderNames(*client), Lines{"Project Notes"});

	ASSERT_EQ(client->Rename("Project Notes", "Old Notes"), kCommandOK);
	ASSERT_EQ(client->List("", "*"), kCommandOK);
	EXPECT_EQ(FolderNames(*client), (Lines{"INBOX", "Old Notes", quoted}));
	ASSERT_EQ(client->Delete(Listed(*client, quoted)), kCommandOK);
	ASSERT_EQ(client->Delete("Old Notes"), kCommandOK);
	ASSERT_EQ(client->List("", "*"), kCommandOK);
	EXPECT_EQ(FolderNames(*client), Lines{"INBOX"});
	EXPECT_NE(client->Delete("Old Notes"), kCommandOK) << "gone already";
}

TEST_F(DovecotTest, LogoutIsAnsweredWithBye)
{
	START_DOVECOT(server);
	auto client = LoggedIn();
	StdoutCapture output;
	EXPECT_EQ(client->Logout(), kCommandOK);
	EXPECT_EQ(output.Text(), "Server Disconnected: Logging out\n");
	// The connection is down as soon as Logout returns, without a separate disconnect.
	EXPECT_FALSE(client->GetConnection()->IsConnected());
}

// OAuth 2.0 against Dovecot's oauth2 passdb, which checks the tokens
// itself. Its refusals come last: each delays the next login from the
// same address by seconds.

namespace {

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Occurrences(const std::string& text, const std::string& part)
{
	int count = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		count++;
	return count;
}

} // namespace

TEST_F(DovecotTest, LogsInWithAnAccessTokenOnBothConnections)
{
	// Checked before the server is constructed. The skip leaves the test at once and does not
	// count as a failure.
	if (!Dovecot::CanRun())
		GTEST_SKIP() << "Dovecot tests need root (outside a user namespace)";
	Dovecot server(DovecotOptions{.oauth2 = true});
	ASSERT_EQ(server.Failure(), "");
	Dovecot::Peer({"fill", "3", "0"});
	const std::string dump = Dump(server);
	const std::string token = Dovecot::OAuth2Token();
	for (const AuthMechanism mechanism :
		{AuthMechanism::OAuthBearer, AuthMechanism::XOAuth2, AuthMechanism::OAuth2}) {
		SCOPED_TRACE(static_cast<int>(mechanism));
		StdoutCapture quiet;
		IMAPClient client("127.0.0.1", "alice", token.c_str());
		client.SetAuthMechanism(mechanism);
		client.SetMailboxConnectionAhead(true);
		ASSERT_TRUE(client.Connect());
		ASSERT_EQ(client.Login(), kCommandOK) << client.Refusal().text.String();
		EXPECT_EQ(client.List("", "*"), kCommandOK);
		EXPECT_EQ(FolderNames(client), Lines{"INBOX"});
		IMAPFolder inbox("INBOX");
		ASSERT_EQ(client.Select(inbox), kCommandOK) << client.Refusal().text.String();
		EXPECT_EQ(inbox.Messages(), (UIDList{1, 2, 3}));
		BString message;
		EXPECT_EQ(inbox.UIDFetch(message, 2), kCommandOK);
		EXPECT_TRUE(Bytes(message) == ReadFile(dump + "/2"));
		EXPECT_EQ(client.CloseAndLogout(inbox), kCommandOK);
	}
	// Two connections each: OAuth2 took OAUTHBEARER, which Dovecot offers.
	const std::string log = server.Log();
	// OAuthBearer and OAuth2 give two logins each, 2 + 2 = 4, and XOAuth2 gives the other 2. The
	// dump and the fill also use the server but must not appear under these methods.
	EXPECT_EQ(Occurrences(log, "Login: user=<alice>, method=OAUTHBEARER"), 4) << log;
	EXPECT_EQ(Occurrences(log, "Login: user=<alice>, method=XOAUTH2"), 2) << log;
}

// Dovecot answers a token it refuses with an error challenge: its status is
// invalid_token for OAUTHBEARER, and the HTTP status for XOAUTH2.
TEST_F(DovecotTest, RefusesAnExpiredOrForgedTokenWithTheChallengesStatus)
{
	using namespace std::chrono_literals;
	if (!Dovecot::CanRun())
		GTEST_SKIP() << "Dovecot tests need root (outside a user namespace)";
	Dovecot server(DovecotOptions{.oauth2 = true});
	ASSERT_EQ(server.Failure(), "");
	struct Case {
		const char* why;
		AuthMechanism mechanism;
		// Each case sets a single claim and leaves the others at their defaults, so a refusal can
		// have just one cause. A lifetime of -60 s makes a token that has already expired.
		OAuth2Claims claims;
		std::string status;
	} cases[] = {
		{"expired", AuthMechanism::OAuth2, {.lifetime = -60s}, "invalid_token"},
		{"signed with another key", AuthMechanism::OAuthBearer, {.secret = "another key"},
			"invalid_token"},
		{"XOAUTH2, expired", AuthMechanism::XOAuth2, {.lifetime = -60s}, "401"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		StdoutCapture quiet;
		IMAPClient client("127.0.0.1", "alice", Dovecot::OAuth2Token(c.claims).c_str());
		client.SetAuthMechanism(c.mechanism);
		ASSERT_TRUE(client.Connect());
		EXPECT_EQ(client.Login(), kCommandNO);
		const LoginRefusal& refusal = client.Refusal();
		// The text joins the server's own refusal with the status from its challenge, as in "...
		// failed. (401)". The status is also available by itself.
		EXPECT_EQ(Bytes(refusal.text),
			"[AUTHENTICATIONFAILED] Authentication failed. (" + c.status + ")");
		EXPECT_EQ(Bytes(refusal.status), c.status);
		EXPECT_TRUE(refusal.fromServer);
		EXPECT_FALSE(refusal.temporary);
	}
	// Matches a login by any method, so another client logging in as alice during this test would
	// be counted as well.
	EXPECT_EQ(Occurrences(server.Log(), "Login: user=<alice>"), 0);
}

// The tool only reads: a message that another client flagged \Deleted is
// still there after a run, and no flag changes, unless --mark-read.
TEST_F(DovecotTest, LeavesTheMailboxAsItIs)
{
	START_DOVECOT(server);
	Dovecot::Peer({"fill", "3", "0"});
	Dovecot::Peer({"delete-flag", "2"});
	const OstrelRun run = RunOstrel(kAnswers);
	EXPECT_EQ(run.status, 0);
	EXPECT_TRUE(Contains(run.out, "Fetching messages:  1 2 3\n")) << run.out;
	// Asked through the other client, so the answer is the server's state and not the tool's view
	// of it.
	EXPECT_EQ(Dovecot::Peer({"search", "ALL"}), "1 2 3\n") << "nothing expunged";
	EXPECT_EQ(Dovecot::Peer({"search", "UNSEEN"}), "1 2 3\n") << "nothing marked read";
	EXPECT_EQ(Dovecot::Peer({"search", "DELETED"}), "2\n");

	// Needed for --mark-read to have any effect: with the three messages already stored, the run
	// would fetch none and mark none.
	MountFreshBoot();
	EXPECT_EQ(RunOstrel(kAnswers, {}, {"--mark-read"}).status, 0);
	EXPECT_EQ(Dovecot::Peer({"search", "UNSEEN"}), "\n") << "--mark-read marks them read";
	EXPECT_EQ(Listing().size(), 3u);
}

// A token from a command, or from the console, logs the tool in on both
// connections; one the server refuses says why.
TEST_F(DovecotTest, FetchesWithAnAccessToken)
{
	if (!Dovecot::CanRun())
		GTEST_SKIP() << "Dovecot tests need root (outside a user namespace)";
	Dovecot server(DovecotOptions{.oauth2 = true});
	ASSERT_EQ(server.Failure(), "");
	Dovecot::Peer({"fill", "2", "0"});
	const std::string token = Dovecot::OAuth2Token();
	const std::string tokenFile = "/tmp/ostrel-token";
	WriteFile(tokenFile, token + "\n");
	const Arguments asAlice = {"--server", "127.0.0.1", "--user", "alice"};
	// Appends to a copy, so each call starts from the same server and user arguments.
	auto with = [&](std::initializer_list<std::string> more) {
		Arguments arguments = asAlice;
		arguments.insert(arguments.end(), more);
		return arguments;
	};
	struct Case {
		const char* why;
		Arguments arguments;
		// What the tool reads from the console. The cases with a password command leave it empty,
		// since the token comes from the command.
		std::string input;
	} cases[] = {
		{"OAUTHBEARER from a command",
			with({"--auth", "oauthbearer", "--password-command", "cat " + tokenFile}), ""},
		{"XOAUTH2 from the console", with({"--auth", "xoauth2"}), token + "\n"},
		{"whichever is offered",
			with({"--auth", "oauth2", "--password-command", "cat " + tokenFile}), ""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		const OstrelRun run = RunOstrel(c.input, {}, c.arguments);
		EXPECT_EQ(run.status, 0) << run.out;
		EXPECT_TRUE(Contains(run.out, "Logged in\nConnected\nExists: 2\n")) << run.out;
		EXPECT_EQ(Listing().size(), 2u);
		// Looking for the first 40 characters also finds a token that was printed cut off or
		// wrapped.
		EXPECT_FALSE(Contains(run.out, token.substr(0, 40))) << "the token is never printed";
	}

	// Refused last: each failure delays the next login from the address.
	OAuth2Claims expired;
	expired.lifetime = std::chrono::seconds(-60);
	// The same file is overwritten, so the same command now yields a token the server refuses.
	WriteFile(tokenFile, Dovecot::OAuth2Token(expired) + "\n");
	const OstrelRun refused = RunOstrel(
		"", {}, with({"--auth", "oauthbearer", "--password-command", "cat " + tokenFile}));
	// The same status as for a wrong password.
	EXPECT_EQ(refused.status, 3);
	EXPECT_TRUE(Contains(refused.out,
		"Could not login\nThe server said: [AUTHENTICATIONFAILED] "
		"Authentication failed. (invalid_token)\n"))
		<< refused.out;
	// The file lies outside the server's directory and the mounted boot volume, so the test
	// removes it itself.
	std::remove(tokenFile.c_str());
}
