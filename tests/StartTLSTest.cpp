#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Dovecot.h"
#include "IMAPClient.h"
#include "IMAPFolder.h"
#include "MessageStore.h"
#include "OstrelProcess.h"
#include "Relay.h"
#include "StdoutCapture.h"
#include "TestBase64.h"
#include "TLSServer.h"
#include "TestNamespace.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kPrompts = "Ostrel version 0.1\nServer: User: Password: \n";
const std::string kBeforeTLS = "IMAP4rev1 STARTTLS LOGINDISABLED";
const std::string kPassword = "hidden-word";
const std::string kUnable = "Unable to connect to imap server\n";
const std::string kDownloaded =
	"Connected\nLogged in\nConnected\nExists: 3\nRecent: 0\n"
	"Fetching messages:  3 5 8\n"
	"Server Disconnected: Logging out\nServer Disconnected: Logging out\n";
// An address of the test's own that is not loopback: a server reached
// there is off loopback for the tool.
const std::string kOffsite = "198.51.100.1";

// The test's authority is the only one trusted; certificates for the names
// the tests type, one for another name and one signed by nobody trusted.
class StartTLSTest : public testing::Test {
protected:
	void SetUp() override
	{
		MountFreshBoot();
		ASSERT_EQ(certificates.Failure(), "");
		certificates.Make("right", "DNS:localhost,IP:127.0.0.1,IP:" + kOffsite);
		certificates.Make("other", "DNS:mail.example.org");
		certificates.Make("name-only", "DNS:localhost");
		certificates.Make("untrusted", "DNS:localhost,IP:127.0.0.1", false);
		ASSERT_EQ(certificates.Failure(), "");
		setenv("SSL_CERT_FILE", certificates.Authority().c_str(), 1);
		setenv("SSL_CERT_DIR", "/nonexistent", 1);
	}

	TLSServer Server(const std::string& certificate, TLSScript script,
		TLSServer::Start start = TLSServer::Start::OnSTARTTLS)
	{
		return TLSServer(std::move(script), certificates.Certificate(certificate),
			certificates.Key(certificate), start);
	}

	TestCertificates certificates;
};

std::string MessageText(uint32_t uid, size_t size)
{
	std::string text =
		"From: sender@example.org\r\nSubject: message " + std::to_string(uid) + "\r\n\r\n";
	while (text.size() < size)
		text +=
			"Line " + std::to_string(text.size()) + " of a message that crosses TLS records.\r\n";
	return text;
}

// Three messages, one far larger than a TLS record and the endpoint's buffer.
const std::vector<ScriptedMessage> kInbox = {
	{3, MessageText(3, 100)}, {5, MessageText(5, 300 * 1024)}, {8, MessageText(8, 20000)}};

struct Offer {
	std::string capabilities = kBeforeTLS; // before TLS
	std::string startTLS = "$T OK Begin TLS negotiation now\r\n";
	Reply::Then then = Reply::Then::Continue; // after the STARTTLS answer
	std::string secure = "IMAP4rev1 IDLE"; // the capabilities under TLS
};

