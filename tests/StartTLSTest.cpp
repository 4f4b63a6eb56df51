#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Dovecot.h"
#include "MessageStore.h"
#include "OstrelProcess.h"
#include "TLSServer.h"
#include "TestNamespace.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kPrompts = "Ostrel version 0.1\nServer: User: Password: \n";
const std::string kBeforeTLS = "IMAP4rev1 STARTTLS LOGINDISABLED";
const std::string kPassword = "hidden-word";

// The test's authority is the only one trusted; certificates for the names
// the tests type, one for another name and one signed by nobody trusted.
class StartTLSTest : public testing::Test {
protected:
	void SetUp() override
	{
		MountFreshBoot();
		ASSERT_EQ(certificates.Failure(), "");
		certificates.Make("right", "DNS:localhost,IP:127.0.0.1");
		certificates.Make("other", "DNS:mail.example.org");
		certificates.Make("name-only", "DNS:localhost");
		certificates.Make("untrusted", "DNS:localhost,IP:127.0.0.1", false);
		ASSERT_EQ(certificates.Failure(), "");
		setenv("SSL_CERT_FILE", certificates.Authority().c_str(), 1);
		setenv("SSL_CERT_DIR", "/nonexistent", 1);
	}

	TLSServer Server(const std::string& certificate, TLSScript script)
	{
		return TLSServer(std::move(script), certificates.Certificate(certificate),
			certificates.Key(certificate));
	}

	TestCertificates certificates;
};

std::string MessageText(uint32_t uid, size_t size)
{
	std::string text = "From: sender@example.org\r\nSubject: message " + std::to_string(uid)
		+ "\r\n\r\n";
	while (text.size() < size)
		text += "Line " + std::to_string(text.size()) + " of a message that crosses TLS records.\r\n";
	return text;
}

// Three messages, one far larger than a TLS record and the endpoint's buffer.
const std::vector<ScriptedMessage> kInbox = {
	{3, MessageText(3, 100)}, {5, MessageText(5, 300 * 1024)}, {8, MessageText(8, 20000)}};

struct Offer {
	std::string capabilities = kBeforeTLS;	// before TLS
	std::string startTLS = "$T OK Begin TLS negotiation now\r\n";
	Reply::Then then = Reply::Then::Continue;	// after the STARTTLS answer
};

// A server with kInbox that offers TLS as told and, under TLS, announces
// IMAP4rev1 without LOGINDISABLED.
TLSScript Offering(Offer offer)
{
	return [offer](const Command& command, bool secure) -> Reply {
		if (command.text == "CAPABILITY") {
			return {"* CAPABILITY " + (secure ? std::string("IMAP4rev1 IDLE") : offer.capabilities)
				+ "\r\n" + Tagged(command, "OK CAPABILITY completed")};
		}
		if (command.text == "STARTTLS")
			return {WithTag(offer.startTLS, command), offer.then};
		if (auto reply = MailboxReply(kInbox, command))
			return *reply;
		return StandardReply(command);
	};
}

std::string AnswersFor(const std::string& host)
{
	return host + "\nalice\n" + kPassword + "\n";
}

