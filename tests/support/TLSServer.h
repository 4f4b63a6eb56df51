#ifndef OSTREL_TLSSERVER_H
#define OSTREL_TLSSERVER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedServer.h"

struct ssl_ctx_st;

// Certificates for one test, made with the openssl tool in a temporary
// directory that goes away with the object.
class TestCertificates {
public:
	TestCertificates();
	~TestCertificates();

	TestCertificates(const TestCertificates&) = delete;
	TestCertificates& operator=(const TestCertificates&) = delete;

	// Empty when everything was made, else what failed.
	const std::string& Failure() const { return fFailure; }
	// The test's certificate authority, to be trusted through SSL_CERT_FILE.
	std::string Authority() const { return fDirectory + "/ca.pem"; }

	// A server certificate with the subjectAltName names (for example
	// "DNS:localhost,IP:127.0.0.1"), signed by the test's authority or, when
	// not trusted, by itself. Its files are Certificate(name) and Key(name).
	void Make(const std::string& name, const std::string& names, bool trusted = true);
	std::string Certificate(const std::string& name) const
	{
		return fDirectory + "/" + name + ".pem";
	}
	std::string Key(const std::string& name) const { return fDirectory + "/" + name + ".key"; }

private:
	void Run(const std::string& arguments);

	std::string fDirectory;
	std::string fFailure;
};

// Like Script, told whether the command came over TLS.
using TLSScript = std::function<Reply(const Command&, bool secure)>;

// An IMAP server on 127.0.0.1:143 that answers from a script, one thread
// per connection, and changes a connection to TLS (with certificate and
// key) right after answering STARTTLS with a tagged OK; the whole answer
// goes out in one send, so bytes after the OK reach the client before the
// handshake. With implicit TLS, every connection is TLS from its first
// byte instead, greeting included. The transcript marks the change with a
// line "[TLS]", or "[TLS name]" when the client sent name as SNI, or
// "[TLS failed]"; after a failed handshake anything more the client sends
// is recorded as one line "[plain] " followed by the bytes.
class TLSServer {
public:
	enum class Start {
		OnSTARTTLS,
		Implicit
	};

	TLSServer(TLSScript script, const std::string& certificate, const std::string& key,
		Start start = Start::OnSTARTTLS);
	~TLSServer();

	TLSServer(const TLSServer&) = delete;
	TLSServer& operator=(const TLSServer&) = delete;

	// The lines received, without CR LF, on one connection in accept order.
	std::vector<std::string> Lines(int connection) const;
	int Connections() const;
	// How many handshakes resumed an earlier session.
	int Resumptions() const { return fResumptions; }
	// Waits until no connection is open any more.
	bool WaitUntilAllClosed(std::chrono::seconds limit = std::chrono::seconds(30));

private:
	struct Channel;
	struct FreeContext {
		void operator()(ssl_ctx_st* context) const;
	};

	void Serve(int connection, int fd);
	bool Upgrade(int connection, Channel& channel);

	TLSScript fScript;
	Start fStart;
	std::unique_ptr<ssl_ctx_st, FreeContext> fContext;
	std::atomic<int> fResumptions{0};
	Listener fListener; // last, as Listener asks
};

#endif
