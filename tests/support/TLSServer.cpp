/*
 * Makes throwaway certificates with the openssl tool and serves a scripted IMAP dialogue that can
 * turn to TLS. The listener hands a connection to Serve, which wraps it in a Channel, records each
 * line, asks the script and sends its reply. Upgrade puts a TLS session into that same Channel, so
 * the loop goes on unchanged while its reads and writes switch to OpenSSL. Connections share the
 * context and the script, so a script with state of its own must cope with calls from several
 * threads.
 */
#include "TLSServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <stdexcept>

#include "SendAll.h"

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
	// Empty when mkdtemp failed, and then there is nothing to remove.
	if (!fDirectory.empty())
		std::system(("rm -rf '" + fDirectory + "'").c_str());
}

void TestCertificates::Make(const std::string& name, const std::string& names, bool trusted)
{
	// Without -CA, req -x509 signs the certificate with its own new key, which gives the untrusted
	// kind.
	Run("req -x509 -keyout " + name + ".key -out " + name + ".pem -subj '/CN=Ostrel Test Server'"
		+ (trusted ? " -CA ca.pem -CAkey ca.key" : "") + " -addext 'subjectAltName=" + names
		+ "' -addext 'basicConstraints=critical,CA:FALSE'");
}

void TestCertificates::Run(const std::string& arguments)
{
	// The first failure sticks: later runs are skipped, so Failure() names the cause and not what
	// followed from it.
	if (!fFailure.empty())
		return;
	// The cd lets arguments use bare file names such as ca.pem, which land in fDirectory.
	const std::string command = "cd '" + fDirectory + "' && openssl " + arguments
		+ " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 >>openssl.log 2>&1";
	if (std::system(command.c_str()) != 0)
		fFailure = "openssl " + arguments + " failed; see " + fDirectory + "/openssl.log";
}

// One accepted connection, plain until Upgrade gives it a TLS session.
struct TLSServer::Channel {
	int fd;
	SSL* tls = nullptr;

	// SSL_free ignores null and leaves fd open, since SSL_set_fd does not hand over the
	// descriptor.
	~Channel() { SSL_free(tls); }

	bool SendAll(const std::string& bytes)
	{
		if (tls == nullptr)
			return ::SendAll(fd, bytes);
		// Empty bytes skip the loop and count as sent, so SSL_write is never called with a length
		// of 0.
		for (size_t sent = 0; sent < bytes.size();) {
			const int count =
				SSL_write(tls, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
			if (count <= 0)
				return false;
			sent += static_cast<size_t>(count);
		}
		return true;
	}

	bool ReceiveByte(char& c)
	{
		if (tls == nullptr)
			return ::ReceiveByte(fd, c);
		return SSL_read(tls, &c, 1) == 1;
	}

	bool ReceiveLine(std::string& line)
	{
		return ReceiveLineWith([this](char& c) { return ReceiveByte(c); }, line);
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

namespace {

ssl_ctx_st* LoadContext(const std::string& certificate, const std::string& key)
{
	SSL_CTX* context = SSL_CTX_new(TLS_server_method());
	if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1
		|| SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
		// Also reached with a null context, which SSL_CTX_free ignores.
		SSL_CTX_free(context);
		throw std::runtime_error("TLS server cannot load " + certificate);
	}
	return context;
}

} // namespace

void TLSServer::FreeContext::operator()(ssl_ctx_st* context) const
{
	SSL_CTX_free(context);
}

// The context is made before the listener starts serving and freed only
// after its threads have ended, which the order of the members ensures.
TLSServer::TLSServer(
	TLSScript script, const std::string& certificate, const std::string& key, Start start) :
	fScript(std::move(script)),
	fStart(start),
	fContext(LoadContext(certificate, key)),
	fListener("TLS server", [this](int connection, int fd) { Serve(connection, fd); })
{}

TLSServer::~TLSServer() = default;

void TLSServer::Serve(int connection, int fd)
{
	Channel channel{fd};
	// A failed implicit handshake leaves open false, so neither the greeting nor the loop runs.
	bool open = fStart != Start::Implicit || Upgrade(connection, channel);
	open = open && channel.SendAll("* OK IMAP4rev1 ready\r\n");
	std::string line;
	while (open && channel.ReceiveLine(line)) {
		fListener.Record(connection, line);
		const Command command = ParseCommand(connection, line);
		const Reply reply = fScript(command, channel.tls != nullptr);
		open = channel.SendAll(reply.bytes) && reply.then == Reply::Then::Continue;
		// For tag a1, a reply starting "a1 OK" begins the handshake, while "a1 NO" leaves the
		// connection plain.
		if (open && command.text == "STARTTLS" && reply.bytes.starts_with(command.tag + " OK"))
			open = Upgrade(connection, channel);
	}
	// Still open here means that receiving ended the loop; when the script ends the connection, no
	// TLS closing alert is sent.
	if (channel.tls != nullptr && open)
		SSL_shutdown(channel.tls);
}

bool TLSServer::Upgrade(int connection, Channel& channel)
{
	channel.tls = SSL_new(fContext.get());
	SSL_set_fd(channel.tls, channel.fd);
	if (SSL_accept(channel.tls) != 1) {
		SSL_free(channel.tls);
		// Null makes ReceiveRest read the raw socket and keeps ~Channel from freeing the session
		// twice.
		channel.tls = nullptr;
		ERR_clear_error();
		fListener.Record(connection, "[TLS failed]");
		const std::string rest = channel.ReceiveRest();
		if (!rest.empty())
			fListener.Record(connection, "[plain] " + rest);
		return false;
	}
	if (SSL_session_reused(channel.tls) == 1)
		fResumptions++;
	const char* name = SSL_get_servername(channel.tls, TLSEXT_NAMETYPE_host_name);
	fListener.Record(connection, name != nullptr ? std::string("[TLS ") + name + "]" : "[TLS]");
	return true;
}

std::vector<std::string> TLSServer::Lines(int connection) const
{
	return fListener.Lines(connection);
}

int TLSServer::Connections() const
{
	return fListener.Connections();
}

bool TLSServer::WaitUntilAllClosed(std::chrono::seconds limit)
{
	return fListener.WaitUntilAllClosed(limit);
}