bool Contains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(StartTLSTest, UpgradesBothConnectionsWhenLoginIsDisabled)
{
	struct Case {
		const char* why;
		std::string host;
		std::string marker;	// the server's note of the handshake
		Offer offer;
	} cases[] = {
		{"an IP address typed", "127.0.0.1", "[TLS]", {}},
		{"a name typed goes out as SNI", "localhost", "[TLS localhost]", {}},
		{"STARTTLS in another case", "127.0.0.1", "[TLS]", {"IMAP4rev1 StartTLS LOGINDISABLED"}},
		// The injected lines would answer the CAPABILITY sent under TLS and
		// forbid the LOGIN, were they read.
		{"plaintext after the STARTTLS completion is dropped", "127.0.0.1", "[TLS]",
			{kBeforeTLS, "$T OK Begin TLS\r\n* CAPABILITY IMAP4rev1 LOGINDISABLED\r\n"
				"QXT2 OK CAPABILITY completed\r\n"}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		TLSServer server = Server("right", Offering(c.offer));
		const OstrelRun run = RunOstrel(AnswersFor(c.host));
		EXPECT_EQ(run.out, kPrompts + "Connected\nLogged in\nConnected\nExists: 3\nRecent: 0\n"
			"Fetching messages:  3 5 8\n"
			"Server Disconnected: Logging out\nServer Disconnected: Logging out\n");
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(server.Lines(0), (Lines{"QXT0 CAPABILITY", "QXT1 STARTTLS", c.marker,
			"QXT2 CAPABILITY", "QXT3 LOGIN alice " + kPassword, "QXT16 LOGOUT"}));
		EXPECT_EQ(server.Lines(1), (Lines{"QXT4 CAPABILITY", "QXT5 STARTTLS", c.marker,
			"QXT6 CAPABILITY", "QXT7 LOGIN alice " + kPassword, "QXT8 SELECT \"INBOX\"",
			"QXT9 UID SEARCH ALL", "QXT10 UID SEARCH ALL", "QXT11 UID FETCH 3 RFC822",
			"QXT12 UID FETCH 5 RFC822", "QXT13 UID FETCH 8 RFC822", "QXT14 CLOSE", "QXT15 LOGOUT"}));
		for (const ScriptedMessage& message : kInbox)
			EXPECT_TRUE(Stored(message.uid) == message.bytes) << "message " << message.uid;
	}
}

TEST_F(StartTLSTest, LoopbackWithoutLoginDisabledStaysPlain)
{
	TLSServer server = Server("right", Offering({"IMAP4rev1 STARTTLS AUTH=PLAIN"}));
	const OstrelRun run = RunOstrel(AnswersFor("127.0.0.1"));
	EXPECT_EQ(run.status, 0);
	EXPECT_TRUE(Contains(run.out, "Fetching messages:  3 5 8\n")) << run.out;
	EXPECT_EQ(server.Lines(0), (Lines{"QXT0 CAPABILITY", "QXT1 LOGIN alice " + kPassword, "QXT12 LOGOUT"}));
	EXPECT_EQ(server.Lines(1).at(0), "QXT2 CAPABILITY");
	EXPECT_EQ(server.Lines(1).at(1), "QXT3 LOGIN alice " + kPassword);
}

TEST_F(StartTLSTest, AFailedUpgradeEndsTheRunBeforeAnyLogin)
{
	struct Case {
		const char* why;
		std::string host;
		std::string certificate;
		Offer offer;
		std::string error;	// the connect error line after "TLS "
		Lines wire;	// after QXT0 CAPABILITY and QXT1 STARTTLS
	} cases[] = {
		{"signed by nobody trusted", "127.0.0.1", "untrusted", {},
			"certificate verify failed: self-signed certificate", {"[TLS failed]"}},
		{"another host name", "localhost", "other", {},
			"certificate verify failed: hostname mismatch", {"[TLS failed]"}},
		{"an IP address the certificate does not name", "127.0.0.1", "name-only", {},
			"certificate verify failed: IP address mismatch", {"[TLS failed]"}},
		{"STARTTLS refused", "127.0.0.1", "right", {kBeforeTLS, "$T NO [ALERT] not today\r\n"},
			"STARTTLS refused: NO [ALERT] not today", {}},
		{"STARTTLS unanswered", "127.0.0.1", "right", {kBeforeTLS, "", Reply::Then::Close},
			"STARTTLS not answered", {}},
		{"no handshake after the OK", "127.0.0.1", "right",
			{kBeforeTLS, "$T OK go\r\n", Reply::Then::Close}, "unexpected eof while reading", {}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		OstrelRun run;
		Lines wire;
		{
			TLSServer server = Server(c.certificate, Offering(c.offer));
			run = RunOstrel(AnswersFor(c.host));
			EXPECT_TRUE(server.WaitUntilAllClosed());
			wire = server.Lines(0);
		}
		EXPECT_EQ(run.out, kPrompts + "Connect error: TLS " + c.error
			+ "\nUnable to connect to imap server\n");
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, 1);
		Lines expected = {"QXT0 CAPABILITY", "QXT1 STARTTLS"};
		expected.insert(expected.end(), c.wire.begin(), c.wire.end());
		EXPECT_EQ(wire, expected) << "nothing after the failure, the password least of all";
	}
}

// Dovecot off loopback: with "ssl = required" it also announces
// LOGINDISABLED; with "ssl = yes" and plaintext logins allowed it does not,
// and the upgrade happens only because the server is not on loopback;
// with "ssl = no" there is nothing to upgrade to.
TEST_F(StartTLSTest, DownloadsFromDovecotOverANetworkEncryptedWhereOffered)
{
	if (!Dovecot::CanRun())
		GTEST_SKIP() << "Dovecot tests need root (outside a user namespace)";
	certificates.Make("dovecot", std::string("IP:") + Dovecot::kTLSAddress);
	ASSERT_EQ(certificates.Failure(), "");
	setenv("IMAP_PEER_HOST", Dovecot::kTLSAddress, 1);
	struct Case {
		const char* ssl;
		bool encrypted;
	} cases[] = {{"required", true}, {"yes", true}, {"no", false}};
	for (const auto& [ssl, encrypted] : cases) {
		SCOPED_TRACE(std::string("ssl = ") + ssl);
		MountFreshBoot();
		const DovecotTLS tls{ssl, certificates.Certificate("dovecot"), certificates.Key("dovecot")};
		Dovecot server(&tls);
		ASSERT_EQ(server.Failure(), "");
		Dovecot::Peer({"fill", "5", std::to_string(1 << 20)});

		const OstrelRun run = RunOstrel(std::string(Dovecot::kTLSAddress) + "\nalice\nsecret\n");
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.err, "");
		EXPECT_TRUE(Contains(run.out, "Logged in\nConnected\nExists: 6\n")) << run.out;
		EXPECT_TRUE(Contains(run.out, "Fetching messages:  1 2 3 4 5 6\n")) << run.out;

		const std::string dump = server.Directory() + "/dump";
		ASSERT_EQ(std::system(("mkdir " + dump).c_str()), 0);
		Dovecot::Peer({"dump", dump});
		ASSERT_EQ(Listing(dump).size(), 6u);
		for (const std::string& uid : Listing(dump)) {
			EXPECT_TRUE(ReadFile(std::string(kStore) + "/message" + uid) == ReadFile(dump + "/" + uid))
				<< "message " << uid;
		}

		// Every login, the tool's two and the peer's, came from the other end
		// of the veth pair, over TLS where the server offered it.
		const std::string log = server.Log();
		int logins = 0;
		for (size_t at = log.find("Login: user=<alice>"); at != std::string::npos;
				at = log.find("Login: user=<alice>", at + 1)) {
			const std::string line = log.substr(at, log.find('\n', at) - at);
			EXPECT_TRUE(Contains(line, "rip=192.0.2.2")) << line;
			EXPECT_EQ(Contains(line, ", TLS"), encrypted) << line;
			logins++;
		}
		EXPECT_EQ(logins, 4) << log;
		EXPECT_FALSE(Contains(log, "plaintext")) << log;
	}
}
