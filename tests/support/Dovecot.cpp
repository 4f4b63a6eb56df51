/*
 * Starts a private Dovecot as a child process, polls until it takes a login, and on destruction
 * stops it and removes its directory. A failed start does not throw: the constructor leaves the
 * reason in fFailure, to be checked before the server is used. While fPid is positive there is a
 * child to stop and reap. Peer and OAuth2Token need no instance.
 */
#include "Dovecot.h"
#include "TestBase64.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

bool Port143Answers(const char* host)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(143);
	inet_pton(AF_INET, host, &address.sin_addr);
	const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
	close(fd);
	return answered;
}

// The pointers lead into args, which must outlive the result and stay unchanged; exec needs the
// null at the end.
std::vector<char*> ArgumentVector(std::vector<std::string>& args)
{
	std::vector<char*> argv;
	for (std::string& arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);
	return argv;
}

// The byte 0xFB, for one, is "+w==" in Base64 and "-w" here.
std::string Base64URL(const std::string& bytes)
{
	std::string text = Base64(bytes);
	while (!text.empty() && text.back() == '=')
		text.pop_back();
	for (char& c : text)
		c = c == '+' ? '-' : c == '/' ? '_' : c;
	return text;
}

} // namespace

Dovecot::Dovecot(const DovecotTLS* tls, bool compression) :
	Dovecot(DovecotOptions{tls, false, compression})
{}

Dovecot::Dovecot(const DovecotOptions& options)
{
	const DovecotTLS* tls = options.tls;
	char name[] = "/tmp/ostrel-dovecot-XXXXXX";
	// On failure fDirectory stays empty and fPid -1, so the destructor has nothing to stop or
	// remove.
	if (mkdtemp(name) == nullptr) {
		fFailure = "mkdtemp failed";
		return;
	}
	fDirectory = name;
	// Made before fork: a child of a process with threads may not allocate.
	std::vector<std::string> args = {
		"bash", OSTREL_SOURCE_DIR "/tests/support/private-dovecot", fDirectory};
	// Goes in before the last argument, so that the directory still follows the option.
	if (options.imapZlib)
		args.insert(args.end() - 1, "--imap-zlib");
	if (options.oauth2)
		args.insert(args.end(), {"--oauth2", kOAuth2Secret, kOAuth2Issuer});
	if (tls != nullptr) {
		// Put in front, so that the whole script runs in the new network namespace. Without
		// --fork, unshare execs bash in its own place, and fPid stays the script's pid.
		args.insert(args.begin(), {"unshare", "--net"});
		args.insert(
			args.end(), {"tls", tls->ssl, tls->certificate, tls->key, std::to_string(getpid())});
	}
	auto argv = ArgumentVector(args);
	fPid = fork();
	if (fPid == 0) {
		const int null = open("/dev/null", O_RDWR);
		dup2(null, STDIN_FILENO);
		execvp(argv[0], argv.data());
		// _exit, as exit would run the handlers and flush the stdio buffers copied from the
		// parent.
		_exit(127);
	}
	const char* host = tls != nullptr ? kTLSAddress : "127.0.0.1";
	// Long enough for a cold start from a slow disk; a server that ends
	// is seen at once.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
	while (std::chrono::steady_clock::now() < deadline) {
		if (Port143Answers(host)) {
			// The port answers before the server can check a password.
			const std::string waitLogin = std::string("IMAP_PEER_HOST=") + host
				+ " python3 '" OSTREL_SOURCE_DIR "/tests/support/imap_peer.py' wait-login 30";
			// fPid stays set here, so the destructor still stops a server that took no login.
			if (std::system(waitLogin.c_str()) != 0)
				fFailure = "dovecot took no login:\n" + Log();
			return;
		}
		int status = 0;
		if (waitpid(fPid, &status, WNOHANG) == fPid) {
			// The child is reaped already; its pid may be reused, so the destructor must not
			// signal it.
			fPid = -1;
			fFailure = "dovecot ended at start:\n" + Log();
			return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	fFailure = std::string("dovecot did not answer on ") + host + ":143:\n" + Log();
}

Dovecot::~Dovecot()
{
	if (fPid > 0) {
		kill(fPid, SIGTERM);
		// Waits for the end of the child before its directory is removed below.
		while (waitpid(fPid, nullptr, 0) < 0 && errno == EINTR) {
		}
	}
	// The log lies in the directory, so it must be printed before that goes.
	if (testing::Test::HasFailure())
		printf("[dovecot log]\n%s[end of dovecot log]\n", Log().c_str());
	if (!fDirectory.empty())
		std::system(("rm -rf '" + fDirectory + "'").c_str());
}

std::string Dovecot::Log() const
{
	std::ifstream file(fDirectory + "/dovecot.log");
	std::ostringstream text;
	text << file.rdbuf();
	return text.str();
}

std::string Dovecot::Peer(const std::vector<std::string>& peerArgs)
{
	// O_CLOEXEC closes both ends at exec; the copy that dup2 makes as standard output lacks the
	// flag and stays open.
	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return "";
	std::vector<std::string> args = {"python3", OSTREL_SOURCE_DIR "/tests/support/imap_peer.py"};
	args.insert(args.end(), peerArgs.begin(), peerArgs.end());
	auto argv = ArgumentVector(args);
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], STDOUT_FILENO);
		execvp("python3", argv.data());
		_exit(127);
	}
	// With this end open in the parent, read would never see the end of the output.
	close(out[1]);
	std::string text;
	char buffer[65536];
	for (ssize_t count; (count = read(out[0], buffer, sizeof(buffer))) != 0;) {
		if (count > 0)
			text.append(buffer, static_cast<size_t>(count));
		else if (errno != EINTR)
			break;
	}
	close(out[0]);
	int status = 0;
	// Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "imap_peer.py " << peerArgs.at(0);
	return text;
}

bool Dovecot::CanRun()
{
	// The first line maps ids inside to ids outside: "0 0" for real root, but "0 1000" in a user
	// namespace made by user 1000. If the file cannot be opened both stay 1, and the answer is no.
	std::ifstream map("/proc/self/uid_map");
	uid_t inside = 1, outside = 1;
	map >> inside >> outside;
	return geteuid() == 0 && inside == 0 && outside == 0;
}

std::string Dovecot::OAuth2Token(const OAuth2Claims& claims)
{
	const auto now = std::chrono::system_clock::now().time_since_epoch();
	const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now + claims.lifetime);
	// The claims are pasted in unescaped, so user and issuer must hold no quotes or backslashes.
	const std::string signedPart = Base64URL(R"({"typ":"JWT","alg":"HS256"})") + "."
		+ Base64URL("{\"sub\":\"id-of-" + claims.user + "\",\"email\":\"" + claims.user
			+ "\",\"iss\":\"" + (claims.issuer.empty() ? kOAuth2Issuer : claims.issuer)
			+ "\",\"exp\":" + std::to_string(expiry.count()) + "}");
	const std::string secret = claims.secret.empty() ? kOAuth2Secret : claims.secret;
	unsigned char signature[EVP_MAX_MD_SIZE];
	unsigned int length = 0;
	// The signature covers the encoded header and claims with their dot. Its 32 raw bytes become
	// 43 characters.
	HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
		reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), signature,
		&length);
	return signedPart + "." + Base64URL(std::string(reinterpret_cast<char*>(signature), length));
}
