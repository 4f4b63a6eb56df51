// COMPRESS=DEFLATE: against a scripted server that compresses, reached off
// loopback through a relay, and against Dovecot with imap_zlib over a veth
// pair.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeflatingServer.h"
#include "Dovecot.h"
#include "IMAPClient.h"
#include "MessageStore.h"
#include "OstrelProcess.h"
#include "Relay.h"
#include "StdoutCapture.h"
#include "TLSServer.h"
#include "TestNamespace.h"
#include "TestText.h"

namespace {

using Lines = std::vector<std::string>;

// An address of the test's own that is not loopback.
const std::string kOffsite = "198.51.100.1";
const std::string kLoggedIn = "$T OK [CAPABILITY IMAP4rev1 COMPRESS=DEFLATE] in\r\n";
const std::string kCorrupt = "the server's compressed data is corrupt";

std::string MessageText(uint32_t uid, size_t size)
{
	std::string text =
		"From: sender@example.org\r\nSubject: message " + std::to_string(uid) + "\r\n\r\n";
	while (text.size() < size)
		text += "Line " + std::to_string(text.size()) + " of a message that is compressed.\r\n";
	return text;
}

// One message far larger than a receive piece once inflated.
const std::vector<ScriptedMessage> kInbox = {
	{3, MessageText(3, 100)}, {5, MessageText(5, 600 * 1024)}, {8, MessageText(8, 20000)}};

// What the server offers, and how it answers COMPRESS.
struct Offer {
	std::string capabilities = "IMAP4rev1";
	std::string login = kLoggedIn; // the answer to LOGIN
	std::string compress = "$T OK DEFLATE active\r\n";
};

Script Serving(const Offer& offer, Answers more = {})
{
	more.insert({{"CAPABILITY", "* CAPABILITY " + offer.capabilities + "\r\n$T OK done\r\n"},
		{"LOGIN alice secret", offer.login}, {"COMPRESS DEFLATE", offer.compress}});
	return Answering(more, Inbox(kInbox));
}

// A client of host, allowed plaintext, that gives up on a silent server soon.
std::unique_ptr<IMAPClient> Client(const std::string& host, bool compression = true)
{
	auto client = std::make_unique<IMAPClient>(host.c_str(), "alice", "secret");
	client->SetPlaintextAllowed(true);
	client->SetCompression(compression);
	client->SetTimeout(std::chrono::seconds(10));
	return client;
}

// The lines without their tags.
Lines Texts(const Lines& lines)
{
	Lines texts;
	for (const std::string& line : lines)
		texts.push_back(line.starts_with("QXT") ? line.substr(line.find(' ') + 1) : line);
	return texts;
}

class CompressionTest : public testing::Test {
protected:
	void SetUp() override
	{
		IMAPConnection::tag_counter = 0;
		ASSERT_TRUE(Relay::AddLocalAddress(kOffsite));
	}

	StdoutCapture quiet;
};

// A sink for each message of kInbox, in its order, collecting by UID.
struct Streamed {
	Streamed()
	{
		for (const ScriptedMessage& message : kInbox) {
			const uint32_t uid = message.uid;
			sinks.push_back({[this, uid](int64_t) { messages[uid].clear(); },
				[this, uid](
					const char* bytes, size_t size) { messages[uid].append(bytes, size); }});
		}
	}
	Streamed(const Streamed&) = delete;
	Streamed& operator=(const Streamed&) = delete;

	std::map<uint32_t, std::string> messages;
	std::vector<MessageSink> sinks;
};

// Every message of kInbox fetched one at a time, then pipelined; each must
// come byte for byte.
void ExpectInboxFetchedTwice(IMAPFolder& inbox)
{
	for (const ScriptedMessage& message : kInbox) {
		BString got;
		bool delivered = false;
		EXPECT_EQ(inbox.UIDFetch(got, message.uid, delivered), kCommandOK) << message.uid;
		EXPECT_TRUE(delivered && Bytes(got) == message.bytes) << "UID " << message.uid;
	}
	Streamed streamed;
	for (size_t i = 0; i < kInbox.size(); i++)
		inbox.SendUIDFetch(kInbox[i].uid, streamed.sinks[i]);
	for (const ScriptedMessage& message : kInbox) {
		uint32_t uid = 0;
		bool delivered = false;
		EXPECT_EQ(inbox.ReceiveUIDFetch(uid, delivered), kCommandOK);
		EXPECT_EQ(uid, message.uid);
		EXPECT_TRUE(delivered && streamed.messages[uid] == message.bytes)
			<< "UID " << uid << " pipelined";
	}
}

} // namespace