// A server with kInbox that offers TLS as told and, under TLS, announces
// IMAP4rev1 without LOGINDISABLED.
TLSScript Offering(Offer offer)
{
	return [offer](const Command& command, bool secure) -> Reply {
		if (command.text == "CAPABILITY") {
			return {"* CAPABILITY " + (secure ? offer.secure : offer.capabilities) + "\r\n"
				+ Tagged(command, "OK CAPABILITY completed")};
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

// How a download's connections start before LOGIN.
enum class Way {
	Plain,
	STARTTLS,
	Implicit
};

// What the server receives in a whole download of kInbox, per connection:
// marker is the server's note of a handshake.
std::vector<Lines> DownloadWire(Way way, const std::string& marker = "")
{
	int tag = 0;
	const auto next = [&tag](const std::string& text) {
		return "QXT" + std::to_string(tag++) + " " + text;
	};
	const auto start = [&] {
		Lines lines;
		if (way == Way::Implicit)
			lines.push_back(marker);
		lines.push_back(next("CAPABILITY"));
		if (way == Way::STARTTLS)
			lines.insert(lines.end(), {next("STARTTLS"), marker, next("CAPABILITY")});
		lines.push_back(next("LOGIN alice " + kPassword));
		return lines;
	};
	Lines main = start();
	Lines mailbox = start();
	for (const char* text :
		{"SELECT \"INBOX\"", "UID SEARCH ALL", "UID SEARCH ALL", "UID FETCH 3 BODY.PEEK[]",
			"UID FETCH 5 BODY.PEEK[]", "UID FETCH 8 BODY.PEEK[]", "LOGOUT"})
		mailbox.push_back(next(text));
	main.push_back(next("LOGOUT"));
	return {main, mailbox};
}

std::vector<Lines> Transcript(const TLSServer& server)
{
	std::vector<Lines> lines;
	for (int connection = 0; connection < server.Connections(); connection++)
		lines.push_back(server.Lines(connection));
	return lines;
}

void ExpectInboxStored()
{
	for (const ScriptedMessage& message : kInbox)
		EXPECT_TRUE(Stored(message.uid) == message.bytes) << "message " << message.uid;
}

// The resolver takes a name's final dot literally in /etc/hosts; the test
// process's mount namespace gets one that knows "localhost." too, once.
void ResolveLocalhostWithFinalDot()
{
	static bool mountedBefore = false;
	if (std::exchange(mountedBefore, true))
		return;
	ASSERT_TRUE(MountHostsFile("127.0.0.1 localhost localhost.\n"));
}

} // namespace

TEST_F(StartTLSTest, UpgradesBothConnectionsWhenLoginIsDisabled)
{
	ResolveLocalhostWithFinalDot();
	struct Case {
		const char* why;
		std::string host;
		std::string marker; // the server's note of the handshake
		Offer offer;
	} cases[] = {
		{"an IP address typed", "127.0.0.1", "[TLS]", {}},
		{"a name typed goes out as SNI", "localhost", "[TLS localhost]", {}},
		{"a name with a final dot is checked and sent without it", "localhost.", "[TLS localhost]",
			{}},
		{"STARTTLS in another case", "127.0.0.1", "[TLS]", {"IMAP4rev1 StartTLS LOGINDISABLED"}},
		// The injected lines would answer the CAPABILITY sent under TLS and
		// forbid the LOGIN, were they read.
		{"plaintext after the STARTTLS completion is dropped", "127.0.0.1", "[TLS]",
			{kBeforeTLS,
				"$T OK Begin TLS\r\n* CAPABILITY IMAP4rev1 LOGINDISABLED\r\n"
				"QXT2 OK CAPABILITY completed\r\n"}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		TLSServer server = Server("right", Offering(c.offer));
		const OstrelRun run = RunOstrel(AnswersFor(c.host));
		EXPECT_EQ(run.out,
			kPrompts
				+ "Connected\nLogged in\nConnected\nExists: 3\nRecent: 0\n"
				  "Fetching messages:  3 5 8\n"
				  "Server Disconnected: Logging out\nServer Disconnected: Logging out\n");
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(server.Lines(0),
			(Lines{"QXT0 CAPABILITY", "QXT1 STARTTLS", c.marker, "QXT2 CAPABILITY",
				"QXT3 LOGIN alice " + kPassword, "QXT15 LOGOUT"}));
		EXPECT_EQ(server.Lines(1),
			(Lines{"QXT4 CAPABILITY", "QXT5 STARTTLS", c.marker, "QXT6 CAPABILITY",
				"QXT7 LOGIN alice " + kPassword, "QXT8 SELECT \"INBOX\"", "QXT9 UID SEARCH ALL",
				"QXT10 UID SEARCH ALL", "QXT11 UID FETCH 3 BODY.PEEK[]",
				"QXT12 UID FETCH 5 BODY.PEEK[]", "QXT13 UID FETCH 8 BODY.PEEK[]", "QXT14 LOGOUT"}));
		EXPECT_EQ(server.Resumptions(), 1)
			<< "the mailbox connection resumed the main one's session";
		for (const ScriptedMessage& message : kInbox)
			EXPECT_TRUE(Stored(message.uid) == message.bytes) << "message " << message.uid;
	}
}

// Clients on threads of their own share the process's TLS context, its kept
// sessions and the tag counter. Each thread alternates between the two
// hosts, so that both resume sessions the other kept.
TEST_F(StartTLSTest, ClientsOnTwoThreadsFetchOverTLSAtOnce)
{
	ResolveLocalhostWithFinalDot();
	TLSServer server = Server("right", Offering({}));
	constexpr int kRounds = 3;
	const auto download = [](int first, std::vector<std::string>& fetched) {
		for (int round = 0; round < kRounds; round++) {
			IMAPClient client(
				(first + round) % 2 == 0 ? "127.0.0.1" : "localhost", "alice", kPassword.c_str());
			IMAPFolder folder("INBOX");
			if (!client.Connect() || client.Login() != kCommandOK
				|| client.Select(folder) != kCommandOK)
				return;
			for (const ScriptedMessage& message : kInbox) {
				BString text;
				folder.UIDFetch(text, message.uid);
				fetched.emplace_back(text.String(), static_cast<size_t>(text.Length()));
			}
			client.CloseAndLogout(folder);
		}
	};
	std::vector<std::string> fetched[2];
	{
		StdoutCapture quiet;
		std::thread one(download, 0, std::ref(fetched[0]));
		std::thread other(download, 1, std::ref(fetched[1]));
		one.join();
		other.join();
	}
	std::vector<std::string> expected;
	for (int round = 0; round < kRounds; round++) {
		for (const ScriptedMessage& message : kInbox)
			expected.push_back(message.bytes);
	}
	EXPECT_TRUE(fetched[0] == expected) << "first thread";
	EXPECT_TRUE(fetched[1] == expected) << "second thread";

	// Every connection under TLS, and the tags of all the commands one each
	// of QXT0 up to the last, whichever thread sent them.
	ASSERT_TRUE(server.WaitUntilAllClosed());
	ASSERT_EQ(server.Connections(), 2 * 2 * kRounds);
	std::vector<int> tags;
	for (const Lines& lines : Transcript(server)) {
		ASSERT_GE(lines.size(), 3u);
		EXPECT_TRUE(lines[2].starts_with("[TLS") && lines[2] != "[TLS failed]") << lines[2];
		for (const std::string& line : lines) {
			if (line.starts_with("QXT"))
				tags.push_back(std::stoi(line.substr(3)));
		}
	}
	std::sort(tags.begin(), tags.end());
	for (size_t i = 0; i < tags.size(); i++)
		ASSERT_EQ(tags[i], static_cast<int>(i));
	EXPECT_EQ(IMAPConnection::tag_counter, static_cast<int>(tags.size()));
	EXPECT_GT(server.Resumptions(), 0);
}

TEST_F(StartTLSTest, LoopbackWithoutLoginDisabledStaysPlain)
{
	TLSServer server = Server("right", Offering({"IMAP4rev1 STARTTLS AUTH=PLAIN"}));
	const OstrelRun run = RunOstrel(AnswersFor("127.0.0.1"));
	EXPECT_EQ(run.status, 0);
	EXPECT_TRUE(Contains(run.out, "Fetching messages:  3 5 8\n")) << run.out;
	EXPECT_EQ(server.Lines(0),
		(Lines{"QXT0 CAPABILITY", "QXT1 LOGIN alice " + kPassword, "QXT11 LOGOUT"}));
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
		std::string error; // the connect error line after "TLS "
		Lines wire; // after QXT0 CAPABILITY and QXT1 STARTTLS
		std::string alert = ""; // the lines before the error
	} cases[] = {
		{"signed by nobody trusted", "127.0.0.1", "untrusted", {},
			"certificate verify failed: self-signed certificate", {"[TLS failed]"}},
		{"another host name", "localhost", "other", {},
			"certificate verify failed: hostname mismatch", {"[TLS failed]"}},
		{"an IP address the certificate does not name", "127.0.0.1", "name-only", {},
			"certificate verify failed: IP address mismatch", {"[TLS failed]"}},
		{"STARTTLS refused", "127.0.0.1", "right", {kBeforeTLS, "$T NO [ALERT] not today\r\n"},
			"STARTTLS refused: NO [ALERT] not today", {}, "Alert from the server: not today\n"},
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
		EXPECT_EQ(run.out,
			kPrompts + c.alert + "Connect error: TLS " + c.error
				+ "\nUnable to connect to imap server\n");
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, 1);
		Lines expected = {"QXT0 CAPABILITY", "QXT1 STARTTLS"};
		expected.insert(expected.end(), c.wire.begin(), c.wire.end());
		EXPECT_EQ(wire, expected) << "nothing after the failure, the password least of all";
	}
}

// Dovecot off loopback: with "ssl = required" it also announces
// LOGINDISABLED, and on 993 it speaks TLS from the first byte; with
// "ssl = yes" and plaintext logins allowed it does not, and the upgrade
// happens only because the server is not on loopback; with "ssl = no"
// there is nothing to upgrade to, and only --allow-plaintext logs in.
TEST_F(StartTLSTest, DownloadsFromDovecotOverANetworkEncryptedWhereOffered)
{
	if (!Dovecot::CanRun())
		GTEST_SKIP() << "Dovecot tests need root (outside a user namespace)";
	certificates.Make("dovecot", std::string("IP:") + Dovecot::kTLSAddress);
	ASSERT_EQ(certificates.Failure(), "");
	setenv("IMAP_PEER_HOST", Dovecot::kTLSAddress, 1);
	const std::string address = Dovecot::kTLSAddress;
	struct Case {
		const char* ssl;
		std::string server;
		Arguments arguments;
		bool encrypted;
	} cases[] = {
		{"required", address, {}, true},
		{"required", address + ":993", {}, true},
		{"yes", address, {}, true},
		{"no", address, {"--allow-plaintext"}, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE("ssl = " + std::string(c.ssl) + ", server " + c.server);
		MountFreshBoot();
		const DovecotTLS tls{
			c.ssl, certificates.Certificate("dovecot"), certificates.Key("dovecot")};
		Dovecot server(&tls);
		ASSERT_EQ(server.Failure(), "");
		Dovecot::Peer({"fill", "5", std::to_string(1 << 20)});

		const OstrelRun run = RunOstrel(c.server + "\nalice\nsecret\n", {}, c.arguments);
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.err, "");
		EXPECT_TRUE(Contains(run.out, "Logged in\nConnected\nExists: 6\n")) << run.out;
		EXPECT_TRUE(Contains(run.out, "Fetching messages:  1 2 3 4 5 6\n")) << run.out;

		const std::string dump = server.Directory() + "/dump";
		ASSERT_EQ(std::system(("mkdir " + dump).c_str()), 0);
		Dovecot::Peer({"dump", dump});
		ASSERT_EQ(Listing(dump).size(), 6u);
		for (const std::string& uid : Listing(dump)) {
			EXPECT_TRUE(
				ReadFile(std::string(kStore) + "/message" + uid) == ReadFile(dump + "/" + uid))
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
			EXPECT_EQ(Contains(line, ", TLS"), c.encrypted) << line;
			logins++;
		}
		EXPECT_EQ(logins, 4) << log;
		EXPECT_FALSE(Contains(log, "plaintext")) << log;
	}
}

// Port 993: TLS before the greeting, verified as STARTTLS is, and never a
// STARTTLS command, even from a server off loopback that offers one.
TEST_F(StartTLSTest, ImplicitTLSOn993FromTheFirstByte)
{
	ResolveLocalhostWithFinalDot();
	ASSERT_TRUE(Relay::AddLocalAddress(kOffsite));
	struct Case {
		const char* why;
		std::string server;
		std::string address; // where the server is reached
		std::string marker;
	} cases[] = {
		{"an IP address", "127.0.0.1:993", "127.0.0.1", "[TLS]"},
		{"a name, sent as SNI", "localhost:993", "127.0.0.1", "[TLS localhost]"},
		{"a name with a final dot, checked and sent without it", "localhost.:993", "127.0.0.1",
			"[TLS localhost]"},
		{"off loopback", kOffsite + ":993", kOffsite, "[TLS]"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		Relay relay(c.address, 993);
		TLSServer server =
			Server("right", Offering({.capabilities = "", .secure = "IMAP4rev1 STARTTLS IDLE"}),
				TLSServer::Start::Implicit);
		const OstrelRun run = RunOstrel(AnswersFor(c.server));
		EXPECT_EQ(run.out, kPrompts + kDownloaded);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(Transcript(server), DownloadWire(Way::Implicit, c.marker));
		EXPECT_EQ(relay.Connections(), 2);
		ExpectInboxStored();
	}
}

TEST_F(StartTLSTest, AFailedImplicitHandshakeEndsTheRunBeforeAnyCommand)
{
	struct Case {
		const char* why;
		std::string server;
		std::string certificate;
		TLSServer::Start start;
		std::string error; // the connect error line after "TLS "
	} cases[] = {
		{"signed by nobody trusted", "127.0.0.1:993", "untrusted", TLSServer::Start::Implicit,
			"certificate verify failed: self-signed certificate"},
		{"another host name", "localhost:993", "other", TLSServer::Start::Implicit,
			"certificate verify failed: hostname mismatch"},
		{"a plaintext server", "127.0.0.1:993", "right", TLSServer::Start::OnSTARTTLS,
			"wrong version number"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		OstrelRun run;
		Lines wire;
		{
			Relay relay("127.0.0.1", 993);
			TLSServer server = Server(c.certificate, Offering({}), c.start);
			run = RunOstrel(AnswersFor(c.server));
			EXPECT_TRUE(server.WaitUntilAllClosed());
			wire = server.Lines(0);
		}
		EXPECT_EQ(run.out, kPrompts + "Connect error: TLS " + c.error + "\n" + kUnable);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, 1);
		if (c.start == TLSServer::Start::Implicit) {
			EXPECT_EQ(wire, Lines{"[TLS failed]"}) << "nothing after the failure";
		}
		for (const std::string& line : wire)
			EXPECT_FALSE(Contains(line, kPassword) || Contains(line, "LOGIN")) << line;
	}
}

// A link-local address typed with its zone is an address for the
// certificate check too, checked without the zone against the
// certificate's addresses, and never sent as SNI.
TEST_F(StartTLSTest, ChecksAnAddressWithAZoneAgainstTheCertificatesAddresses)
{
	ASSERT_EQ(std::system("ip -6 addr add fe80::1/128 dev lo nodad"), 0);
	certificates.Make("link-local", "IP:fe80::1");
	ASSERT_EQ(certificates.Failure(), "");
	struct Case {
		std::string certificate;
		std::string error; // empty for a whole download
	} cases[] = {
		{"link-local", ""},
		{"right", "certificate verify failed: IP address mismatch"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.certificate);
		MountFreshBoot();
		Relay relay("::", 993);
		TLSServer server = Server(c.certificate,
			Offering({.capabilities = "", .secure = "IMAP4rev1"}), TLSServer::Start::Implicit);
		const OstrelRun run = RunOstrel(AnswersFor("[fe80::1%lo]:993"));
		EXPECT_EQ(run.err, "");
		if (c.error.empty()) {
			EXPECT_EQ(run.out, kPrompts + kDownloaded);
			EXPECT_EQ(run.status, 0);
			EXPECT_EQ(Transcript(server), DownloadWire(Way::Implicit, "[TLS]"));
		} else {
			EXPECT_EQ(run.out, kPrompts + "Connect error: TLS " + c.error + "\n" + kUnable);
			EXPECT_EQ(run.status, 1);
		}
	}
}

namespace {

std::string WithCRLF(const std::string& text)
{
	std::string out;
	for (const char c : text)
		out += c == '\n' ? std::string("\r\n") : std::string(1, c);
	return out;
}

// What the openssl tool prints for arguments, without the final line end.
std::string OpenSSLOutput(const std::string& arguments)
{
	std::string out;
	if (FILE* pipe = popen(("openssl " + arguments + " 2>/dev/null").c_str(), "r")) {
		char buffer[4096];
		size_t got;
		while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
			out.append(buffer, got);
		pclose(pipe);
	}
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

} // namespace

// The default trust store is the certificate file and then the hashed
// directory: the authority is trusted wherever in them it is, and only there.
TEST_F(StartTLSTest, TrustsTheAuthorityWhereverTheDefaultStoreHoldsIt)
{
	const std::string authorityPath = certificates.Authority();
	const std::string directory = authorityPath.substr(0, authorityPath.rfind('/'));
	const std::string authority = ReadFile(authorityPath);
	const std::string others = ReadFile(certificates.Certificate("other"))
		+ ReadFile(certificates.Certificate("untrusted"));
	const std::string trustedForm =
		OpenSSLOutput("x509 -in " + authorityPath + " -trustout -addtrust serverAuth");
	ASSERT_NE(trustedForm.find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
	const std::string hashed = directory + "/hashed";
	ASSERT_EQ(mkdir(hashed.c_str(), 0755), 0);
	WriteFile(
		hashed + "/" + OpenSSLOutput("x509 -hash -noout -in " + authorityPath) + ".0", authority);
	const std::string unverified =
		"Connect error: TLS certificate verify failed: unable to get local "
		"issuer certificate\n";

	struct Case {
		const char* why;
		std::string file; // the certificate file's text
		std::string directory;
		bool trusted;
	} cases[] = {
		{"after others in a bundle", others + authority, "/nonexistent", true},
		{"before others, with CR LF line ends", WithCRLF(authority + others), "/nonexistent", true},
		{"in a form that carries its trust", others + trustedForm + "\n", "/nonexistent", true},
		{"in the directory only", others, hashed, true},
		{"nowhere", others, directory, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		const std::string file = directory + "/store.pem";
		WriteFile(file, c.file);
		Relay relay("127.0.0.1", 993);
		TLSServer server = Server("right", Offering({.capabilities = "", .secure = "IMAP4rev1"}),
			TLSServer::Start::Implicit);
		const OstrelRun run = RunOstrel(
			AnswersFor("127.0.0.1:993"), {"SSL_CERT_FILE=" + file, "SSL_CERT_DIR=" + c.directory});
		EXPECT_EQ(run.out, kPrompts + (c.trusted ? kDownloaded : unverified + kUnable));
		EXPECT_EQ(run.status, c.trusted ? 0 : 1);
		EXPECT_EQ(run.err, "");
	}
}

// The system's store is OpenSSL's default directory, and its default file
// where SSL_CERT_DIR replaces the directory; SSL_CERT_FILE and SSL_CERT_DIR
// each replace the system's store of their kind only. The system's store is
// a tmpfs of the test's own on the default directory.
TEST_F(StartTLSTest, TrustsTheSystemsStoreWhereNoVariableReplacesIt)
{
	namespace fs = std::filesystem;
	const fs::path systemDirectory = fs::canonical(X509_get_default_cert_dir());
	const fs::path systemFile = fs::weakly_canonical(X509_get_default_cert_file());
	if (systemFile.parent_path() != systemDirectory)
		GTEST_SKIP() << "the default certificate file is not in the default directory";
	const std::string authorityPath = certificates.Authority();
	const std::string authority = ReadFile(authorityPath);
	const std::string hashName = OpenSSLOutput("x509 -hash -noout -in " + authorityPath) + ".0";
	const std::string others = ReadFile(certificates.Certificate("other"));
	const std::string scratch = authorityPath.substr(0, authorityPath.rfind('/'));
	const std::string othersFile = scratch + "/others.pem";
	const std::string emptyDirectory = scratch + "/empty";
	WriteFile(othersFile, others);
	ASSERT_EQ(mkdir(emptyDirectory.c_str(), 0755), 0);
	const std::string unverified =
		"Connect error: TLS certificate verify failed: unable to get local "
		"issuer certificate\n";

	enum Where {
		InFile,
		InDirectory
	};
	struct Case {
		const char* why;
		Where where; // of the system's store
		Environment variables;
		bool trusted;
	} cases[] = {
		{"the system's directory", InDirectory, {}, true},
		{"SSL_CERT_FILE keeps the system's directory", InDirectory, {"SSL_CERT_FILE=" + othersFile},
			true},
		{"SSL_CERT_DIR keeps the system's file", InFile, {"SSL_CERT_DIR=" + emptyDirectory}, true},
		{"SSL_CERT_DIR replaces the system's directory", InDirectory,
			{"SSL_CERT_DIR=" + emptyDirectory}, false},
		{"SSL_CERT_FILE replaces the system's file", InFile,
			{"SSL_CERT_FILE=" + othersFile, "SSL_CERT_DIR=" + emptyDirectory}, false},
	};
	unsetenv("SSL_CERT_FILE");
	unsetenv("SSL_CERT_DIR");
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		// Each mount hides the one before; nothing is written before it holds.
		ASSERT_EQ(mount("tmpfs", systemDirectory.c_str(), "tmpfs", 0, "mode=0755"), 0);
		WriteFile(systemFile, others + (c.where == InFile ? authority : ""));
		if (c.where == InDirectory)
			WriteFile(systemDirectory / hashName, authority);
		Relay relay("127.0.0.1", 993);
		TLSServer server = Server("right", Offering({.capabilities = "", .secure = "IMAP4rev1"}),
			TLSServer::Start::Implicit);
		const OstrelRun run = RunOstrel(AnswersFor("127.0.0.1:993"), c.variables);
		EXPECT_EQ(run.out, kPrompts + (c.trusted ? kDownloaded : unverified + kUnable));
		EXPECT_EQ(run.status, c.trusted ? 0 : 1);
	}
}

// Off loopback the password goes out only over TLS, unless --allow-plaintext
// lets it go to a server that offers no STARTTLS. A PREAUTH greeting there
// leaves no way to TLS and ends the run before anything more is sent,
// allowed or not, when the server offers STARTTLS.
TEST_F(StartTLSTest, OffLoopbackAPlaintextSessionNeedsAllowPlaintext)
{
	ASSERT_TRUE(Relay::AddLocalAddress(kOffsite));
	const std::string ready = "* OK IMAP4rev1 ready\r\n";
	const std::string preauth = "* PREAUTH IMAP4rev1 logged in already\r\n";
	const std::string noSTARTTLS = "Connect error: TLS required: STARTTLS not offered\n";
	const std::string early = "Connect error: TLS required: PREAUTH greeting before TLS\n";
	struct Case {
		const char* why;
		std::string greeting;
		std::string capabilities;
		bool allowed;
		std::string refusal; // empty for a whole download
	} cases[] = {
		{"no STARTTLS", ready, "IMAP4rev1 AUTH=PLAIN", false, noSTARTTLS},
		{"no STARTTLS, LOGINDISABLED", ready, "IMAP4rev1 LOGINDISABLED", false, noSTARTTLS},
		{"PREAUTH", preauth, "IMAP4rev1", false, early},
		{"PREAUTH, STARTTLS offered", preauth, "IMAP4rev1 STARTTLS", false, early},
		{"no STARTTLS, allowed", ready, "IMAP4rev1 AUTH=PLAIN", true, ""},
		{"PREAUTH, allowed", preauth, "IMAP4rev1", true, ""},
		{"PREAUTH, STARTTLS offered, allowed", preauth, "IMAP4rev1 STARTTLS", true, early},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		MountFreshBoot();
		OstrelRun run;
		std::vector<Lines> wire;
		{
			Relay relay(kOffsite, 143);
			ScriptedServer server(
				Answering({{"CAPABILITY", "* CAPABILITY " + c.capabilities + "\r\n$T OK done\r\n"}},
					Inbox(kInbox)),
				c.greeting);
			const Arguments arguments = c.allowed ? Arguments{"--allow-plaintext"} : Arguments{};
			run = RunOstrel(AnswersFor(kOffsite), {}, arguments);
			EXPECT_TRUE(server.WaitUntilAllClosed());
			wire = server.Transcript();
		}
		EXPECT_EQ(run.err, "");
		if (c.refusal.empty()) {
			EXPECT_EQ(run.out, kPrompts + kDownloaded);
			EXPECT_EQ(run.status, 0);
			EXPECT_EQ(wire, DownloadWire(Way::Plain));
			ExpectInboxStored();
		} else {
			EXPECT_EQ(run.out, kPrompts + c.refusal + kUnable);
			EXPECT_EQ(run.status, 1);
			ASSERT_FALSE(wire.empty());
			EXPECT_EQ(wire.front(), Lines{"QXT0 CAPABILITY"}) << "nothing after the answer";
			for (size_t i = 1; i < wire.size(); i++)
				EXPECT_EQ(wire[i], Lines{}) << "nothing on the connection opened ahead";
		}
	}
}

namespace {} // namespace

// An access token is guarded as a password: off loopback it goes out over
// TLS, or in plaintext only where allowed to a server without STARTTLS, and
// only what the server says under TLS chooses the mechanism.
TEST_F(StartTLSTest, AnAccessTokenGoesOutAsAPasswordWould)
{
	ASSERT_TRUE(Relay::AddLocalAddress(kOffsite));
	const std::string token = "token-" + kPassword;
	const auto authenticate = [&](const std::string& host) {
		return "AUTHENTICATE OAUTHBEARER "
			+ Base64("n,a=alice,\x01host=" + host
				+ "\x01port=143\x01"
				  "auth=Bearer "
				+ token + "\x01\x01");
	};
	const std::string offered = "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER";
	struct Case {
		const char* why;
		std::string host;
		std::string capabilities; // before TLS
		bool allowed;
		Lines wire;
		std::string output;
	} cases[] = {
		{"STARTTLS offered", kOffsite, "IMAP4rev1 STARTTLS AUTH=XOAUTH2", false,
			{"QXT0 CAPABILITY", "QXT1 STARTTLS", "[TLS]", "QXT2 CAPABILITY",
				"QXT3 " + authenticate(kOffsite), "QXT4 LOGOUT"},
			"Connected\n"},
		{"STARTTLS offered, plaintext allowed", kOffsite, "IMAP4rev1 STARTTLS AUTH=XOAUTH2", true,
			{"QXT0 CAPABILITY", "QXT1 STARTTLS", "[TLS]", "QXT2 CAPABILITY",
				"QXT3 " + authenticate(kOffsite), "QXT4 LOGOUT"},
			"Connected\n"},
		{"no STARTTLS", kOffsite, offered, false, {"QXT0 CAPABILITY"},
			"Connect error: TLS required: STARTTLS not offered\n"},
		{"no STARTTLS, plaintext allowed", kOffsite, offered, true,
			{"QXT0 CAPABILITY", "QXT1 " + authenticate(kOffsite), "QXT2 LOGOUT"}, "Connected\n"},
		{"loopback, LOGINDISABLED", "127.0.0.1", "IMAP4rev1 STARTTLS LOGINDISABLED", false,
			{"QXT0 CAPABILITY", "QXT1 STARTTLS", "[TLS]", "QXT2 CAPABILITY",
				"QXT3 " + authenticate("127.0.0.1"), "QXT4 LOGOUT"},
			"Connected\n"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		IMAPConnection::tag_counter = 0;
		Relay relay(kOffsite, 143);
		TLSServer server = Server("right", [&](const Command& command, bool secure) -> Reply {
			if (command.text == "CAPABILITY")
				return {"* CAPABILITY " + (secure ? offered : c.capabilities) + "\r\n"
					+ Tagged(command, "OK done")};
			if (command.text == "STARTTLS" || command.text.starts_with("AUTHENTICATE "))
				return {Tagged(command, "OK go")};
			return StandardReply(command);
		});
		std::string output;
		{
			StdoutCapture quiet;
			IMAPClient client(c.host.c_str(), "alice", token.c_str());
			client.SetAuthMechanism(AuthMechanism::OAuth2);
			client.SetPlaintextAllowed(c.allowed);
			{
				StdoutCapture capture;
				if (client.Connect()) {
					EXPECT_EQ(client.Login(), kCommandOK);
				}
				output = capture.Text();
			}
		}
		EXPECT_TRUE(server.WaitUntilAllClosed());
		EXPECT_EQ(output, c.output);
		EXPECT_EQ(server.Lines(0), c.wire);
	}
}

TEST_F(StartTLSTest, OffLoopbackAServerOfferingSTARTTLSIsUpgradedAllowedOrNot)
{
	ASSERT_TRUE(Relay::AddLocalAddress(kOffsite));
	for (const Arguments& arguments : {Arguments{}, Arguments{"--allow-plaintext"}}) {
		SCOPED_TRACE(arguments.empty() ? "not allowed" : "allowed");
		MountFreshBoot();
		Relay relay(kOffsite, 143);
		TLSServer server = Server("right", Offering({"IMAP4rev1 STARTTLS AUTH=PLAIN"}));
		const OstrelRun run = RunOstrel(AnswersFor(kOffsite), {}, arguments);
		EXPECT_EQ(run.out, kPrompts + kDownloaded);
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(Transcript(server), DownloadWire(Way::STARTTLS, "[TLS]"));
	}
}

// Any port but 993 starts plain; ::1 is loopback.
TEST_F(StartTLSTest, ReachesAServerOnIPv6LoopbackOrAnotherPort)
{
	struct Case {
		std::string typed;
		std::string address; // where the server is reached
		uint16_t port;
	} cases[] = {
		{"[::1]:143", "::1", 143},
		{"::1", "::1", 143},
		{"[::1]", "::1", 143},
		{"[::1]:1143", "::1", 1143},
		{"127.0.0.1:1143", "127.0.0.1", 1143},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.typed);
		MountFreshBoot();
		Relay relay(c.address, c.port);
		ScriptedServer server(Inbox(kInbox));
		const OstrelRun run = RunOstrel(AnswersFor(c.typed));
		EXPECT_EQ(run.out, kPrompts + kDownloaded);
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(server.Transcript(), DownloadWire(Way::Plain));
		EXPECT_EQ(relay.Connections(), 2) << "both connections through the relay";
	}
}

// A server text that cannot be read makes no connection at all, even where
// a lenient reading would reach the server listening on 127.0.0.1:143 or
// [::1]:143.
TEST_F(StartTLSTest, RefusesAServerTextItCannotRead)
{
	const std::string range = "the port must be a number from 1 to 65535";
	struct Case {
		std::string server;
		std::string problem;
	} cases[] = {
		{"imap.test:", "no port after the colon"},
		{"imap.test:abc", range},
		{"imap.test:0", range},
		{"imap.test:70000", range},
		{"[::1", "no closing bracket"},
		{"127.0.0.1:", "no port after the colon"},
		{"127.0.0.1:143x", range},
		{"127.0.0.1:+143", range},
		{"127.0.0.1:65679", range}, // 143 above 65536
		{":143", "no host before the colon"},
		{"[::1]:", "no port after the colon"},
		{"[::1]143", "only :PORT may follow the closing bracket"},
		{"[127.0.0.1]:143", "no IPv6 address in the brackets"},
		{"[]", "no IPv6 address in the brackets"},
		{"127.0.0.1:143:143", "neither host:PORT nor an IPv6 address"},
	};
	Relay relay("::1", 143);
	ScriptedServer server(StandardReply);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.server);
		const OstrelRun run = RunOstrel(AnswersFor(c.server));
		EXPECT_EQ(run.out,
			kPrompts + "Connect error: Invalid server \"" + c.server + "\": " + c.problem + "\n"
				+ kUnable);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, 1);
	}
	EXPECT_EQ(server.Connections(), 0);
	EXPECT_EQ(relay.Connections(), 0);
}

// The mailbox connection's TLS failure ends the run as the main one's does:
// its own reason, then the connect failure, status 1.
TEST_F(StartTLSTest, AFailedUpgradeOfTheMailboxConnectionEndsTheRun)
{
	const TLSScript upgradesOnlyTheFirst = [](const Command& command, bool secure) -> Reply {
		if (command.connection == 1 && command.text == "STARTTLS")
			return {Tagged(command, "NO not now")};
		return Offering({})(command, secure);
	};
	OstrelRun run;
	Lines mailbox;
	{
		TLSServer server = Server("right", upgradesOnlyTheFirst);
		run = RunOstrel(AnswersFor("127.0.0.1"));
		EXPECT_TRUE(server.WaitUntilAllClosed());
		mailbox = server.Lines(1);
	}
	EXPECT_TRUE(Contains(run.out,
		"Logged in\nConnect error: TLS STARTTLS refused: NO not now\n"
		"Unable to connect to imap server\n"))
		<< run.out;
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(mailbox, (Lines{"QXT4 CAPABILITY", "QXT5 STARTTLS"}))
		<< "no password after the refusal";
}
