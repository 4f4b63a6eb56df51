#include "TLSServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "TestNamespace.h"

TestCertificates::TestCertificates()
{
	char name[] = "/tmp/ostrel-certificates-XXXXXX";
	if (mkdtemp(name) == nullptr) {
		fFailure = "mkdtemp failed";
		return;
	}
	fDirectory = name;
	Run("req -x509 -keyout ca.key -out ca.pem -subj '/CN=Ostrel Test CA'");
}

TestCertificates::~TestCertificates()
{
	if (!fDirectory.empty())
		std::system(("rm -rf '" + fDirectory + "'").c_str());
}

void TestCertificates::Make(const std::string& name, const std::string& names, bool trusted)
{
	Run("req -x509 -keyout " + name + ".key -out " + name + ".pem -subj '/CN=Ostrel Test Server'"
		+ (trusted ? " -CA ca.pem -CAkey ca.key" : "") + " -addext 'subjectAltName=" + names
		+ "' -addext 'basicConstraints=critical,CA:FALSE'");
}

void TestCertificates::Run(const std::string& arguments)
{
	if (!fFailure.empty())
		return;
	const std::string command = "cd '" + fDirectory + "' && openssl " + arguments
		+ " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 >>openssl.log 2>&1";
	if (std::system(command.c_str()) != 0)
		fFailure = "openssl " + arguments + " failed; see " + fDirectory + "/openssl.log";
}

// One accepted connection, plain until Upgrade gives it a TLS session.
struct TLSServer::Channel {
	int fd;
	SSL* tls = nullptr;

	~Channel() { SSL_free(tls); }

	bool SendAll(const std::string& bytes)
	{
		size_t sent = 0;
		while (sent < bytes.size()) {
			const size_t size = bytes.size() - sent;
			const ssize_t count = tls != nullptr
				? SSL_write(tls, bytes.data() + sent, static_cast<int>(size))
				: send(fd, bytes.data() + sent, size, MSG_NOSIGNAL);
			if (count < 0 && tls == nullptr && errno == EINTR)
				continue;
			if (count <= 0)
				return false;
			sent += static_cast<size_t>(count);
		}
		return true;
	}

	bool ReceiveByte(char& c)
	{
		for (;;) {
			const ssize_t count = tls != nullptr ? SSL_read(tls, &c, 1) : recv(fd, &c, 1, 0);
			if (count < 0 && tls == nullptr && errno == EINTR)
				continue;
			return count == 1;
		}
	}

	// One line up to LF, which is dropped with a CR before it; false at the end.
	bool ReceiveLine(std::string& line)
	{
		line.clear();
		for (char c = 0; ReceiveByte(c);) {
			if (c == '\n') {
				if (!line.empty() && line.back() == '\r')
					line.pop_back();
				return true;
			}
			line += c;
		}
		return false;
	}

	// Everything up to the end of the connection.
	std::string ReceiveRest()
	{
		std::string rest;
		for (char c = 0; ReceiveByte(c);)
			rest += c;
		return rest;
	}
};

TLSServer::TLSServer(TLSScript script, const std::string& certificate, const std::string& key)
	:
	fScript(std::move(script))
{
	fContext = SSL_CTX_new(TLS_server_method());
	if (fContext == nullptr || SSL_CTX_use_certificate_chain_file(fContext, certificate.c_str()) != 1
		|| SSL_CTX_use_PrivateKey_file(fContext, key.c_str(), SSL_FILETYPE_PEM) != 1)
		throw std::runtime_error("TLS server cannot load " + certificate);
	fListener = ListenOnIMAPPort();
	if (fListener < 0)
		throw std::runtime_error("TLS server cannot listen on 127.0.0.1:143");
	fAcceptor = std::thread(&TLSServer::Accept, this);
}

TLSServer::~TLSServer()
{
	{
		std::lock_guard lock(fLock);
		fStopping = true;
		for (int fd : fSockets)
			shutdown(fd, SHUT_RDWR);
	}
	shutdown(fListener, SHUT_RDWR);
	fAcceptor.join();
	for (std::thread& thread : fThreads)
		thread.join();
	for (int fd : fSockets)
		close(fd);
	close(fListener);
	SSL_CTX_free(fContext);
}

void TLSServer::Accept()
{
	for (;;) {
		const int fd = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
		std::lock_guard lock(fLock);
		if (fd < 0 || fStopping) {
			if (fd >= 0)
				close(fd);
			if (fStopping || (errno != EINTR && errno != ECONNABORTED))
				return;
			continue;
		}
		const int connection = static_cast<int>(fTranscript.size());
		fTranscript.emplace_back();
		fSockets.push_back(fd);
		fOpen++;
		fThreads.emplace_back(&TLSServer::Serve, this, connection, fd);
	}
}

void TLSServer::Serve(int connection, int fd)
{
	Channel channel{fd};
	bool open = channel.SendAll("* OK IMAP4rev1 ready\r\n");
	std::string line;
	while (open && channel.ReceiveLine(line)) {
		Record(connection, line);
		const size_t space = line.find(' ');
		const Command command = space == std::string::npos
			? Command{connection, line, ""}
			: Command{connection, line.substr(0, space), line.substr(space + 1)};
		const Reply reply = fScript(command, channel.tls != nullptr);
		open = channel.SendAll(reply.bytes) && reply.then == Reply::Then::Continue;
		if (open && command.text == "STARTTLS" && reply.bytes.starts_with(command.tag + " OK"))
			open = Upgrade(connection, channel);
	}
	if (channel.tls != nullptr && open)
		SSL_shutdown(channel.tls);
	std::lock_guard lock(fLock);
	// The descriptor stays valid until the destructor's shutdown has run.
	shutdown(fd, SHUT_RDWR);
	fOpen--;
	fChanged.notify_all();
}

bool TLSServer::Upgrade(int connection, Channel& channel)
{
	channel.tls = SSL_new(fContext);
	SSL_set_fd(channel.tls, channel.fd);
	if (SSL_accept(channel.tls) != 1) {
		SSL_free(channel.tls);
		channel.tls = nullptr;
		ERR_clear_error();
		Record(connection, "[TLS failed]");
		const std::string rest = channel.ReceiveRest();
		if (!rest.empty())
			Record(connection, "[plain] " + rest);
		return false;
	}
	const char* name = SSL_get_servername(channel.tls, TLSEXT_NAMETYPE_host_name);
	Record(connection, name != nullptr ? std::string("[TLS ") + name + "]" : "[TLS]");
	return true;
}

void TLSServer::Record(int connection, const std::string& line)
{
	std::lock_guard lock(fLock);
	fTranscript[static_cast<size_t>(connection)].push_back(line);
}

std::vector<std::string> TLSServer::Lines(int connection) const
{
	std::lock_guard lock(fLock);
	if (connection < 0 || static_cast<size_t>(connection) >= fTranscript.size())
		return {};
	return fTranscript[static_cast<size_t>(connection)];
}

int TLSServer::Connections() const
{
	std::lock_guard lock(fLock);
	return static_cast<int>(fTranscript.size());
}

bool TLSServer::WaitUntilAllClosed(std::chrono::seconds limit)
{
	std::unique_lock lock(fLock);
	return fChanged.wait_for(lock, limit, [this] { return fOpen == 0; });
}