TEST_F(CompressionTest, DownloadsByteForByteHoweverTheServerFlushes)
{
	struct Case {
		const char* why;
		size_t flushEvery;
	} cases[] = {
		{"one flush a reply", 0},
		{"a flush every 1000 bytes: each literal in many blocks", 1000},
		{"a flush every 7 bytes: announcements and line ends cut", 7},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		Relay relay(kOffsite, 143);
		DeflatingServer server(Serving({}), {.flushEvery = c.flushEvery});
		auto client = Client(kOffsite);
		ASSERT_TRUE(client->Connect());
		ASSERT_EQ(client->Login(), kCommandOK);
		IMAPFolder inbox("INBOX");
		ASSERT_EQ(client->Select(inbox), kCommandOK);
		EXPECT_EQ(inbox.Messages(), (UIDList{3, 5, 8}));
		ExpectInboxFetchedTwice(inbox);
		EXPECT_EQ(client->CloseAndLogout(inbox), kCommandOK);
		EXPECT_TRUE(client->GetConnection()->IsCompressed());
		const auto transcript = server.Transcript();
		ASSERT_EQ(transcript.size(), 2u);
		for (const Lines& lines : transcript) {
			ASSERT_GE(lines.size(), 5u);
			EXPECT_EQ(Texts(Lines(lines.begin() + 2, lines.begin() + 4)),
				(Lines{"COMPRESS DEFLATE", "[DEFLATE]"}));
			EXPECT_EQ(Texts(lines).back(), "LOGOUT") << "compressed to the end";
		}
	}
}

// Where the client asks for compression, and what it sends once the server
// answered: every connection logs in, selects, fetches UID 5 and logs out.
TEST_F(CompressionTest, AsksOnlyOffLoopbackWhereOfferedAndGoesOnAsAnswered)
{
	const Lines plain = {"CAPABILITY", "LOGIN alice secret"};
	const Lines asked = {"CAPABILITY", "LOGIN alice secret", "COMPRESS DEFLATE"};
	const Lines compressed = {"CAPABILITY", "LOGIN alice secret", "COMPRESS DEFLATE", "[DEFLATE]"};
	const Lines mailbox = {
		"SELECT \"INBOX\"", "UID SEARCH ALL", "UID FETCH 5 RFC822", "CLOSE", "LOGOUT"};
	struct Case {
		const char* why;
		std::string host;
		Offer offer;
		bool compression;
		Lines start; // of both connections, before the rest of their commands
	} cases[] = {
		{"on loopback", "127.0.0.1", {.capabilities = "IMAP4rev1 COMPRESS=DEFLATE"}, true, plain},
		{"not offered", kOffsite, {.login = "$T OK [CAPABILITY IMAP4rev1 COMPRESS=GZIP] in\r\n"},
			true, plain},
		{"turned off", kOffsite, {.capabilities = "IMAP4rev1 COMPRESS=DEFLATE"}, false, plain},
		{"offered by the login", kOffsite, {}, true, compressed},
		{"offered before login", kOffsite,
			{.capabilities = "IMAP4rev1 compress=deflate", .login = "$T OK in\r\n"}, true,
			compressed},
		{"offered in CAPABILITY data at login", kOffsite,
			{.login = "* CAPABILITY IMAP4rev1 COMPRESS=DEFLATE\r\n$T OK in\r\n"}, true, compressed},
		{"refused with NO", kOffsite, {.compress = "$T NO not now\r\n"}, true, asked},
		{"refused with BAD", kOffsite, {.compress = "$T BAD what\r\n"}, true, asked},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		IMAPConnection::tag_counter = 0;
		Relay relay(kOffsite, 143);
		DeflatingServer server(Serving(c.offer));
		auto client = Client(c.host, c.compression);
		ASSERT_TRUE(client->Connect());
		ASSERT_EQ(client->Login(), kCommandOK);
		IMAPFolder inbox("INBOX");
		ASSERT_EQ(client->Select(inbox), kCommandOK);
		BString message;
		EXPECT_EQ(inbox.UIDFetch(message, 5), kCommandOK);
		EXPECT_TRUE(Bytes(message) == kInbox[1].bytes);
		EXPECT_EQ(client->Close(inbox), kCommandOK);
		EXPECT_EQ(client->Logout(), kCommandOK);
		EXPECT_TRUE(server.WaitUntilAllClosed());

		Lines main = c.start;
		main.push_back("LOGOUT");
		Lines selected = c.start;
		selected.insert(selected.end(), mailbox.begin(), mailbox.end());
		EXPECT_EQ(Texts(server.Lines(0)), main);
		EXPECT_EQ(Texts(server.Lines(1)), selected);
	}
}

