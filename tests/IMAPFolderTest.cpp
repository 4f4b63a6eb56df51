#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IMAPClient.h"
#include "IMAPFolder.h"
#include "ScriptedServer.h"
#include "StdoutCapture.h"
#include "TestText.h"

namespace {

using Lines = std::vector<std::string>;

// Records its notifications with the counts the fields hold at that moment.
class RecordingFolder : public IMAPFolder {
public:
	using IMAPFolder::IMAPFolder;

	void ExistsReceived(int32_t count) override
	{
		heard += "exists " + std::to_string(count) + "=" + std::to_string(Exists()) + ";";
	}
	void RecentReceived(int32_t count) override
	{
		heard += "recent " + std::to_string(count) + "=" + std::to_string(Recent()) + ";";
	}
	void ExpungeReceived(int32_t number) override
	{
		heard += "expunge " + std::to_string(number) + ";";
	}

	std::string heard;
};

IMAPResponse Response(const std::string& line)
{
	IMAPResponse response;
	response.Set(ToBString(line + "\r\n"));
	return response;
}

// A server with a selectable mailbox of UIDs 10 and 20 whose other answers
// come from answers.
class FolderTest : public testing::Test {
protected:
	void SetUp() override { IMAPConnection::tag_counter = 0; }

	void Serve(Answers answers)
	{
		answers.emplace("UID SEARCH ALL", "* SEARCH 10 20\r\n$T OK done\r\n");
		server.reset();	// its port is needed again
		server = std::make_unique<ScriptedServer>(Answering(std::move(answers)));
	}

	void Select(IMAPFolder& folder)
	{
		StdoutCapture quiet;
		ASSERT_EQ(client.Select(folder), kCommandOK);
	}

	std::unique_ptr<ScriptedServer> server;
	IMAPClient client{"127.0.0.1", "alice", "secret"};
};

} // namespace

TEST(IMAPFolder, TakesTheMailboxDataRoutedToIt)
{
	struct Case {
		const char* line;
		bool taken;
		int32_t exists, recent;
		std::string heard;
	} cases[] = {
		{"* 12 EXISTS", true, 12, 0, "exists 12=12;"},
		{"* 3 RECENT", true, 0, 3, "recent 3=3;"},
		{"* 3 EXPUNGE", true, 0, 0, "expunge 3;"},
		{"* FLAGS (\\Answered \\Seen)", true, 0, 0, ""},
		{"* 4 FETCH (FLAGS (\\Seen))", true, 0, 0, ""},
		{"* x EXISTS", true, 0, 0, "exists 0=0;"},
		{"* 99999999999 EXISTS", true, 0, 0, "exists 0=0;"},
		{"* 5 exists", false, 0, 0, ""},
		{"* 5 EXISTS now", false, 0, 0, ""},
		{"QXT1 5 EXISTS", false, 0, 0, ""},	// tagged
		{"* OK [UIDVALIDITY 3857529045] UIDs valid", false, 0, 0, ""},
		{"* BYE server shutting down", false, 0, 0, ""},
		{"* SEARCH 1 2", false, 0, 0, ""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.line);
		RecordingFolder folder("INBOX");
		StdoutCapture output;
		EXPECT_EQ(folder.HandleResponse(Response(c.line)), c.taken);
		EXPECT_EQ(folder.Exists(), c.exists);
		EXPECT_EQ(folder.Recent(), c.recent);
		EXPECT_EQ(folder.heard, c.heard);
		EXPECT_FALSE(folder.IsReadOnly());
		output.Text();
	}
}

TEST(IMAPFolder, FollowsTheReadOnlyCodeOnAnyOKResponse)
{
	IMAPFolder folder;
	EXPECT_TRUE(folder.HandleResponse(Response("QXT4 OK [READ-ONLY] SELECT completed")));
	EXPECT_TRUE(folder.IsReadOnly());
	EXPECT_TRUE(folder.HandleResponse(Response("* OK [READ-WRITE] now writable")));
	EXPECT_FALSE(folder.IsReadOnly());
	EXPECT_FALSE(folder.HandleResponse(Response("QXT5 NO [READ-ONLY] no")));
	EXPECT_FALSE(folder.IsReadOnly());
}

TEST(IMAPFolder, PrintsItsDefaultNotifications)
{
	IMAPFolder folder;
	StdoutCapture output;
	for (const char* line : {"* 12 EXISTS", "* 3 RECENT", "* 2 EXPUNGE", "* 7 FETCH (FLAGS ())"})
		folder.HandleResponse(Response(line));
	EXPECT_EQ(output.Text(), "Exists: 12\nRecent: 3\nExpunged: 2\nFetched: 7\n");
}

