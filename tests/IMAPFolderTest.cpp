/*
 * Checks how a mailbox object turns IMAP responses into its own state, into notifications and into
 * results for its caller. The first tests hand single parsed lines to an unconnected folder; the
 * rest select a folder through a client against a scripted local server. There a test calls Serve,
 * then Select, then issues commands, and compares results, printed text and the lines the server
 * received. In the scripts $T becomes the tag of the command being answered. A session opens with
 * CAPABILITY, LOGIN, SELECT and UID SEARCH ALL as QXT0 to QXT3, so a test's own first command is
 * QXT4, provided the shared tag counter was reset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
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

	// The argument and the getter are both written down, so a heard text such as "exists 12=12;"
	// proves that the field was already updated when the notification came. A folder that notified
	// first would give "exists 12=0;".
	void ExistsReceived(int32_t count) override
	{
		heard += "exists " + std::to_string(count) + "=" + std::to_string(Exists()) + ";";
	}
	void RecentReceived(int32_t count) override
	{
		heard += "recent " + std::to_string(count) + "=" + std::to_string(Recent()) + ";";
	}
	// An expunge changes no getter checked here, so only the number is recorded. It is a sequence
	// number, not a count.
	void ExpungeReceived(int32_t number) override
	{
		heard += "expunge " + std::to_string(number) + ";";
	}

	std::string heard;
};

// Parses one line given without its ending; the CRLF is added here, so the tables can hold bare
// text.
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
	// The counter is static and runs on across connections. Without the reset, the tags in scripts
	// and expected lines would depend on which tests ran before.
	void SetUp() override { IMAPConnection::tag_counter = 0; }

	// Starts the server for the next selection, ending the previous one. Emplace leaves an answer
	// the test gave for UID SEARCH ALL in place and adds the default only when there is none;
	// cases with another list, or with a withheld search answer, depend on that.
	void Serve(Answers answers)
	{
		answers.emplace("UID SEARCH ALL", "* SEARCH 10 20\r\n$T OK done\r\n");
		server.reset(); // its port is needed again
		server = std::make_unique<ScriptedServer>(Answering(std::move(answers)));
	}

	// Selection prints notifications of its own. They are swallowed here, so that a capture opened
	// afterwards holds just the output of the commands under test. A failed ASSERT_EQ returns from
	// this helper, not from the test that called it.
	void Select(IMAPFolder& folder)
	{
		StdoutCapture quiet;
		ASSERT_EQ(client.Select(folder), kCommandOK);
	}

	// Declared before the client and so destroyed after it. Folders are locals of the test body
	// and go before both, which leaves the server listening while they log out.
	std::unique_ptr<ScriptedServer> server;
	// One client serves a whole test, so a time-out set on it holds for each folder selected
	// afterwards, across repeated calls of Serve.
	IMAPClient client{"127.0.0.1", "alice", "secret"};
};

} // namespace

TEST(IMAPFolder, TakesTheMailboxDataRoutedToIt)
{
	// A number that cannot be read counts as 0 but the line is still taken and notified: "x" has
	// no digits, and 99999999999 is beyond the int32_t maximum of 2147483647. Trailing text, as in
	// "5 EXISTS now", makes the line none of the folder's business.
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
		{"* 5 exists", true, 5, 0, "exists 5=5;"}, // keywords in any case
		{"* 2 Recent", true, 0, 2, "recent 2=2;"},
		{"* 4 fetch (FLAGS ())", true, 0, 0, ""},
		{"* 5 EXISTS now", false, 0, 0, ""},
		{"QXT1 5 EXISTS", false, 0, 0, ""}, // tagged
		{"* OK [UIDVALIDITY 3857529045] UIDs valid", false, 0, 0, ""},
		{"* BYE server shutting down", false, 0, 0, ""},
		{"* SEARCH 1 2", false, 0, 0, ""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.line);
		// A new folder for each line, so that a count of 0 means this line did not set it, rather
		// than being left from an earlier case.
		RecordingFolder folder("INBOX");
		// RecordingFolder does not override the notification for FETCH, which prints its default
		// text; the capture keeps that out of the test log.
		StdoutCapture output;
		EXPECT_EQ(folder.HandleResponse(Response(c.line)), c.taken);
		EXPECT_EQ(folder.Exists(), c.exists);
		EXPECT_EQ(folder.Recent(), c.recent);
		EXPECT_EQ(folder.heard, c.heard);
		EXPECT_FALSE(folder.IsReadOnly());
		output.Text();
	}
}

// The code counts on tagged and untagged OK alike. The steps build on each other: the folder must
// be writable again before the NO line, or the last check could not tell an ignored code from an
// applied one.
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

// Uses the base class itself, since an overriding folder would hide the default text. The FETCH
// line prints its sequence number, 7, and nothing of its contents.
TEST(IMAPFolder, PrintsItsDefaultNotifications)
{
	IMAPFolder folder;
	StdoutCapture output;
	for (const char* line : {"* 12 EXISTS", "* 3 RECENT", "* 2 EXPUNGE", "* 7 FETCH (FLAGS ())"})
		folder.HandleResponse(Response(line));
	EXPECT_EQ(output.Text(), "Exists: 12\nRecent: 3\nExpunged: 2\nFetched: 7\n");
}

// The text is what follows the LIST keyword: attributes, hierarchy delimiter, then the name, which
// may be an atom, a quoted string or a literal. Text that lacks the earlier parts, such as
// "nospace", is taken as the name itself.
TEST(IMAPFolder, ReadsTheNameOutOfListData)
{
	// Escapes are undone once, and only in quoted names: the bytes "a\"b" become a"b, while the
	// literal Lab"Quote\Back keeps its 14 bytes as they are. A literal's length also shields its
	// contents: in {5} followed by a {1}, the inner braces belong to the five bytes and announce
	// no second literal.
	struct Case {
		std::string text, name;
	} cases[] = {
		{"(\\HasNoChildren) \"/\" \"My Folder\"", "My Folder"},
		{"(\\HasNoChildren) \"/\" INBOX", "INBOX"}, {"(\\Noselect) \"/\" \"\"", ""},
		{"(\\HasNoChildren) NIL \"a b\"", "a b"}, {"nospace", "nospace"}, {"", ""}, {"\"", ""},
		{"() \"/\" \"a\\\"b\"", "a\"b"}, // an escaped quote is no opening quote
		{"() \"/\" \"back\\\\slash\"", "back\\slash"},
		{"() \"/\" \"ends\\\\\"", "ends\\"}, // the quote after an escaped backslash opens
		{"() \"/\" \"\\\"\\\"\"", "\"\""}, {"() \"/\" \"\\\\\\\"x\"", "\\\"x"},
		// A literal name is its bytes exactly.
		{"(\\NoInferiors) \"/\" {14}\r\nLab\"Quote\\Back", "Lab\"Quote\\Back"},
		{"() \"/\" {7}\r\nMy Work", "My Work"}, {"() \"/\" {4}\r\n\"ab\"", "\"ab\""},
		{"() \"/\" {5}\r\na {1}", "a {1}"}, {"() \"/\" {0}\r\n", ""},
		{"() \"/\" \"a{3}\"", "a{3}"}, // braces in a quoted name announce nothing
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.text);
		// Starts with a name of its own, so the cases expecting an empty name prove that it was
		// replaced and not merely left unset.
		IMAPFolder folder("old");
		folder.HandleList(ToBString(c.text));
		EXPECT_EQ(Bytes(BString(folder.Name())), c.name);
	}
}

TEST(IMAPFolder, SendsNothingWithoutAConnection)
{
	// Never selected, so the folder holds no connection and each command has to fail at once.
	IMAPFolder folder("INBOX");
	// The list, the message and the flag start with values that show what a refused command
	// touches: list and message must survive, while delivered has to be turned to false.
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
	EXPECT_EQ(folder.Unselect(), kCommandNotCompleted);
	EXPECT_EQ(list, (UIDList{1, 2}));
	EXPECT_TRUE(BString(message) == "kept");
}

// A search answer replaces the caller's list as a whole, and only when the command succeeds. OK
// without any SEARCH data means no match and empties the list; NO and BAD leave it alone.
TEST_F(FolderTest, SearchesIntoTheCallersList)
{
	// Reading stops at the first thing that is no 32-bit unsigned number and keeps what came
	// before. In case E 4294967295 still fits, 4294967296 does not, and the 5 behind it is dropped
	// too; in case F the sign stops it before the first number. A second SEARCH line replaces the
	// first, so case D gives 3 alone.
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
		{"G", "* SEARCH\r\n$T OK done\r\n", {}}, // nothing matched
		{"H", "$T OK done\r\n", {}},
		{"I", "$T NO bad criteria\r\n", {99}}, // left as it was
		{"J", "$T BAD what\r\n", {99}},
	};
	// One session answers all the cases, so each needs criteria of its own to find its script by.
	Answers answers;
	for (const Case& c : cases)
		answers.emplace(std::string("SEARCH ") + c.criteria, c.answer);
	Serve(answers);
	IMAPFolder folder("INBOX");
	Select(folder);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.criteria);
		// No answer contains 99, so finding it afterwards means the list was not touched.
		UIDList list = {99};
		folder.Search(list, c.criteria);
		EXPECT_EQ(list, c.wanted);
	}
}

// Selecting runs UID SEARCH ALL by itself and keeps the result in the folder, whereas a later
// search fills just the list passed to it.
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

// A message is recognised by its UID item when the response has one, and otherwise by its sequence
// number in the list the selection found: with UIDs 10 and 20, number 2 stands for UID 20. A
// completed fetch without the message still returns kCommandOK, so delivered is what tells the
// caller whether anything arrived.
TEST_F(FolderTest, FetchDeliversOnlyTheWantedMessage)
{
	// The length is spelled out because the text contains a zero byte, at which a plain C string
	// would end: 4 letters, CRLF, the zero, one byte above ASCII, x and CRLF make 11.
	const std::string literal("five\r\n\0\xe9x\r\n", 11);
	// The expunge cases follow the number of messages. After 4 EXISTS, expunging 3 touches neither
	// of the two known messages, so number 2 is still UID 20. After 3 EXISTS, the first expunge of
	// 3 leaves two messages and the second points past the end; from then on sequence numbers are
	// not trusted, and a response without a UID item is routed as unsolicited.
	struct Case {
		const char* why;
		// Requests mapped to their answers. The request text includes the item asked for, so a
		// fetch that asked for something else would not find its script.
		Answers answers;
		bool byUID;
		uint32_t number; // the sequence number or UID to fetch
		int result;
		std::string output; // only data no fetch took is routed
		bool delivered;
		std::string message; // "previous" when it was left alone
	} cases[] = {
		{"the flags that followed kept the message",
			{{"FETCH 5 RFC822",
				"* 3 FETCH (FLAGS (\\Seen))\r\n* 5 FETCH (RFC822 {11}\r\n" + literal
					+ ")\r\n* 5 FETCH (FLAGS (\\Seen))\r\n$T OK done\r\n"}},
			false, 5, kCommandOK, "Fetched: 3\n", true, literal},
		{"sequence 1 is UID 10, and 0, 3 and -1 lie outside the list",
			{{"UID FETCH 20 RFC822",
				"* 0 FETCH (RFC822 {1}\r\nx)\r\n* 3 FETCH (RFC822 {1}\r\ny)\r\n"
				"* 1 FETCH (RFC822 {1}\r\nz)\r\n* -1 FETCH (RFC822 {1}\r\nw)\r\n$T OK done\r\n"}},
			true, 20, kCommandOK, "Fetched: 0\nFetched: 3\nFetched: 1\nFetched: -1\n", false,
			"previous"},
		{"a literal of no bytes",
			{{"UID FETCH 10 RFC822", "* 1 FETCH (UID 10 RFC822 {0}\r\n)\r\n$T OK done\r\n"}}, true,
			10, kCommandOK, "", true, ""},
		{"a literal that did not come whole",
			{{"FETCH 1 RFC822", {"* 1 FETCH (RFC822 {50}\r\nshort", Reply::Then::Close}},
				{"UID SEARCH ALL", "* SEARCH 10\r\n$T OK done\r\n"}},
			false, 1, kCommandNotCompleted, "", false, "previous"},
		{"a literal that did not come whole, by UID",
			{{"UID FETCH 10 RFC822",
				{"* 1 FETCH (UID 10 RFC822 {50}\r\nshort", Reply::Then::Close}}},
			true, 10, kCommandNotCompleted, "", false, "previous"},
		// The UID item names the message, whatever the sequence number.
		{"an expunge shifted the sequence numbers",
			{{"UID FETCH 20 RFC822",
				"* 1 EXPUNGE\r\n* 1 FETCH (UID 20 RFC822 {5}\r\nhello)\r\n"
				"$T OK done\r\n"}},
			true, 20, kCommandOK, "Expunged: 1\n", true, "hello"},
		{"an expunge among messages new since the search keeps the numbers known",
			{{"UID FETCH 20 RFC822",
				"* 4 EXISTS\r\n* 3 EXPUNGE\r\n* 2 FETCH (RFC822 {5}\r\nhello)\r\n"
				"$T OK done\r\n"}},
			true, 20, kCommandOK, "Exists: 4\nExpunged: 3\n", true, "hello"},
		{"an expunge past the last message forgets every number",
			{{"UID FETCH 20 RFC822",
				"* 3 EXISTS\r\n* 3 EXPUNGE\r\n* 3 EXPUNGE\r\n"
				"* 2 FETCH (RFC822 {5}\r\nhello)\r\n$T OK done\r\n"}},
			true, 20, kCommandOK, "Exists: 3\nExpunged: 3\nExpunged: 3\nFetched: 2\n", false,
			"previous"},
		{"a count of messages that shrank forgets every number",
			{{"UID FETCH 20 RFC822",
				"* 3 EXISTS\r\n* 2 EXISTS\r\n* 2 FETCH (RFC822 {5}\r\nhello)\r\n"
				"$T OK done\r\n"}},
			true, 20, kCommandOK, "Exists: 3\nExists: 2\nFetched: 2\n", false, "previous"},
		{"a UID the selection's search did not see",
			{{"UID FETCH 30 RFC822",
				"* 1 EXPUNGE\r\n* 2 FETCH (UID 30 RFC822 {5}\r\nhello)\r\n"
				"$T OK done\r\n"}},
			true, 30, kCommandOK, "Expunged: 1\n", true, "hello"},
		{"a UID item naming another message, where the sequence number would match",
			{{"UID FETCH 20 RFC822", "* 2 FETCH (UID 30 RFC822 {1}\r\nx)\r\n$T OK done\r\n"}}, true,
			20, kCommandOK, "Fetched: 2\n", false, "previous"},
		{"the UID item after the literal",
			{{"UID FETCH 30 RFC822", "* 3 FETCH (RFC822 {5}\r\nhello UID 30)\r\n$T OK done\r\n"}},
			true, 30, kCommandOK, "", true, "hello"},
		{"UID inside the literal or a quoted string is no UID item",
			{{"UID FETCH 30 RFC822",
				"* 2 FETCH (RFC822 {6}\r\nUID 30 X-NOTE \"UID 30\")\r\n"
				"$T OK done\r\n"}},
			true, 30, kCommandOK, "Fetched: 2\n", false, "previous"},
		// Which literal is the message.
		{"a brace in an earlier item announces nothing",
			{{"UID FETCH 10 RFC822",
				"* 1 FETCH (X-LABELS (\"{a}\") RFC822 {5}\r\nhello)\r\n"
				"$T OK done\r\n"}},
			true, 10, kCommandOK, "", true, "hello"},
		{"the RFC822 literal after another one",
			{{"UID FETCH 10 RFC822",
				"* 1 FETCH (BODY[HEADER] {3}\r\nabc RFC822 {5}\r\nhello)\r\n"
				"$T OK done\r\n"}},
			true, 10, kCommandOK, "", true, "hello"},
		{"two literals for the wanted UID: the later is the message",
			{{"UID FETCH 10 RFC822",
				"* 1 FETCH (UID 10 RFC822 {5}\r\nfirst)\r\n"
				"* 1 FETCH (UID 10 RFC822 {6}\r\nsecond)\r\n$T OK done\r\n"}},
			true, 10, kCommandOK, "", true, "second"},
		{"a literal after the RFC822 one",
			{{"UID FETCH 10 RFC822",
				"* 1 FETCH (UID 10 RFC822 {5}\r\nhello BODY[TEXT] {3}\r\nabc)\r\n"
				"$T OK done\r\n"}},
			true, 10, kCommandOK, "", true, "hello"},
		{"a literal after an item whose name only ends in RFC822",
			{{"UID FETCH 10 RFC822",
				"* 1 FETCH (UID 10 RFC822 {5}\r\nhello X-RFC822 {3}\r\nabc)\r\n"
				"$T OK done\r\n"}},
			true, 10, kCommandOK, "", true, "hello"},
		{"two RFC822 items in one response: the later is the message",
			{{"UID FETCH 10 RFC822",
				"* 1 FETCH (UID 10 RFC822 {5}\r\nfirst RFC822 {6}\r\nsecond)\r\n"
				"$T OK done\r\n"}},
			true, 10, kCommandOK, "", true, "second"},
		{"two RFC822 items, the UID item after them",
			{{"UID FETCH 30 RFC822",
				"* 3 FETCH (RFC822 {5}\r\nfirst RFC822 {6}\r\nsecond UID 30)\r\n"
				"$T OK done\r\n"}},
			true, 30, kCommandOK, "", true, "second"},
		// A quoted string carries a short message as well as a literal.
		{"a quoted string, escapes undone",
			{{"UID FETCH 10 RFC822",
				"* 1 FETCH (UID 10 RFC822 \"say \\\"hi\\\" \\\\o\")\r\n$T OK done\r\n"}},
			true, 10, kCommandOK, "", true, "say \"hi\" \\o"},
		{"an empty quoted string",
			{{"FETCH 2 RFC822", "* 2 FETCH (RFC822 \"\")\r\n$T OK done\r\n"}}, false, 2, kCommandOK,
			"", true, ""},
		{"a quoted string, the UID item after it",
			{{"UID FETCH 30 RFC822", "* 3 FETCH (RFC822 \"hello\" UID 30)\r\n$T OK done\r\n"}},
			true, 30, kCommandOK, "", true, "hello"},
		{"a literal, then a quoted string",
			{{"UID FETCH 10 RFC822",
				"* 1 FETCH (UID 10 RFC822 {5}\r\nfirst RFC822 \"second\")\r\n"
				"$T OK done\r\n"}},
			true, 10, kCommandOK, "", true, "second"},
		{"a quoted string, then a literal",
			{{"UID FETCH 10 RFC822",
				"* 1 FETCH (UID 10 RFC822 \"first\" RFC822 {6}\r\nsecond)\r\n"
				"$T OK done\r\n"}},
			true, 10, kCommandOK, "", true, "second"},
		{"RFC822 in a quoted string or an inner list is no item",
			{{"UID FETCH 10 RFC822",
				"* 1 FETCH (UID 10 RFC822 \"yes\" X-A (RFC822 \"inner\") "
				"X-B \"RFC822 \\\"no\\\"\")\r\n$T OK done\r\n"}},
			true, 10, kCommandOK, "", true, "yes"},
		{"NIL is no message",
			{{"UID FETCH 10 RFC822", "* 1 FETCH (UID 10 RFC822 NIL)\r\n$T OK done\r\n"}}, true, 10,
			kCommandOK, "", false, "previous"},
		{"NIL after a literal",
			{{"UID FETCH 10 RFC822",
				"* 1 FETCH (UID 10 RFC822 {5}\r\nfirst RFC822 nil)\r\n$T OK done\r\n"}},
			true, 10, kCommandOK, "", false, "previous"},
	};
	for (const Case& c : cases) {
		// Runs each case through both overloads, one storing into a string and one streaming to a
		// sink, as both have to pick the same message.
		for (const bool intoSink : {false, true}) {
			SCOPED_TRACE(std::string(c.why) + (intoSink ? ", into a sink" : ", into a string"));
			IMAPConnection::tag_counter = 0;
			Serve(c.answers);
			IMAPFolder folder("INBOX");
			Select(folder);
			// Taken from the folder and not written as {10, 20}, since one case lets the search
			// find UID 10 alone.
			const UIDList selected = folder.Messages();
			BString message("previous");
			std::string sunk;
			// The first callback opens a message and the second appends bytes to it. Clearing at
			// the start is what lets a later item replace an earlier one: after "first" and then
			// "second", only "second" remains.
			const MessageSink sink{[&](int64_t) { sunk.clear(); },
				[&](const char* bytes, size_t size) { sunk.append(bytes, size); }};
			// Begins as the opposite of the expected value, so a call that forgot to set it would
			// fail the check.
			bool delivered = !c.delivered;
			StdoutCapture output;
			// The sequence overload takes a signed number, the UID overload an unsigned one; the
			// numbers in the table fit both.
			const int32_t number = static_cast<int32_t>(c.number);
			int result = -1;
			if (intoSink)
				result = c.byUID ? folder.UIDFetch(sink, c.number, delivered)
								 : folder.Fetch(sink, number, delivered);
			else
				result = c.byUID ? folder.UIDFetch(message, c.number, delivered)
								 : folder.Fetch(message, number, delivered);
			EXPECT_EQ(result, c.result);
			EXPECT_EQ(output.Text(), c.output);
			EXPECT_EQ(delivered, c.delivered);
			// Without a delivery the string has to be exactly as before, but nothing is asked of
			// the sink, which is handed bytes as a message is read and cannot take them back.
			if (!intoSink) {
				EXPECT_EQ(Visible(Bytes(message)), Visible(c.message));
			} else if (c.delivered) {
				EXPECT_EQ(Visible(sunk), Visible(c.message));
			}
			EXPECT_EQ(folder.Messages(), selected) << "the list stays as the selection filled it";
		}
	}
}

// Two fetches are sent before either is read. Data is matched to its fetch by UID, completions by
// tag, and the results are handed out in the order of sending.
TEST_F(FolderTest, PipelinedFetchesDeliverEachMessageToItsOwnSink)
{
	struct Case {
		const char* why;
		std::string answer; // after both commands; the first gets none of its own
		std::string output;
	} cases[] = {
		{"the second's data first",
			"* 2 FETCH (UID 20 RFC822 {5}\r\nworld)\r\n* 1 FETCH (UID 10 RFC822 {5}\r\nhello)\r\n"
			"QXT4 OK done\r\nQXT5 OK done\r\n",
			""},
		{"the second's data before the first's completion",
			"* 1 FETCH (UID 10 RFC822 {5}\r\nhello)\r\n* 2 FETCH (UID 20 RFC822 {5}\r\nworld)\r\n"
			"QXT4 OK done\r\nQXT5 OK done\r\n",
			""},
		// Data without the message, for a fetch whose answers are not yet
		// due: unsolicited, as when one fetch at a time is sent.
		{"flags of the second first",
			"* 2 FETCH (UID 20 FLAGS (\\Seen))\r\n* 2 FETCH (UID 20 RFC822 {5}\r\nworld)\r\n"
			"* 1 FETCH (FLAGS (\\Seen) UID 10 RFC822 {5}\r\nhello)\r\nQXT4 OK done\r\nQXT5 OK "
			"done\r\n",
			"Fetched: 2\n"},
		// Servers may complete commands in any order.
		{"completions in reverse order",
			"* 1 FETCH (UID 10 RFC822 {5}\r\nhello)\r\n* 2 FETCH (UID 20 RFC822 {5}\r\nworld)\r\n"
			"QXT5 OK done\r\nQXT4 OK done\r\n",
			""},
		{"data first, completions reversed",
			"* 2 FETCH (UID 20 RFC822 {5}\r\nworld)\r\n* 1 FETCH (UID 10 RFC822 {5}\r\nhello)\r\n"
			"QXT5 OK done\r\nQXT4 OK done\r\n",
			""},
		{"lower-case keywords",
			"* 1 fetch (uid 10 rfc822 {5}\r\nhello)\r\n* 2 Fetch (Uid 20 Rfc822 {5}\r\nworld)\r\n"
			"QXT4 ok done\r\nQXT5 Ok done\r\n",
			""},
		{"quoted strings",
			"* 2 FETCH (UID 20 RFC822 \"world\")\r\n* 1 FETCH (RFC822 \"hello\" UID 10)\r\n"
			"QXT4 OK done\r\nQXT5 OK done\r\n",
			""},
		{"two items each, the later the message",
			"* 2 FETCH (UID 20 RFC822 {3}\r\nold RFC822 \"world\")\r\n"
			"* 1 FETCH (RFC822 \"old\" UID 10 RFC822 {5}\r\nhello)\r\nQXT4 OK done\r\nQXT5 OK "
			"done\r\n",
			""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		// The answers below name QXT4 and QXT5 outright, so each case has to start counting at 0
		// again.
		IMAPConnection::tag_counter = 0;
		// The first fetch gets no answer when it arrives. The script for the second then supplies
		// everything for both, which is why it cannot use $T: that would give the second command's
		// tag only.
		Serve({{"UID FETCH 10 RFC822", ""}, {"UID FETCH 20 RFC822", c.answer}});
		IMAPFolder folder("INBOX");
		Select(folder);
		std::string first, second;
		// The sink holds a reference to the string, so the string has to live until the fetch has
		// been read.
		auto into = [](std::string& bytes) {
			return MessageSink{[&bytes](int64_t) { bytes.clear(); },
				[&bytes](const char* data, size_t size) { bytes.append(data, size); }};
		};
		StdoutCapture output;
		// Both calls return without an answer. Waiting after the first would hang, as the server
		// stays silent until the second arrives.
		folder.SendUIDFetch(10, into(first));
		folder.SendUIDFetch(20, into(second));
		uint32_t uid = 0;
		bool delivered = false;
		// UID 10 comes first here even when QXT5 was completed before QXT4 or the data for UID 20
		// came first.
		EXPECT_EQ(folder.ReceiveUIDFetch(uid, delivered), kCommandOK);
		EXPECT_EQ(uid, 10u);
		EXPECT_TRUE(delivered);
		EXPECT_EQ(folder.ReceiveUIDFetch(uid, delivered), kCommandOK);
		EXPECT_EQ(uid, 20u);
		EXPECT_TRUE(delivered);
		EXPECT_EQ(folder.ReceiveUIDFetch(uid, delivered), kCommandNotCompleted) << "none in flight";
		EXPECT_EQ(output.Text(), c.output);
		EXPECT_EQ(first, "hello");
		EXPECT_EQ(second, "world");
		// Entries 0 to 3 are the lines of login and selection; the two fetches follow in the order
		// they were sent.
		EXPECT_EQ(server->Lines(0).at(4), "QXT4 UID FETCH 10 RFC822");
		EXPECT_EQ(server->Lines(0).at(5), "QXT5 UID FETCH 20 RFC822");
	}
}

// A peek asks for BODY.PEEK[] and takes the BODY[] item as the message, by
// the rules of RFC822 for the fetch that marks it seen.
TEST_F(FolderTest, APeekFetchesTheBodyByTheSameRules)
{
	// The mode settles which item is the message, and the other kind is passed over even when it
	// comes later in the same response: a peek given BODY[] "hello" and then RFC822 "abc" delivers
	// "hello", and the reverse holds for MarkSeen.
	struct Case {
		const char* why;
		FetchMode mode;
		std::string answer; // to the fetch of UID 10
		bool delivered;
		std::string message; // "previous" when it was left alone
	} cases[] = {
		{"a literal", FetchMode::Peek, "* 1 FETCH (UID 10 BODY[] {5}\r\nhello)\r\n", true, "hello"},
		{"the UID item after the literal", FetchMode::Peek,
			"* 1 FETCH (BODY[] {5}\r\nhello UID 10)\r\n", true, "hello"},
		{"a quoted string", FetchMode::Peek, "* 1 FETCH (UID 10 body[] \"hello\")\r\n", true,
			"hello"},
		{"NIL", FetchMode::Peek, "* 1 FETCH (UID 10 BODY[] NIL)\r\n", false, "previous"},
		{"after another literal", FetchMode::Peek,
			"* 1 FETCH (UID 10 BODY[HEADER] {3}\r\nabc BODY[] {5}\r\nhello)\r\n", true, "hello"},
		{"two BODY[] items", FetchMode::Peek,
			"* 1 FETCH (UID 10 BODY[] {5}\r\nfirst BODY[] {6}\r\nsecond)\r\n", true, "second"},
		{"RFC822 is not a peek's message", FetchMode::Peek,
			"* 1 FETCH (UID 10 BODY[] {5}\r\nhello RFC822 {3}\r\nabc)\r\n", true, "hello"},
		{"nor BODY[] the message of a fetch that marks it seen", FetchMode::MarkSeen,
			"* 1 FETCH (UID 10 RFC822 {5}\r\nhello BODY[] {3}\r\nabc)\r\n", true, "hello"},
	};
	for (const Case& c : cases) {
		const bool peek = c.mode == FetchMode::Peek;
		for (const bool intoSink : {false, true}) {
			SCOPED_TRACE(std::string(c.why) + (intoSink ? ", into a sink" : ", into a string"));
			IMAPConnection::tag_counter = 0;
			// The request and the answer differ in name: BODY.PEEK[] is asked for, but a server
			// labels the data BODY[]. The peek form leaves the \Seen flag unset.
			Serve({{peek ? "UID FETCH 10 BODY.PEEK[]" : "UID FETCH 10 RFC822",
				c.answer + "$T OK done\r\n"}});
			IMAPFolder folder("INBOX");
			Select(folder);
			BString message("previous");
			std::string sunk = "previous";
			const MessageSink sink{[&](int64_t) { sunk.clear(); },
				[&](const char* bytes, size_t size) { sunk.append(bytes, size); }};
			bool delivered = !c.delivered;
			StdoutCapture output;
			EXPECT_EQ(intoSink ? folder.UIDFetch(sink, 10, delivered, c.mode)
							   : folder.UIDFetch(message, 10, delivered, c.mode),
				kCommandOK);
			EXPECT_EQ(output.Text(), "");
			EXPECT_EQ(delivered, c.delivered);
			if (!intoSink) {
				EXPECT_EQ(Bytes(message), c.message);
			} else if (c.delivered) {
				EXPECT_EQ(sunk, c.message);
			}
			EXPECT_EQ(server->Lines(0).at(4),
				peek ? "QXT4 UID FETCH 10 BODY.PEEK[]" : "QXT4 UID FETCH 10 RFC822");
		}
	}
}

// Each fetch in flight takes its own item: a peek BODY[], the other RFC822.
TEST_F(FolderTest, PipelinedPeeksDeliverTheirOwnItem)
{
	// The first two requests stay unanswered until the third brings the data and completions of
	// all three, both out of order. The responses for UIDs 10 and 20 also carry the item of the
	// other mode, with the text abc, which must not end up in the result.
	Serve({{"UID FETCH 10 BODY.PEEK[]", ""}, {"UID FETCH 20 RFC822", ""},
		{"UID FETCH 30 BODY.PEEK[]",
			"* 2 FETCH (UID 20 BODY[] {3}\r\nabc RFC822 {5}\r\nworld)\r\n"
			"* 1 FETCH (UID 10 RFC822 {3}\r\nabc BODY[] {5}\r\nhello)\r\n"
			"* 3 FETCH (BODY[] \"third\" UID 30)\r\nQXT6 OK done\r\nQXT4 OK done\r\nQXT5 OK "
			"done\r\n"}});
	IMAPFolder folder("INBOX");
	Select(folder);
	std::map<uint32_t, std::string> got;
	// The UID is captured by value, because the parameter is gone by the time the sink runs; the
	// map is captured by reference and outlives the fetches.
	const auto into = [&got](uint32_t uid) {
		return MessageSink{[&got, uid](int64_t) { got[uid].clear(); },
			[&got, uid](const char* data, size_t size) { got[uid].append(data, size); }};
	};
	StdoutCapture output;
	folder.SendUIDFetch(10, into(10), FetchMode::Peek);
	folder.SendUIDFetch(20, into(20), FetchMode::MarkSeen);
	folder.SendUIDFetch(30, into(30), FetchMode::Peek);
	// The server completed QXT6 first, then QXT4 and QXT5, yet the results come in sending order.
	for (const uint32_t expected : {10u, 20u, 30u}) {
		uint32_t uid = 0;
		bool delivered = false;
		EXPECT_EQ(folder.ReceiveUIDFetch(uid, delivered), kCommandOK);
		EXPECT_EQ(uid, expected);
		EXPECT_TRUE(delivered);
	}
	EXPECT_EQ(got, (std::map<uint32_t, std::string>{{10, "hello"}, {20, "world"}, {30, "third"}}));
	EXPECT_EQ(output.Text(), "");
	// Kept in a variable so that begin and end belong to the same vector.
	const Lines lines = server->Lines(0);
	EXPECT_EQ(Lines(lines.begin() + 4, lines.end()),
		(Lines{"QXT4 UID FETCH 10 BODY.PEEK[]", "QXT5 UID FETCH 20 RFC822",
			"QXT6 UID FETCH 30 BODY.PEEK[]"}));
}

// Answers arrive on one stream, so a command can only reach its own by reading those of earlier
// fetches on the way. Their bytes go to their sinks at that moment, and their results are stored
// until ReceiveUIDFetch asks for them.
TEST_F(FolderTest, OtherCommandsReadTheFetchesSentAheadAndLeaveTheirResults)
{
	Serve({{"UID FETCH 10 RFC822", "* 1 FETCH (UID 10 RFC822 {5}\r\nhello)\r\n$T OK done\r\n"},
		{"UID FETCH 20 RFC822", "* 2 FETCH (UID 20 RFC822 {5}\r\nworld)\r\n$T OK done\r\n"},
		{"UID SEARCH UNSEEN", "* SEARCH 20\r\n$T OK done\r\n"}});
	IMAPFolder folder("INBOX");
	Select(folder);
	std::string first, second;
	StdoutCapture output;
	folder.SendUIDFetch(10,
		{[&](int64_t) { first.clear(); },
			[&](const char* data, size_t size) { first.append(data, size); }});
	BString message;
	bool delivered = false;
	EXPECT_EQ(folder.UIDFetch(message, 20, delivered), kCommandOK) << "a fetch is another command";
	EXPECT_TRUE(delivered);
	EXPECT_EQ(Bytes(message), "world");
	// Filled although ReceiveUIDFetch has not been called yet: the fetch of UID 20 had to read
	// past this answer.
	EXPECT_EQ(first, "hello");
	// The same UID once more, into another string, to show that a search drains waiting fetches
	// just as a fetch does and that two results can be held at once.
	folder.SendUIDFetch(10,
		{[&](int64_t) { second.clear(); },
			[&](const char* data, size_t size) { second.append(data, size); }});
	UIDList unseen;
	EXPECT_EQ(folder.UIDSearch(unseen, "UNSEEN"), kCommandOK);
	EXPECT_EQ(unseen, UIDList{20});
	EXPECT_EQ(second, "hello");
	// Both fetches sent ahead were read with the later commands; their
	// results wait for them.
	for (int i = 0; i < 2; i++) {
		uint32_t uid = 0;
		delivered = false;
		EXPECT_EQ(folder.ReceiveUIDFetch(uid, delivered), kCommandOK)
			<< "read already, result kept";
		EXPECT_EQ(uid, 10u);
		EXPECT_TRUE(delivered);
	}
	uint32_t uid = 0;
	EXPECT_EQ(folder.ReceiveUIDFetch(uid, delivered), kCommandNotCompleted) << "none left";
	EXPECT_EQ(output.Text(), "");
	// Each command appears once. Collecting a stored result sends nothing, so no line follows the
	// search.
	EXPECT_EQ(server->Lines(0),
		(Lines{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret", "QXT2 SELECT \"INBOX\"",
			"QXT3 UID SEARCH ALL", "QXT4 UID FETCH 10 RFC822", "QXT5 UID FETCH 20 RFC822",
			"QXT6 UID FETCH 10 RFC822", "QXT7 UID SEARCH UNSEEN"}));
}

// Once a response breaks off, the rest of the stream cannot be assigned to a command, so the
// connection is given up and later commands fail without reaching the server.
TEST_F(FolderTest, AFetchThatStallsEndsTheMailboxConnection)
{
	// Set before the selection, whose connection is the one that has to time out.
	client.SetTimeout(std::chrono::seconds(1));
	// Ten bytes are announced and five sent, after which the server keeps the connection open and
	// silent.
	Serve(
		{{"UID FETCH 10 RFC822", {"* 1 FETCH (UID 10 RFC822 {10}\r\nhello", Reply::Then::Stall}}});
	IMAPFolder folder("INBOX");
	Select(folder);
	BString message("previous");
	bool delivered = true;
	EXPECT_EQ(folder.UIDFetch(message, 10, delivered), kCommandNotCompleted);
	EXPECT_FALSE(delivered);
	EXPECT_EQ(Bytes(message), "previous");
	EXPECT_EQ(folder.UIDFetch(message, 20, delivered), kCommandNotCompleted);
	std::string sunk;
	// Sending ahead reports no failure by itself; the failure shows when the result is asked for.
	folder.SendUIDFetch(
		20, {[](int64_t) {}, [&](const char* data, size_t size) { sunk.append(data, size); }});
	uint32_t uid = 0;
	EXPECT_EQ(folder.ReceiveUIDFetch(uid, delivered), kCommandNotCompleted);
	EXPECT_EQ(folder.Close(), kCommandNotCompleted);
	EXPECT_FALSE(folder.IsSelected());
	// Waiting for the end of the connection first makes sure no further line can still arrive when
	// they are counted.
	ASSERT_TRUE(server->WaitUntilAllClosed());
	// Four lines of login and selection and the stalled fetch make five.
	EXPECT_EQ(server->Lines(0).size(), 5u) << "nothing after the stalled fetch";
	EXPECT_EQ(server->Lines(0).back(), "QXT4 UID FETCH 10 RFC822");
}

// Close sends CLOSE and then LOGOUT, and goes on to LOGOUT even when CLOSE is refused. The scripts
// answer NO to one and BAD to the other, which shows whose result is returned.
TEST_F(FolderTest, ExpungeAndCloseGoOverTheMailboxConnection)
{
	Serve({{"EXPUNGE", "* 3 EXPUNGE\r\n* 2 EXISTS\r\n$T OK done\r\n"},
		{"CLOSE", "$T NO cannot close\r\n"}, {"LOGOUT", "* BYE bye\r\n$T BAD odd\r\n"}});
	IMAPFolder folder("INBOX");
	Select(folder);
	StdoutCapture output;
	EXPECT_EQ(folder.Expunge(), kCommandOK);
	// The server's last word on the count is 2 EXISTS, after the expunge.
	EXPECT_EQ(folder.Exists(), 2);
	EXPECT_EQ(folder.Close(), kCommandBAD) << "the result is that of LOGOUT";
	EXPECT_FALSE(folder.IsSelected());
	EXPECT_EQ(output.Text(), "Expunged: 3\nExists: 2\nServer Disconnected: bye\n");
	EXPECT_EQ(server->Lines(0),
		(Lines{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret", "QXT2 SELECT \"INBOX\"",
			"QXT3 UID SEARCH ALL", "QXT4 EXPUNGE", "QXT5 CLOSE", "QXT6 LOGOUT"}));
	EXPECT_EQ(folder.Close(), kCommandNotCompleted) << "closed already";
}

// CLOSE would remove the messages marked as deleted, while UNSELECT and a plain LOGOUT leave them.
// A server that does not list UNSELECT among its capabilities is never sent it; LOGOUT alone ends
// the selection then.
TEST_F(FolderTest, UnselectEndsTheSelectionWithoutCloseWhetherOrNotItIsOffered)
{
	for (const bool offered : {true, false}) {
		SCOPED_TRACE(offered ? "offered" : "not offered");
		// Both rounds compare whole lines with their tags, so the second has to start at QXT0 as
		// well.
		IMAPConnection::tag_counter = 0;
		Serve({{"CAPABILITY",
				   offered ? "* CAPABILITY IMAP4rev1 UNSELECT\r\n$T OK done\r\n"
						   : "* CAPABILITY IMAP4rev1\r\n$T OK done\r\n"},
			{"UNSELECT", "$T NO not now\r\n"}, {"LOGOUT", "* BYE bye\r\n$T BAD odd\r\n"}});
		IMAPFolder folder("INBOX");
		Select(folder);
		StdoutCapture output;
		EXPECT_EQ(folder.Unselect(), kCommandBAD) << "the result is that of LOGOUT";
		EXPECT_FALSE(folder.IsSelected());
		EXPECT_EQ(output.Text(), "Server Disconnected: bye\n");
		Lines wire{"QXT0 CAPABILITY", "QXT1 LOGIN alice secret", "QXT2 SELECT \"INBOX\"",
			"QXT3 UID SEARCH ALL"};
		// Leaving out UNSELECT moves LOGOUT up one tag, from QXT5 to QXT4.
		if (offered)
			wire.insert(wire.end(), {"QXT4 UNSELECT", "QXT5 LOGOUT"});
		else
			wire.push_back("QXT4 LOGOUT");
		ASSERT_TRUE(server->WaitUntilAllClosed());
		EXPECT_EQ(server->Lines(0), wire);
		EXPECT_EQ(folder.Unselect(), kCommandNotCompleted) << "unselected already";
	}
}

// A copy takes over the name, the UIDs, the counts and the read-only state, but not the selection.
// Otherwise destroying it would log out the folder it came from.
TEST_F(FolderTest, CopiesNeverShareTheConnection)
{
	// Answers READ-ONLY, because a writable mailbox could not show whether the state is copied:
	// false is also what a new folder reports.
	Serve({{"SELECT \"INBOX\"", "* 2 EXISTS\r\n$T OK [READ-ONLY] done\r\n"}});
	IMAPFolder folder("INBOX");
	Select(folder);
	{
		// The copies live in a block of their own, so they are destroyed before the checks that
		// the original is still selected and that nothing was sent.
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
	// The folder gives up its own selection before taking the new contents. It does so with LOGOUT
	// and without CLOSE, so the assignment expunges nothing.
	folder = IMAPFolder("Archive");
	EXPECT_FALSE(folder.IsSelected()) << "assignment ends the selection it held";
	EXPECT_EQ(server->Lines(0).back(), "QXT4 LOGOUT");
	EXPECT_EQ(server->Count("CLOSE"), 0);
	EXPECT_STREQ(folder.Name(), "Archive");
}

// UIDs keep their meaning only under the same UIDVALIDITY, which is why a copy that holds the UIDs
// has to hold this value as well.
TEST_F(FolderTest, KeepsTheUIDVALIDITYOfItsSelection)
{
	// Valid values are the nonzero 32-bit unsigned numbers: 3857529045 is above the signed maximum
	// of 2147483647 but fits, while 4294967296 is one too large. Anything unreadable is reported
	// as 0, the same as when the server sent none.
	struct Case {
		const char* code;
		uint32_t validity;
	} cases[] = {
		{"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", 3857529045u},
		{"* OK [UIDVALIDITY 1]\r\n", 1},
		{"", 0}, // none sent
		{"* OK [UIDVALIDITY 0] zero is no UIDVALIDITY\r\n", 0},
		{"* OK [UIDVALIDITY 4294967296] too large\r\n", 0},
		{"* OK [UIDVALIDITY -5] signed\r\n", 0},
		{"* OK [UIDVALIDITY 12x] trailing\r\n", 0},
		{"* OK [UIDVALIDITYX 12] another code\r\n", 0},
	};
	// The tag counter is left running here, as the scripts use $T and no tags are compared.
	for (const Case& c : cases) {
		SCOPED_TRACE(c.code);
		Serve({{"SELECT \"INBOX\"",
			std::string(c.code) + "* 2 EXISTS\r\n$T OK [READ-WRITE] done\r\n"}});
		IMAPFolder folder("INBOX");
		Select(folder);
		EXPECT_EQ(folder.UIDValidity(), c.validity);
		EXPECT_EQ(IMAPFolder(folder).UIDValidity(), c.validity) << "copies keep it with the UIDs";
	}
}

// A server silent in the middle of a message ends the connection after the
// client's time-out, and the mailbox tells why.
TEST_F(FolderTest, TellsWhyItsConnectionEnded)
{
	// In the last case the server sends BYE and then closes as well; the text of the BYE is the
	// reason kept, not the closing that followed.
	struct Case {
		const char* why;
		Reply reply;
		const char* ending;
	} cases[] = {
		{"silent inside a literal", {"* 1 FETCH (UID 10 RFC822 {50}\r\nshort", Reply::Then::Stall},
			"the server sent nothing for 300 ms"},
		{"closed inside a literal", {"* 1 FETCH (UID 10 RFC822 {50}\r\nshort", Reply::Then::Close},
			"the server closed the connection"},
		{"a BYE", {"* BYE shutting down\r\n", Reply::Then::Close},
			"the server ended the session: shutting down"},
	};
	// Short to keep the test quick; the same figure appears in the expected text of the silent
	// case.
	client.SetTimeout(std::chrono::milliseconds(300));
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		Serve({{"UID FETCH 10 RFC822", c.reply}});
		IMAPFolder folder("INBOX");
		Select(folder);
		// Empty while the connection is up, so a text found later comes from this fetch.
		EXPECT_STREQ(folder.ConnectionEnding(), "");
		BString message("previous");
		bool delivered = true;
		StdoutCapture quiet;
		EXPECT_EQ(folder.UIDFetch(message, 10, delivered), kCommandNotCompleted);
		EXPECT_FALSE(delivered);
		EXPECT_STREQ(folder.ConnectionEnding(), c.ending);
		EXPECT_EQ(Bytes(message), "previous");
	}
}

// The selection's search goes out at once and is read with the next
// command's answer; a server may run the two side by side.
TEST_F(FolderTest, TheSelectionsSearchAndTheNextOneShareTheirRoundTrip)
{
	// In both side-by-side cases the server says nothing to the selection's search until the next
	// one arrives. SEARCH data carries no tag, so the first line goes to the older search and the
	// second to the newer, whichever of them is completed first.
	struct Case {
		const char* why;
		std::string selectionAnswer;
		std::string nextAnswer;
	} cases[] = {
		{"answered one after the other", "* SEARCH 10 20\r\n$T OK done\r\n",
			"* SEARCH 20\r\n$T OK done\r\n"},
		{"side by side: both data first", "",
			"* SEARCH 10 20\r\n* SEARCH 20\r\nQXT3 OK done\r\n$T OK done\r\n"},
		{"side by side, completed last first", "",
			"* SEARCH 10 20\r\n* SEARCH 20\r\n$T OK done\r\nQXT3 OK done\r\n"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		IMAPConnection::tag_counter = 0;
		Serve({{"UID SEARCH ALL", c.selectionAnswer}, {"UID SEARCH UNSEEN", c.nextAnswer}});
		IMAPFolder folder("INBOX");
		// Succeeds even where the search has no answer yet, since selecting does not wait for it.
		Select(folder);
		UIDList unseen;
		EXPECT_EQ(folder.UIDSearch(unseen, "UNSEEN"), kCommandOK);
		EXPECT_EQ(unseen, UIDList{20});
		// The folder's own list still gets 10 and 20, though that answer was read during the call
		// for UNSEEN.
		EXPECT_EQ(folder.Messages(), (UIDList{10, 20}));
		EXPECT_EQ(server->Lines(0).at(3), "QXT3 UID SEARCH ALL");
		EXPECT_EQ(server->Lines(0).at(4), "QXT4 UID SEARCH UNSEEN");
	}
}