// COMPRESS goes right behind LOGIN where the capability is known before
// LOGIN's answer: this server answers LOGIN only once COMPRESS has come.
TEST_F(CompressionTest, AsksBehindLoginWhereTheCapabilityIsKnownAhead)
{
	struct Case {
		const char* why;
		Offer offer;
		int held; // the first connection whose LOGIN waits for COMPRESS
	} cases[] = {
		{"listed by CAPABILITY",
			{.capabilities = "IMAP4rev1 COMPRESS=DEFLATE", .login = "$T OK in\r\n"}, 0},
		{"shown by the main connection's login", {}, 1},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		IMAPConnection::tag_counter = 0;
		Relay relay(kOffsite, 143);
		auto loginTag = std::make_shared<std::string>();
		const Script serve = Serving(c.offer);
		DeflatingServer server([&, loginTag](const Command& command) -> Reply {
			if (command.connection < c.held)
				return serve(command);
			if (command.text == "LOGIN alice secret") {
				*loginTag = command.tag;
				return {""};
			}
			if (command.text == "COMPRESS DEFLATE")
				return {*loginTag + " OK in\r\n" + Tagged(command, "OK DEFLATE active")};
			return serve(command);
		});
		auto client = Client(kOffsite);
		client->SetTimeout(std::chrono::seconds(5));
		ASSERT_TRUE(client->Connect());
		ASSERT_EQ(client->Login(), kCommandOK);
		IMAPFolder inbox("INBOX");
		ASSERT_EQ(client->Select(inbox), kCommandOK);
		EXPECT_EQ(client->CloseAndLogout(inbox), kCommandOK);
		for (int connection : {0, 1}) {
			const Lines lines = Texts(server.Lines(connection));
			ASSERT_GE(lines.size(), 5u);
			EXPECT_EQ(Lines(lines.begin() + 1, lines.begin() + 4),
				(Lines{"LOGIN alice secret", "COMPRESS DEFLATE", "[DEFLATE]"}));
		}
	}
}

// Login does not wait for COMPRESS's answer, so that the main connection's
// COMPRESS costs no round trip; nothing is sent before that answer has
// come, or the server would read plain bytes as compressed ones.
TEST_F(CompressionTest, LoginReturnsBeforeTheAnswerThatTheNextCommandAwaits)
{
	Relay relay(kOffsite, 143);
	std::promise<void> answer;
	std::shared_future<void> answered = answer.get_future().share();
	const Script serve = Serving({});
	DeflatingServer server([&serve, answered](const Command& command) {
		if (command.text == "COMPRESS DEFLATE")
			answered.wait_for(std::chrono::seconds(30));
		return serve(command);
	});
	auto client = Client(kOffsite);
	ASSERT_TRUE(client->Connect());
	ASSERT_EQ(client->Login(), kCommandOK);
	EXPECT_FALSE(client->GetConnection()->IsCompressed());
	int noop = -1;
	std::thread next([&] { noop = client->Noop(); });
	// Time for a NOOP that would not wait to reach the server.
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	answer.set_value();
	next.join();
	EXPECT_EQ(noop, kCommandOK);
	EXPECT_TRUE(client->GetConnection()->IsCompressed());
	EXPECT_EQ(Texts(server.Lines(0)),
		(Lines{"CAPABILITY", "LOGIN alice secret", "COMPRESS DEFLATE", "[DEFLATE]", "NOOP"}));
}

// The server compresses from the byte after its OK on, whether or not the
// client has sent anything since: what came with the OK is inflated too.
TEST_F(CompressionTest, InflatesWhatCameWithTheAnswerToCompress)
{
	Relay relay(kOffsite, 143);
	DeflatingServer server(Serving({}), {.atOnce = "* BYE compressed at once\r\n"});
	auto client = Client(kOffsite);
	ASSERT_TRUE(client->Connect());
	ASSERT_EQ(client->Login(), kCommandOK);
	EXPECT_EQ(client->Noop(), kCommandOK);
	EXPECT_STREQ(
		client->GetConnection()->Ending(), "the server ended the session: compressed at once");
	EXPECT_EQ(Texts(server.Lines(0)),
		(Lines{"CAPABILITY", "LOGIN alice secret", "COMPRESS DEFLATE", "[DEFLATE]", "NOOP"}));
}