TEST(IMAPFolder, ReadsTheNameOutOfListData)
{
	struct Case {
		std::string text, name;
	} cases[] = {
		{"(\\HasNoChildren) \"/\" \"My Folder\"", "My Folder"},
		{"(\\HasNoChildren) \"/\" INBOX", "INBOX"},
		{"(\\Noselect) \"/\" \"\"", ""},
		{"(\\HasNoChildren) NIL \"a b\"", "a b"},
		{"nospace", "nospace"},
		{"", ""},
		{"\"", ""},
		{"() \"/\" \"a\\\"b\"", "a\"b"},	// an escaped quote is no opening quote
		{"() \"/\" \"back\\\\slash\"", "back\\slash"},
		{"() \"/\" \"ends\\\\\"", "ends\\"},	// the quote after an escaped backslash opens
		{"() \"/\" \"\\\"\\\"\"", "\"\""},
		{"() \"/\" \"\\\\\\\"x\"", "\\\"x"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.text);
		IMAPFolder folder("old");
		folder.HandleList(ToBString(c.text));
		EXPECT_EQ(Bytes(BString(folder.Name())), c.name);
	}
}

TEST(IMAPFolder, SendsNothingWithoutAConnection)
{
	IMAPFolder folder("INBOX");
	UIDList list = {1, 2};
	BString message("kept");
	bool delivered = true;
	EXPECT_EQ(folder.Search(list, "ALL"), kCommandNotCompleted);
	EXPECT_EQ(folder.UIDSearch(list, "ALL"), kCommandNotCompleted);
	EXPECT_EQ(folder.InitMessages(), kCommandNotCompleted);
	EXPECT_EQ(folder.Fetch(message, 1, delivered), kCommandNotCompleted);
	EXPECT_FALSE(delivered);
	EXPECT_EQ(folder.UIDFetch(message, 1), kCommandNotCompleted);
	EXPECT_EQ(folder.Expunge(), kCommandNotCompleted);
	EXPECT_EQ(folder.Close(), kCommandNotCompleted);
	EXPECT_EQ(list, (UIDList{1, 2}));
	EXPECT_TRUE(BString(message) == "kept");
}

TEST_F(FolderTest, SearchesIntoTheCallersList)
{
	struct Case {
		const char* criteria;
		std::string answer;
		UIDList wanted;
	} cases[] = {
		{"A", "* SEARCH 2 84 882\r\n$T OK done\r\n", {2, 84, 882}},
		{"B", "* SEARCH 2   84  882\r\n$T OK done\r\n", {2, 84, 882}},
		{"C", "* SEARCH 2 84 (MODSEQ 917162500)\r\n$T OK done\r\n", {2, 84}},
		{"D", "* SEARCH 1 2\r\n* SEARCH 3\r\n$T OK done\r\n", {3}},
		{"E", "* SEARCH 4294967295 4294967296 5\r\n$T OK done\r\n", {4294967295}},
		{"F", "* SEARCH -1 5\r\n$T OK done\r\n", {}},
		{"G", "* SEARCH\r\n$T OK done\r\n", {}},	// nothing matched
		{"H", "$T OK done\r\n", {}},
		{"I", "$T NO bad criteria\r\n", {99}},	// left as it was
		{"J", "$T BAD what\r\n", {99}},
	};
	Answers answers;
	for (const Case& c : cases)
		answers.emplace(std::string("SEARCH ") + c.criteria, c.answer);
	Serve(answers);
	IMAPFolder folder("INBOX");
	Select(folder);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.criteria);
		UIDList list = {99};
		folder.Search(list, c.criteria);
		EXPECT_EQ(list, c.wanted);
	}
}

TEST_F(FolderTest, SelectionFillsTheMailboxsOwnList)
{
	Serve({{"UID SEARCH UNSEEN", "* SEARCH 20\r\n$T OK done\r\n"}});
	IMAPFolder folder("INBOX");
	Select(folder);
	EXPECT_EQ(folder.Messages(), (UIDList{10, 20}));
	UIDList unseen;
	EXPECT_EQ(folder.UIDSearch(unseen, "UNSEEN"), kCommandOK);
	EXPECT_EQ(unseen, UIDList{20});
	EXPECT_EQ(server->Lines(0).back(), "QXT4 UID SEARCH UNSEEN");
}

