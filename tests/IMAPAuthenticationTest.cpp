/*
 * Logs IMAP clients in to scripted servers, with OAuth tokens or a plain password, and checks the
 * result, the reason of a refusal, the text on standard output and the exact lines on the wire.
 * Authenticating builds a server's script from a list of replies, LogIn runs one client against a
 * script and gathers the outcome in an Attempt, and most tests walk a table of cases through them.
 * The expected lines spell out their tags, which come from the static IMAPConnection::tag_counter,
 * so it must be back at 0 before a case starts.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IMAPClient.h"
#include "ScriptedServer.h"
#include "StdoutCapture.h"
#include "TestBase64.h"
#include "TestNamespace.h"
#include "TestText.h"

namespace {

using Lines = std::vector<std::string>;

// Holds each punctuation mark that a bearer token may contain (. - _ ~ + / =), so a token check
// that refused one of them would fail the logins made with it.
const std::string kToken = "ya29.a0-Token_of~alice+/=";

// The client's first responses, as RFC 7628 3.1 and Google's XOAUTH2 make
// them, for a server typed as 127.0.0.1.
std::string Bearer(const std::string& token = kToken, const std::string& user = "alice",
	const std::string& host = "127.0.0.1")
{
	// The literal is split before auth because a hex escape takes in every hex digit that follows:
	// unsplit, the byte would be 0x1a. The user goes in as given, so a caller passes a,b=c already
	// escaped, as a=2Cb=3Dc.
	return "n,a=" + user + ",\x01host=" + host
		+ "\x01port=143\x01"
		  "auth=Bearer "
		+ token + "\x01\x01";
}

std::string XOAuth2(const std::string& token = kToken)
{
	return "user=alice\x01"
		   "auth=Bearer "
		+ token + "\x01\x01";
}

// A server whose CAPABILITY lists capabilities, and which answers an
// AUTHENTICATE line and every line the client sends after it with the next
// reply of exchange ("$T" the AUTHENTICATE's tag) until they run out, on
// each connection anew; anything else as StandardReply.
Script Authenticating(const std::string& capabilities, std::vector<Reply> exchange)
{
	// How far each connection has come in the exchange. The lock covers the lookup and the step to
	// the next reply, so that two connections answered at the same time cannot race on the map.
	struct Progress {
		std::mutex lock;
		std::map<int, std::pair<std::string, size_t>> tagAndNext; // by connection
	};
	// A mutex cannot be copied, so the state sits behind a shared pointer: the closure stays
	// copyable, and its copies move on the same exchange.
	auto progress = std::make_shared<Progress>();
	return [=](const Command& command) -> Reply {
		if (command.text == "CAPABILITY")
			return {"* CAPABILITY " + capabilities + "\r\n" + Tagged(command, "OK done")};
		std::lock_guard lock(progress->lock);
		auto found = progress->tagAndNext.find(command.connection);
		if (found == progress->tagAndNext.end()) {
			// Until a connection sends AUTHENTICATE it has no entry, and its commands get the
			// standard reply. After that its lines belong to the exchange whatever they look like,
			// since a token or a dummy response is a bare line without a tag.
			if (!command.text.starts_with("AUTHENTICATE "))
				return StandardReply(command);
			found =
				progress->tagAndNext.emplace(command.connection, std::pair{command.tag, 0}).first;
		}
		auto& [tag, next] = found->second;
		// With the replies {go-ahead, OK}, the AUTHENTICATE line takes reply 0 and the token line
		// reply 1; the LOGOUT then finds next at 2, the size of the list, and gets the standard
		// reply.
		if (next >= exchange.size())
			return StandardReply(command);
		Reply reply = exchange[next++];
		// A completion must carry the AUTHENTICATE's tag, not that of the line being answered, so
		// the tag kept at the start is filled in here.
		reply.bytes = WithTag(reply.bytes, {0, tag, ""});
		return reply;
	};
}

// One login of a client of server as alice with password, by mechanism.
struct Attempt {
	// Stays 0 if Connect fails, as Login is not called then.
	int result;
	LoginRefusal refusal;
	std::string output; // standard output from the connect to the login's end
	Lines wire; // what the server received on the connection
};

// The order of the steps matters: the counter is reset and the server is up before the client
// connects, and the output is taken while the client still lives, so that nothing its tear-down
// prints gets into it.
Attempt LogIn(Script script, AuthMechanism mechanism, const std::string& password = kToken,
	const std::string& greeting = "* OK IMAP4rev1 ready\r\n", const char* server = "127.0.0.1",
	const char* user = "alice")
{
	IMAPConnection::tag_counter = 0;
	ScriptedServer imap(std::move(script), greeting);
	Attempt attempt{};
	StdoutCapture quiet; // the LOGOUT at the end
	{
		StdoutCapture output;
		IMAPClient client(server, user, password.c_str());
		client.SetAuthMechanism(mechanism);
		if (client.Connect())
			attempt.result = client.Login();
		attempt.refusal = client.Refusal();
		attempt.output = output.Text();
	}
	// The LOGOUT goes out in the client's destructor; without this wait the server's record could
	// be read before that line is in it.
	imap.WaitUntilAllClosed();
	attempt.wire = imap.Lines(0);
	return attempt;
}

std::string Shown(const Lines& lines)
{
	std::string text;
	for (const std::string& line : lines)
		text += Visible(line) + "\n";
	return text;
}

} // namespace

// The token goes on the AUTHENTICATE line where the server takes SASL-IR,
// else after the server's go-ahead, and OAuth2 takes OAUTHBEARER over
// XOAUTH2. Only the capabilities decide: CAPABILITY data, and a
// [CAPABILITY] code in the greeting.
TEST(AuthenticationTest, SendsTheTokenAsEachMechanismAndTheCapabilitiesAsk)
{
	const std::string bigToken = std::string(4096, 'k');
	// Exactly 64 KiB, the largest token the client takes; one byte more is refused in
	// SendsNothingThatTheServerOrTheTokenRules.
	const std::string largestToken = std::string(64 * 1024, 't');
	const Reply ok = "$T OK Logged in\r\n";
	const Reply goAhead = "+ \r\n";
	// Where SASL-IR is missing, the exchange needs two replies, the go-ahead and the completion,
	// and the token has a line of its own. In the case of the greeting's code the CAPABILITY
	// answer lists just IMAP4rev1, so the mechanism and SASL-IR can come from nowhere but the
	// greeting.
	struct Case {
		const char* why;
		AuthMechanism mechanism;
		std::string capabilities;
		std::vector<Reply> exchange;
		Lines wire; // between CAPABILITY and LOGOUT
		// The values from here on are defaults. Braces fill the fields in order, so a case that
		// sets server must also spell out token and greeting.
		std::string token = kToken;
		std::string greeting = "* OK IMAP4rev1 ready\r\n";
		const char* server = "127.0.0.1";
		const char* user = "alice";
	} cases[] = {
		{"OAUTHBEARER, SASL-IR", AuthMechanism::OAuthBearer, "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER",
			{ok}, {"QXT1 AUTHENTICATE OAUTHBEARER " + Base64(Bearer())}},
		{"OAUTHBEARER after the go-ahead", AuthMechanism::OAuthBearer, "IMAP4rev1 AUTH=OAUTHBEARER",
			{goAhead, ok}, {"QXT1 AUTHENTICATE OAUTHBEARER", Base64(Bearer())}},
		{"a go-ahead without a space", AuthMechanism::OAuthBearer, "IMAP4rev1 AUTH=OAUTHBEARER",
			{"+\r\n", ok}, {"QXT1 AUTHENTICATE OAUTHBEARER", Base64(Bearer())}},
		{"XOAUTH2, SASL-IR", AuthMechanism::XOAuth2,
			"IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=OAUTHBEARER", {ok},
			{"QXT1 AUTHENTICATE XOAUTH2 " + Base64(XOAuth2())}},
		{"XOAUTH2 after the go-ahead", AuthMechanism::XOAuth2, "IMAP4rev1 AUTH=XOAUTH2",
			{goAhead, ok}, {"QXT1 AUTHENTICATE XOAUTH2", Base64(XOAuth2())}},
		{"OAuth2, both offered", AuthMechanism::OAuth2,
			"IMAP4rev1 AUTH=XOAUTH2 SASL-IR AUTH=OAUTHBEARER", {ok},
			{"QXT1 AUTHENTICATE OAUTHBEARER " + Base64(Bearer())}},
		{"OAuth2, XOAUTH2 offered, in lower case", AuthMechanism::OAuth2,
			"IMAP4rev1 sasl-ir auth=xoauth2", {ok},
			{"QXT1 AUTHENTICATE XOAUTH2 " + Base64(XOAuth2())}},
		{"capabilities of the greeting's code", AuthMechanism::OAuth2, "IMAP4rev1", {ok},
			{"QXT1 AUTHENTICATE OAUTHBEARER " + Base64(Bearer())}, kToken,
			"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] ready\r\n"},
		{"untagged data before the go-ahead", AuthMechanism::OAuthBearer,
			"IMAP4rev1 AUTH=OAUTHBEARER", {"* OK still here\r\n+ \r\n", ok},
			{"QXT1 AUTHENTICATE OAUTHBEARER", Base64(Bearer())}},
		{"a 4 KB token", AuthMechanism::OAuthBearer, "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER", {ok},
			{"QXT1 AUTHENTICATE OAUTHBEARER " + Base64(Bearer(bigToken))}, bigToken},
		{"a 64 KiB token", AuthMechanism::XOAuth2, "IMAP4rev1 AUTH=XOAUTH2", {goAhead, ok},
			{"QXT1 AUTHENTICATE XOAUTH2", Base64(XOAuth2(largestToken))}, largestToken},
		{"the host as typed", AuthMechanism::OAuthBearer, "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER",
			{ok}, {"QXT1 AUTHENTICATE OAUTHBEARER " + Base64(Bearer(kToken, "alice", "localhost"))},
			kToken, "* OK IMAP4rev1 ready\r\n", "localhost"},
		{"a user name with a comma and an equals sign", AuthMechanism::OAuthBearer,
			"IMAP4rev1 SASL-IR AUTH=OAUTHBEARER", {ok},
			{"QXT1 AUTHENTICATE OAUTHBEARER " + Base64(Bearer(kToken, "a=2Cb=3Dc"))}, kToken,
			"* OK IMAP4rev1 ready\r\n", "127.0.0.1", "a,b=c"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		const Attempt attempt = LogIn(Authenticating(c.capabilities, c.exchange), c.mechanism,
			c.token, c.greeting, c.server, c.user);
		EXPECT_EQ(attempt.result, kCommandOK);
		EXPECT_EQ(Bytes(attempt.refusal.text), "");
		EXPECT_EQ(attempt.output, "Connected\n");
		Lines wire = {"QXT0 CAPABILITY"};
		wire.insert(wire.end(), c.wire.begin(), c.wire.end());
		// The tag is 2 in each case: the token's own line after a go-ahead carries none, so the
		// login uses up one tag either way.
		wire.push_back("QXT2 LOGOUT");
		EXPECT_EQ(attempt.wire, wire) << Shown(attempt.wire);
	}
}

// Both connections log in the same way: the mailbox connection of Select,
// opened ahead or not.
TEST(AuthenticationTest, TheMailboxConnectionAuthenticatesAsTheMainOne)
{
	for (const bool ahead : {false, true}) {
		SCOPED_TRACE(ahead ? "opened ahead" : "opened by Select");
		IMAPConnection::tag_counter = 0;
		// Without SASL-IR each connection must wait for its own go-ahead, and the script plays its
		// two replies anew for each. OAUTHBEARER must win although XOAUTH2 is listed first.
		ScriptedServer server(
			Authenticating("IMAP4rev1 AUTH=XOAUTH2 AUTH=OAUTHBEARER", {"+ \r\n", "$T OK in\r\n"}));
		StdoutCapture quiet;
		IMAPClient client("127.0.0.1", "alice", kToken.c_str());
		client.SetAuthMechanism(AuthMechanism::OAuth2);
		client.SetMailboxConnectionAhead(ahead);
		ASSERT_TRUE(client.Connect());
		ASSERT_EQ(client.Login(), kCommandOK);
		IMAPFolder inbox("INBOX");
		ASSERT_EQ(client.Select(inbox), kCommandOK);
		EXPECT_EQ(client.CloseAndLogout(inbox), kCommandOK);
		ASSERT_TRUE(server.WaitUntilAllClosed());
		// The tags run on across both connections: 0 and 1 for the main login, 2 to 7 for the
		// mailbox connection, and 8 for the main LOGOUT. They are the same whether the mailbox
		// connection was opened ahead or by Select.
		EXPECT_EQ(server.Lines(0),
			(Lines{"QXT0 CAPABILITY", "QXT1 AUTHENTICATE OAUTHBEARER", Base64(Bearer()),
				"QXT8 LOGOUT"}));
		EXPECT_EQ(server.Lines(1),
			(Lines{"QXT2 CAPABILITY", "QXT3 AUTHENTICATE OAUTHBEARER", Base64(Bearer()),
				"QXT4 SELECT \"INBOX\"", "QXT5 UID SEARCH ALL", "QXT6 CLOSE", "QXT7 LOGOUT"}));
	}
}

// An error challenge (RFC 7628 3.2.2) is answered with the dummy response,
// and its status joins the completion's text in the reason; a go-ahead
// after that cancels the exchange.
TEST(AuthenticationTest, AnswersAnErrorChallengeAndKeepsItsStatus)
{
	const std::string failed = "$T NO [AUTHENTICATIONFAILED] Authentication failed.\r\n";
	const auto challenge = [](const std::string& json) {
		return Reply("+ " + Base64(json) + "\r\n");
	};
	const std::string bearerLine = "QXT1 AUTHENTICATE OAUTHBEARER " + Base64(Bearer());
	// The status counts only as a top-level member of a JSON object: in the nested case the status
	// inside scope and the string that spells status are passed over. A challenge that is not
	// base64, not an object or without a status leaves the status empty, yet it is still answered,
	// so that the server can complete the command.
	struct Case {
		const char* why;
		AuthMechanism mechanism;
		std::string capabilities;
		std::vector<Reply> exchange;
		// OAUTHBEARER's dummy response is the line AQ==, XOAUTH2's an empty line; a lone * is how
		// a client cancels an AUTHENTICATE.
		Lines wire; // after CAPABILITY
		std::string status;
		int result = kCommandNO;
	} cases[] = {
		{"OAUTHBEARER", AuthMechanism::OAuthBearer, "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER",
			{challenge(R"({"status":"invalid_token"})"), failed}, {bearerLine, "AQ=="},
			"invalid_token"},
		{"XOAUTH2: an empty line", AuthMechanism::XOAuth2, "IMAP4rev1 SASL-IR AUTH=XOAUTH2",
			{challenge(R"({"status":"401","schemes":"Bearer","scope":"https://mail.google.com/"})"),
				failed},
			{"QXT1 AUTHENTICATE XOAUTH2 " + Base64(XOAuth2()), ""}, "401"},
		{"after the go-ahead", AuthMechanism::OAuthBearer, "IMAP4rev1 AUTH=OAUTHBEARER",
			{"+ \r\n", challenge(R"({"status":"invalid_token"})"), failed},
			{"QXT1 AUTHENTICATE OAUTHBEARER", Base64(Bearer()), "AQ=="}, "invalid_token"},
		{"status after nested members, escaped, spaced", AuthMechanism::OAuthBearer,
			"IMAP4rev1 SASL-IR AUTH=OAUTHBEARER",
			{challenge(R"( { "scope" : {"a":[1,"}",{"status":"no"}],"b":null}, "x":"\"status\"",)"
					   R"( "status" : "inv\u0061lid_\"token\"" } )"),
				failed},
			{bearerLine, "AQ=="}, "invalid_\"token\""},
		{"a status that is a number", AuthMechanism::OAuthBearer,
			"IMAP4rev1 SASL-IR AUTH=OAUTHBEARER", {challenge(R"({"status":401})"), failed},
			{bearerLine, "AQ=="}, "401"},
		{"control characters shown as ?", AuthMechanism::OAuthBearer,
			"IMAP4rev1 SASL-IR AUTH=OAUTHBEARER",
			{challenge("{\"status\":\"bad\\r\\n\x1b[2Jtoken\"}"), failed}, {bearerLine, "AQ=="},
			"bad???[2Jtoken"},
		{"no status", AuthMechanism::OAuthBearer, "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER",
			{challenge(R"({"schemes":"bearer"})"), failed}, {bearerLine, "AQ=="}, ""},
		{"not JSON", AuthMechanism::OAuthBearer, "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER",
			{challenge(R"("status":"invalid_token")"), failed}, {bearerLine, "AQ=="}, ""},
		{"not base64", AuthMechanism::OAuthBearer, "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER",
			{"+ status:invalid_token\r\n", failed}, {bearerLine, "AQ=="}, ""},
		{"another go-ahead cancels", AuthMechanism::OAuthBearer,
			"IMAP4rev1 SASL-IR AUTH=OAUTHBEARER",
			{challenge(R"({"status":"invalid_token"})"), "+ \r\n",
				"$T BAD [AUTHENTICATIONFAILED] Authentication failed.\r\n"},
			{bearerLine, "AQ==", "*"}, "invalid_token", kCommandBAD},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		const Attempt attempt = LogIn(Authenticating(c.capabilities, c.exchange), c.mechanism);
		EXPECT_EQ(attempt.result, c.result);
		EXPECT_EQ(Bytes(attempt.refusal.status), c.status);
		// The tag and the NO or BAD are cut off, and a status follows in parentheses: 401 adds a
		// space and (401) to the text. Without a status nothing is added.
		EXPECT_EQ(Bytes(attempt.refusal.text),
			"[AUTHENTICATIONFAILED] Authentication failed."
				+ (c.status.empty() ? "" : " (" + c.status + ")"));
		EXPECT_TRUE(attempt.refusal.fromServer);
		EXPECT_FALSE(attempt.refusal.temporary);
		Lines wire = {"QXT0 CAPABILITY"};
		wire.insert(wire.end(), c.wire.begin(), c.wire.end());
		wire.push_back("QXT2 LOGOUT");
		EXPECT_EQ(attempt.wire, wire) << Shown(attempt.wire);
	}
}

// Nothing of the login goes out where the server offers no mechanism asked
// for or the token cannot be carried; the reason says why.
TEST(AuthenticationTest, SendsNothingThatTheServerOrTheTokenRules)
{
	// The cases of a bad token or user name offer the mechanism asked for, so the value alone can
	// be the cause. Among the offers are near misses: XOAUTHBEARER and AUTH=OAUTHBEARER2 must not
	// pass for AUTH=OAUTHBEARER, so capabilities are compared as whole words.
	struct Case {
		const char* why;
		AuthMechanism mechanism;
		std::string capabilities;
		std::string reason;
		std::string token = kToken;
		const char* user = "alice";
	} cases[] = {
		{"neither offered", AuthMechanism::OAuth2, "IMAP4rev1 SASL-IR AUTH=PLAIN",
			"the server offers no OAUTHBEARER or XOAUTH2"},
		{"OAUTHBEARER asked, XOAUTH2 offered", AuthMechanism::OAuthBearer,
			"IMAP4rev1 AUTH=XOAUTH2 XOAUTHBEARER AUTH=OAUTHBEARER2",
			"the server offers no OAUTHBEARER"},
		{"XOAUTH2 asked, OAUTHBEARER offered", AuthMechanism::XOAuth2, "IMAP4rev1 AUTH=OAUTHBEARER",
			"the server offers no XOAUTH2"},
		{"LOGIN disabled", AuthMechanism::Login, "IMAP4rev1 AUTH=PLAIN LOGINDISABLED",
			"the server disabled LOGIN (LOGINDISABLED)"},
		{"an empty token", AuthMechanism::OAuth2, "IMAP4rev1 AUTH=OAUTHBEARER", "no access token",
			""},
		{"a token with a space", AuthMechanism::OAuth2, "IMAP4rev1 AUTH=OAUTHBEARER",
			"the access token holds a space, a control character or an 8-bit byte", "two parts"},
		{"a token with ^A", AuthMechanism::XOAuth2, "IMAP4rev1 AUTH=XOAUTH2",
			"the access token holds a space, a control character or an 8-bit byte",
			"a\x01"
			"b"},
		{"a token with 8-bit bytes", AuthMechanism::XOAuth2, "IMAP4rev1 AUTH=XOAUTH2",
			"the access token holds a space, a control character or an 8-bit byte", "caf\xc3\xa9"},
		{"a token over 64 KiB", AuthMechanism::OAuthBearer, "IMAP4rev1 AUTH=OAUTHBEARER",
			"the access token is longer than 64 KiB", std::string(64 * 1024 + 1, 't')},
		{"a user name with ^A", AuthMechanism::XOAuth2, "IMAP4rev1 AUTH=XOAUTH2",
			"the user name holds a control character", kToken, "al\x01ice"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		// The script would accept an AUTHENTICATE at once, so a client that sent one after all
		// would get kCommandOK and fail the checks.
		const Attempt attempt = LogIn(Authenticating(c.capabilities, {"$T OK in\r\n"}), c.mechanism,
			c.token, "* OK IMAP4rev1 ready\r\n", "127.0.0.1", c.user);
		EXPECT_EQ(attempt.result, kCommandNO);
		EXPECT_EQ(Bytes(attempt.refusal.text), c.reason);
		// Even where the server's offer is the cause, the client made the decision, so fromServer
		// stays false.
		EXPECT_FALSE(attempt.refusal.fromServer);
		EXPECT_FALSE(attempt.refusal.temporary);
		EXPECT_EQ(attempt.wire, (Lines{"QXT0 CAPABILITY", "QXT1 LOGOUT"}));
	}

	IMAPClient unconnected("127.0.0.1", "alice", "secret");
	EXPECT_EQ(unconnected.Login(), kCommandNotCompleted);
	EXPECT_EQ(Bytes(unconnected.Refusal().text), "not connected");
}

// The reason of a refused login, LOGIN or AUTHENTICATE alike: the
// completion's text as sent, temporary for UNAVAILABLE and INUSE, and for a
// connection that the server ended during the login without saying more.
TEST(AuthenticationTest, TellsWhyTheLoginWasRefusedAndWhetherToTryAgain)
{
	// The codes are matched without regard to case but shown as sent. After a BYE, NO Go away
	// counts as temporary, while NO [AUTHORIZATIONFAILED] does not, as its code tells more.
	// Without a completion the result is kCommandNotCompleted and the client words the reason
	// itself, so fromServer is false.
	struct Case {
		const char* why;
		Reply reply; // to LOGIN, or to AUTHENTICATE
		int result;
		std::string text;
		bool temporary;
		bool fromServer = true;
	} cases[] = {
		{"authentication failed", "$T NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
			kCommandNO, "[AUTHENTICATIONFAILED] Authentication failed.", false},
		{"unavailable", "$T NO [UNAVAILABLE] Try again later\r\n", kCommandNO,
			"[UNAVAILABLE] Try again later", true},
		{"in use, in lower case", "$T NO [inuse] Mailbox locked\r\n", kCommandNO,
			"[inuse] Mailbox locked", true},
		{"BAD", "$T BAD Syntax error\r\n", kCommandBAD, "Syntax error", false},
		{"BYE, then NO", "* BYE Too many attempts\r\n$T NO Go away\r\n", kCommandNO, "Go away",
			true},
		{"BYE, then NO with a code",
			"* BYE Too many attempts\r\n$T NO [AUTHORIZATIONFAILED] No\r\n", kCommandNO,
			"[AUTHORIZATIONFAILED] No", false},
		{"BYE, then closed", {"* BYE Shutting down\r\n", Reply::Then::Close}, kCommandNotCompleted,
			"the server ended the session: Shutting down", true, false},
		{"closed", {"", Reply::Then::Close}, kCommandNotCompleted,
			"the server closed the connection", true, false},
	};
	for (const bool oauth : {false, true}) {
		for (const Case& c : cases) {
			SCOPED_TRACE(std::string(c.why) + (oauth ? ", AUTHENTICATE" : ", LOGIN"));
			// With SASL-IR the one reply answers the AUTHENTICATE line itself, as it answers LOGIN
			// in the other script, so the same table serves both.
			const Script script = oauth
				? Authenticating("IMAP4rev1 SASL-IR AUTH=OAUTHBEARER", {c.reply})
				: Answering({{"LOGIN alice secret", c.reply}});
			const Attempt attempt =
				LogIn(script, oauth ? AuthMechanism::OAuthBearer : AuthMechanism::Login,
					oauth ? kToken : "secret");
			EXPECT_EQ(attempt.result, c.result);
			EXPECT_EQ(Bytes(attempt.refusal.text), c.text);
			EXPECT_EQ(Bytes(attempt.refusal.status), "");
			EXPECT_EQ(attempt.refusal.temporary, c.temporary);
			EXPECT_EQ(attempt.refusal.fromServer, c.fromServer);
		}
	}
}

// RFC 3501 7.1: an [ALERT] must be shown to the user, wherever it comes.
TEST(AuthenticationTest, ShowsEveryAlertOnALineOfItsOwn)
{
	// The code is dropped from the alert but stays in the Server Disconnected line, so an alert
	// with BYE shows twice. An alert in the greeting comes before Connected. In the last case no
	// alert may be printed: ALERTED and ALERT-ish are other codes, one [ALERT] stands inside the
	// text, and one follows an EXISTS, which carries no code.
	struct Case {
		const char* why;
		std::string greeting;
		Reply login;
		std::string output;
	} cases[] = {
		{"in the greeting", "* OK [ALERT] Maintenance at 22:00\r\n", "$T OK in\r\n",
			"Alert from the server: Maintenance at 22:00\nConnected\n"},
		{"in a refusal", "* OK ready\r\n", "$T NO [ALERT] Your password expired\r\n",
			"Connected\nAlert from the server: Your password expired\n"},
		{"untagged, then the completion", "* OK ready\r\n",
			"* NO [ALERT] Quota at 95%\r\n* BAD [alert] odd\r\n$T OK [ALERT] Welcome back\r\n",
			"Connected\nAlert from the server: Quota at 95%\nAlert from the server: odd\n"
			"Alert from the server: Welcome back\n"},
		{"with BYE", "* OK ready\r\n", {"* BYE [ALERT] Going down\r\n", Reply::Then::Close},
			"Connected\nAlert from the server: Going down\nServer Disconnected: [ALERT] Going "
			"down\n"},
		{"an empty alert", "* OK ready\r\n", "$T OK [ALERT]\r\n",
			"Connected\nAlert from the server: \n"},
		{"none: other codes, or not at the start", "* OK [ALERTED] hello\r\n",
			"* OK see [ALERT] here\r\n* 1 EXISTS [ALERT] x\r\n$T OK [ALERT-ish] in\r\n",
			"Connected\n"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		const Attempt attempt = LogIn(Answering({{"LOGIN alice secret", c.login}}),
			AuthMechanism::Login, "secret", c.greeting);
		EXPECT_EQ(attempt.output, c.output);
	}
}