// Data that does not inflate ends the connection as any broken protocol
// does: nothing after the break is read, and every command in flight ends
// without a result; so does a line too long once inflated. The server holds
// the connection open after it.
TEST_F(CompressionTest, EndsTheConnectionWhereTheCompressedDataBreaks)
{
	const std::string& bytes = kInbox[1].bytes;
	const std::string end("\x03\x00", 2); // an empty final block
	const std::string broken = "* 2 FETCH (UID 5 RFC822 {" + std::to_string(bytes.size()) + "}\r\n"
		+ bytes.substr(0, 1000) + "$RAW" + bytes.substr(1000) + ")\r\n$T OK done\r\n";
	struct Case {
		const char* why;
		std::string reply; // to UID FETCH 5
		std::string raw;
		std::string ending;
		bool arrived = false; // UID 5's data, before the break
	} cases[] = {
		{"a block of the reserved type", broken, "\x06", kCorrupt},
		{"a stored block whose lengths disagree", broken, std::string("\x00\x05\x00\x00\x00", 5),
			kCorrupt},
		{"the stream's end, after which nothing can come", broken, end, kCorrupt},
		// What came before the end is read; the completion never comes.
		{"the stream's end after the fetch's data",
			"* 2 FETCH (UID 5 RFC822 " + Literal(bytes.substr(0, 5)) + ")\r\n$RAW", end, kCorrupt,
			true},
		// A little input inflates to far more than a line may hold.
		{"a line of 1 GiB once inflated", "* 2 FETCH (UID 5 RFC822 $RAW",
			Deflated(std::string(1 << 20, 'x'), 1024),
			"the server sent a line of more than 64 MiB"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.why);
		Relay relay(kOffsite, 143);
		DeflatingServer server(
			Serving({}, {{"UID FETCH 5 RFC822", {c.reply, Reply::Then::Hold}}}), {.raw = c.raw});
		auto client = Client(kOffsite);
		ASSERT_TRUE(client->Connect());
		ASSERT_EQ(client->Login(), kCommandOK);
		IMAPFolder inbox("INBOX");
		ASSERT_EQ(client->Select(inbox), kCommandOK);
		Streamed streamed;
		for (size_t i = 0; i < kInbox.size(); i++)
			inbox.SendUIDFetch(kInbox[i].uid, streamed.sinks[i]);
		const std::vector<int> results = {kCommandOK, kCommandNotCompleted, kCommandNotCompleted};
		for (size_t i = 0; i < kInbox.size(); i++) {
			uint32_t uid = 0;
			bool delivered = false;
			EXPECT_EQ(inbox.ReceiveUIDFetch(uid, delivered), results[i]) << uid;
			EXPECT_EQ(delivered, i == 0 || (i == 1 && c.arrived)) << uid;
		}
		EXPECT_TRUE(streamed.messages[3] == kInbox[0].bytes);
		EXPECT_EQ(inbox.ConnectionEnding(), c.ending);
		EXPECT_EQ(inbox.Expunge(), kCommandNotCompleted) << "nothing goes on after";
	}
}

namespace {

void ResetPeakMemory()
{
	std::ofstream("/proc/self/clear_refs") << "5";
}

// The most resident memory the process held since ResetPeakMemory, in
// bytes.
int64_t PeakMemory()
{
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);) {
		if (line.starts_with("VmHWM:"))
			return std::stoll(line.substr(6)) * 1024;
	}
	return -1;
}

} // namespace

// A small input that inflates hugely is taken a piece at a time: a literal
// of 1 GiB from 1 MiB of compressed data streams through little memory.
TEST_F(CompressionTest, InflatesAHugeLiteralWithinLittleMemory)
{
	constexpr int64_t kSize = int64_t{1} << 30;
	Relay relay(kOffsite, 143);
	const std::string reply =
		"* 2 FETCH (UID 5 RFC822 {" + std::to_string(kSize) + "}\r\n$RAW)\r\n$T OK done\r\n";
	DeflatingServer server(Serving({}, {{"UID FETCH 5 RFC822", reply}}),
		{.raw = Deflated(std::string(1 << 20, '\0'), kSize >> 20)});
	auto client = Client(kOffsite);
	ASSERT_TRUE(client->Connect());
	ASSERT_EQ(client->Login(), kCommandOK);
	IMAPFolder inbox("INBOX");
	ASSERT_EQ(client->Select(inbox), kCommandOK);
	int64_t zeros = 0;
	bool others = false;
	const MessageSink sink{
		nullptr, [&](const char* bytes, size_t size) {
			static const char none[64 * 1024] = {};
			for (size_t at = 0; at < size; at += sizeof(none))
				others = others || memcmp(bytes + at, none, std::min(size - at, sizeof(none))) != 0;
			zeros += static_cast<int64_t>(size);
		}};
	ResetPeakMemory();
	const int64_t before = PeakMemory();
	bool delivered = false;
	EXPECT_EQ(inbox.UIDFetch(sink, 5, delivered), kCommandOK);
	EXPECT_TRUE(delivered);
	EXPECT_EQ(zeros, kSize);
	EXPECT_FALSE(others);
	EXPECT_LT(PeakMemory() - before, 32 << 20);
	EXPECT_EQ(client->CloseAndLogout(inbox), kCommandOK);
}