TEST_F(FolderTest, FetchDeliversOnlyTheWantedMessage)
{
	const std::string literal("five\r\n\0\xe9x\r\n", 11);
	struct Case {
		const char* why;
		Answers answers;
		bool byUID;
		uint32_t number;	// the sequence number or UID to fetch
		int result;
		std::string output;	// only data no fetch took is routed
		bool delivered;
		std::string message;	// "previous" when it was left alone
	} cases[] = {
		{"the flags that followed kept the message",
			{{"FETCH 5 RFC822", "* 3 FETCH (FLAGS (\\Seen))\r\n* 5 FETCH (RFC822 {11}\r\n" + literal
				+ ")\r\n* 5 FETCH (FLAGS (\\Seen))\r\n$T OK done\r\n"}},
			false, 5, kCommandOK, "Fetched: 3\n", true, literal},
		{"sequence 1 is UID 10, and 0, 3 and -1 lie outside the list",
			{{"UID FETCH 20 RFC822", "* 0 FETCH (RFC822 {1}\r\nx)\r\n* 3 FETCH (RFC822 {1}\r\ny)\r\n"
				"* 1 FETCH (RFC822 {1}\r\nz)\r\n* -1 FETCH (RFC822 {1}\r\nw)\r\n$T OK done\r\n"}},
			true, 20, kCommandOK, "Fetched: 0\nFetched: 3\nFetched: 1\nFetched: -1\n", false, "previous"},
		{"a literal of no bytes",
			{{"UID FETCH 10 RFC822", "* 1 FETCH (UID 10 RFC822 {0}\r\n)\r\n$T OK done\r\n"}},
			true, 10, kCommandOK, "", true, ""},
		{"a literal that did not come whole",
			{{"FETCH 1 RFC822", {"* 1 FETCH (RFC822 {50}\r\nshort", Reply::Then::Close}},
				{"UID SEARCH ALL", "* SEARCH 10\r\n$T OK done\r\n"}},
			false, 1, kCommandNotCompleted, "", false, "previous"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		IMAPConnection::tag_counter = 0;
		Serve(c.answers);
		IMAPFolder folder("INBOX");
		Select(folder);
		BString message("previous");
		bool delivered = !c.delivered;
		StdoutCapture output;
		if (c.byUID)
			EXPECT_EQ(folder.UIDFetch(message, c.number, delivered), c.result);
		else
			EXPECT_EQ(folder.Fetch(message, static_cast<int32_t>(c.number), delivered), c.result);
		EXPECT_EQ(output.Text(), c.output);
		EXPECT_EQ(delivered, c.delivered);
		EXPECT_EQ(Visible(Bytes(message)), Visible(c.message));
	}
}

TEST_F(FolderTest, ExpungeAndCloseGoOverTheMailboxConnection)
{
	Serve({{"EXPUNGE", "* 3 EXPUNGE\r\n* 2 EXISTS\r\n$T OK done\r\n"},
		{"CLOSE", "$T NO cannot close\r\n"},
		{"LOGOUT", "* BYE bye\r\n$T BAD odd\r\n"}});
	IMAPFolder folder("INBOX");
	Select(folder);
	StdoutCapture output;
	EXPECT_EQ(folder.Expunge(), kCommandOK);
	EXPECT_EQ(folder.Exists(), 2);
	EXPECT_EQ(folder.Close(), kCommandBAD) << "the result is that of LOGOUT";
	EXPECT_FALSE(folder.IsSelected());
	EXPECT_EQ(output.Text(), "Expunged: 3\nExists: 2\nServer Disconnected: bye\n");
	EXPECT_EQ(server->Lines(0), (Lines{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret",
		"QXT2 SELECT \"INBOX\"", "QXT3 UID SEARCH ALL", "QXT4 EXPUNGE", "QXT5 CLOSE", "QXT6 LOGOUT"}));
	EXPECT_EQ(folder.Close(), kCommandNotCompleted) << "closed already";
}

TEST_F(FolderTest, CopiesNeverShareTheConnection)
{
	Serve({{"SELECT \"INBOX\"", "* 2 EXISTS\r\n$T OK [READ-ONLY] done\r\n"}});
	IMAPFolder folder("INBOX");
	Select(folder);
	{
		IMAPFolder copy(folder);
		EXPECT_FALSE(copy.IsSelected());
		EXPECT_STREQ(copy.Name(), "INBOX");
		EXPECT_EQ(copy.Messages(), (UIDList{10, 20}));
		EXPECT_EQ(copy.Exists(), 2);
		EXPECT_TRUE(copy.IsReadOnly());
		IMAPFolder assigned("other");
		assigned = folder;
		EXPECT_FALSE(assigned.IsSelected());
		EXPECT_STREQ(assigned.Name(), "INBOX");
		EXPECT_EQ(assigned.Messages(), (UIDList{10, 20}));
	}
	EXPECT_TRUE(folder.IsSelected());
	EXPECT_EQ(server->Lines(0).size(), 4u) << "copies send nothing";

	StdoutCapture output;
	folder = IMAPFolder("Archive");
	EXPECT_FALSE(folder.IsSelected()) << "assignment ends the selection it held";
	EXPECT_EQ(server->Lines(0).back(), "QXT4 LOGOUT");
	EXPECT_EQ(server->Count("CLOSE"), 0);
	EXPECT_STREQ(folder.Name(), "Archive");
}