namespace {

// What the test's side of the veth pair has received, in bytes.
int64_t ReceivedOverTheNetwork()
{
	std::ifstream devices("/proc/net/dev");
	for (std::string line; std::getline(devices, line);) {
		const size_t colon = line.find(':');
		if (colon != std::string::npos
			&& line.substr(0, colon).find("ostrel-client") != std::string::npos)
			return std::stoll(line.substr(colon + 1));
	}
	return -1;
}

} // namespace

// Dovecot with imap_zlib over a veth pair, plain, under STARTTLS and on
// 993: the tool stores what imaplib fetches, and what crossed the network
// was compressed.
TEST_F(CompressionTest, DownloadsFromDovecotCompressedPlainAndUnderTLS)
{
	if (!Dovecot::CanRun())
		GTEST_SKIP() << "Dovecot tests need root (outside a user namespace)";
	TestCertificates certificates;
	certificates.Make("dovecot", std::string("IP:") + Dovecot::kTLSAddress);
	ASSERT_EQ(certificates.Failure(), "");
	setenv("SSL_CERT_FILE", certificates.Authority().c_str(), 1);
	setenv("SSL_CERT_DIR", "/nonexistent", 1);
	setenv("IMAP_PEER_HOST", Dovecot::kTLSAddress, 1);
	const std::string address = Dovecot::kTLSAddress;
	struct Case {
		const char* ssl;
		std::string server;
		Arguments arguments;
	} cases[] = {
		{"no", address, {"--allow-plaintext"}},
		{"required", address, {}},
		{"required", address + ":993", {}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE("ssl = " + std::string(c.ssl) + ", server " + c.server);
		MountFreshBoot();
		const DovecotTLS tls{
			c.ssl, certificates.Certificate("dovecot"), certificates.Key("dovecot")};
		Dovecot server(&tls, true);
		ASSERT_EQ(server.Failure(), "");
		Dovecot::Peer({"fill", "4", "0"});
		WriteFile(server.Directory() + "/large", MessageText(5, 4 << 20));
		Dovecot::Peer({"append", server.Directory() + "/large"});

		const int64_t before = ReceivedOverTheNetwork();
		const OstrelRun run = RunOstrel(c.server + "\nalice\nsecret\n", {}, c.arguments);
		const int64_t received = ReceivedOverTheNetwork() - before;
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.err, "");
		EXPECT_TRUE(Contains(run.out, "Fetching messages:  1 2 3 4 5\n")) << run.out;

		const std::string dump = server.Directory() + "/dump";
		ASSERT_EQ(std::system(("mkdir " + dump).c_str()), 0);
		Dovecot::Peer({"dump", dump});
		ASSERT_EQ(Listing(dump).size(), 5u);
		int64_t total = 0;
		for (const std::string& uid : Listing(dump)) {
			const std::string fetched = ReadFile(dump + "/" + uid);
			EXPECT_TRUE(ReadFile(std::string(kStore) + "/message" + uid) == fetched)
				<< "message " << uid;
			total += static_cast<int64_t>(fetched.size());
		}
		EXPECT_LT(received, total / 2) << "of " << total << " bytes of messages";

		auto client = Client(c.server);
		ASSERT_TRUE(client->Connect());
		ASSERT_EQ(client->Login(), kCommandOK);
		EXPECT_EQ(client->Noop(), kCommandOK);
		EXPECT_TRUE(client->GetConnection()->IsCompressed());
		IMAPFolder inbox("INBOX");
		ASSERT_EQ(client->Select(inbox), kCommandOK);
		BString message;
		EXPECT_EQ(inbox.UIDFetch(message, 5), kCommandOK);
		EXPECT_TRUE(Bytes(message) == ReadFile(dump + "/5"));
		EXPECT_EQ(client->CloseAndLogout(inbox), kCommandOK);
	}
}
