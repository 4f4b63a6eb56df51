// The CPU that the certificate check of a TLS handshake costs the library,
// for a chain as public authorities send it (the server's certificate and an
// intermediate, under a root of the trust store), with the trust store as a
// bundle file or as a hashed directory. Full handshakes through
// BNetEndpoint::StartTLS against a server on 127.0.0.1 that resumes no
// session; each verification is timed in OpenSSL's call of it.
//
//   ostrel_verify_bench file [HANDSHAKES]        SSL_CERT_FILE: 144 of the system's + the root
//   ostrel_verify_bench directory [HANDSHAKES]   SSL_CERT_DIR: the system's hashed directory + the root

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BNetAddress.h"
#include "BNetEndpoint.h"
#include "TLSContext.h"

namespace {

double ThreadCPUMicroseconds()
{
	timespec now{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

void Run(const std::string& command)
{
	if (std::system(command.c_str()) != 0) {
		fprintf(stderr, "failed: %s\n", command.c_str());
		exit(1);
	}
}

std::string ReadAll(const std::string& path)
{
	std::ifstream file(path);
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

// root (RSA 4096) -> intermediate (RSA 2048) -> server (P-256, IP:127.0.0.1),
// as Let's Encrypt's chains go; chain.pem is what the server sends.
void MakeChain(const std::string& directory)
{
	const std::string in = "cd '" + directory + "' && openssl ";
	const std::string quiet = " >>openssl.log 2>&1";
	Run(in
		+ "req -x509 -newkey rsa:4096 -nodes -keyout root.key -out root.pem -days 2"
		  " -subj '/CN=Ostrel Bench Root' -addext 'basicConstraints=critical,CA:TRUE'"
		  " -addext 'keyUsage=critical,keyCertSign,cRLSign'"
		+ quiet);
	Run(in
		+ "req -new -newkey rsa:2048 -nodes -keyout intermediate.key -out intermediate.csr"
		  " -subj '/CN=Ostrel Bench Intermediate'"
		+ quiet);
	Run("printf "
		"'basicConstraints=critical,CA:TRUE,pathlen:0\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
		"subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n' >'"
		+ directory + "/intermediate.ext'");
	Run(in
		+ "x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -CAcreateserial"
		  " -out intermediate.pem -days 2 -extfile intermediate.ext"
		+ quiet);
	Run(in
		+ "req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
		  " -out server.csr -subj '/CN=127.0.0.1'"
		+ quiet);
	Run("printf 'basicConstraints=critical,CA:FALSE\\nsubjectAltName=IP:127.0.0.1\\n"
		"extendedKeyUsage=serverAuth\\nauthorityKeyIdentifier=keyid\\n' >'"
		+ directory + "/server.ext'");
	Run(in
		+ "x509 -req -in server.csr -CA intermediate.pem -CAkey intermediate.key -CAcreateserial"
		  " -out server.pem -days 2 -extfile server.ext"
		+ quiet);
	Run("cat '" + directory + "/server.pem' '" + directory + "/intermediate.pem' >'" + directory
		+ "/chain.pem'");
}

// The first 144 certificates of the system's bundle, then the root.
std::string MakeBundle(const std::string& directory)
{
	const std::string system = ReadAll(X509_get_default_cert_file());
	const std::string end = "-----END CERTIFICATE-----\n";
	std::string bundle;
	size_t at = 0;
	for (int count = 0; count < 144; count++) {
		const size_t next = system.find(end, at);
		if (next == std::string::npos) {
			fprintf(stderr, "the system's bundle holds fewer than 144 certificates\n");
			exit(1);
		}
		bundle += system.substr(at, next + end.size() - at);
		at = next + end.size();
	}
	bundle += ReadAll(directory + "/root.pem");
	const std::string path = directory + "/bundle.pem";
	std::ofstream(path) << bundle;
	return path;
}

// A copy of the system's hashed directory with the root added.
std::string MakeDirectory(const std::string& directory)
{
	const std::string hashed = directory + "/hashed";
	Run("mkdir '" + hashed + "' && cp -a '" + X509_get_default_cert_dir() + "/.' '" + hashed
		+ "/'");
	Run("cd '" + hashed
		+ "' && h=$(openssl x509 -hash -noout -in ../root.pem) && n=0 &&"
		  " while [ -e $h.$n ]; do n=$((n+1)); done && cp ../root.pem $h.$n");
	return hashed;
}

// Answers handshakes on a port of 127.0.0.1 until stopped, never resuming a
// session, so that every client handshake verifies the chain.
class Server {
public:
	Server(const std::string& directory)
	{
		fContext = SSL_CTX_new(TLS_server_method());
		if (fContext == nullptr
			|| SSL_CTX_use_certificate_chain_file(fContext, (directory + "/chain.pem").c_str()) != 1
			|| SSL_CTX_use_PrivateKey_file(
				   fContext, (directory + "/server.key").c_str(), SSL_FILETYPE_PEM)
				!= 1) {
			fprintf(stderr, "the server cannot load its chain\n");
			exit(1);
		}
		SSL_CTX_set_options(fContext, SSL_OP_NO_TICKET);
		SSL_CTX_set_num_tickets(fContext, 0);
		SSL_CTX_set_session_cache_mode(fContext, SSL_SESS_CACHE_OFF);
		fListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof(address);
		if (bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
			|| listen(fListener, 16) != 0
			|| getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
			fprintf(stderr, "the server cannot listen\n");
			exit(1);
		}
		fPort = ntohs(address.sin_port);
		fThread = std::thread([this] { Serve(); });
	}

	~Server()
	{
		fStopping = true;
		shutdown(fListener, SHUT_RDWR);
		fThread.join();
		close(fListener);
		SSL_CTX_free(fContext);
	}

	uint16_t Port() const { return fPort; }

private:
	void Serve()
	{
		for (;;) {
			const int fd = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0 || fStopping) {
				if (fd >= 0)
					close(fd);
				return;
			}
			SSL* tls = SSL_new(fContext);
			SSL_set_fd(tls, fd);
			if (SSL_accept(tls) == 1) {
				// Until the client's close, so that it ends the session first.
				char byte;
				SSL_read(tls, &byte, 1);
			}
			SSL_free(tls);
			ERR_clear_error();
			close(fd);
		}
	}

	SSL_CTX* fContext = nullptr;
	int fListener = -1;
	uint16_t fPort = 0;
	std::atomic<bool> fStopping{false};
	std::thread fThread;
};

std::vector<double> gVerifications; // thread CPU of each, in microseconds

int TimedVerify(X509_STORE_CTX* context, void*)
{
	const double before = ThreadCPUMicroseconds();
	const int verified = X509_verify_cert(context);
	gVerifications.push_back(ThreadCPUMicroseconds() - before);
	return verified;
}

double Percentile(std::vector<double> values, double fraction)
{
	std::sort(values.begin(), values.end());
	return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

} // namespace

int main(int argc, char** argv)
{
	const std::string mode = argc > 1 ? argv[1] : "";
	const int handshakes = argc > 2 ? atoi(argv[2]) : 500;
	if ((mode != "file" && mode != "directory") || handshakes < 2) {
		fprintf(stderr, "usage: %s file|directory [HANDSHAKES]\n", argv[0]);
		return 2;
	}
	// The server's writes to a client that has gone.
	signal(SIGPIPE, SIG_IGN);
	char name[] = "/tmp/ostrel-verify-XXXXXX";
	if (mkdtemp(name) == nullptr)
		return 1;
	const std::string directory = name;
	MakeChain(directory);
	if (mode == "file") {
		setenv("SSL_CERT_FILE", MakeBundle(directory).c_str(), 1);
		unsetenv("SSL_CERT_DIR");
	} else {
		// No file at all, so that the store is the directory alone, as by
		// default.
		setenv("SSL_CERT_DIR", MakeDirectory(directory).c_str(), 1);
		setenv("SSL_CERT_FILE", "/dev/null", 1);
	}
	Server server(directory);

	const double beforeContext = ThreadCPUMicroseconds();
	SSL_CTX* context = TLSContext::Client();
	const double contextMade = ThreadCPUMicroseconds() - beforeContext;
	if (context == nullptr)
		return 1;
	SSL_CTX_set_cert_verify_callback(context, TimedVerify, nullptr);

	std::vector<double> handshaking;
	for (int i = 0; i < handshakes; i++) {
		BNetEndpoint endpoint;
		if (endpoint.Connect(BNetAddress("127.0.0.1", server.Port())) != 0) {
			fprintf(stderr, "connect failed\n");
			return 1;
		}
		const double before = ThreadCPUMicroseconds();
		if (endpoint.StartTLS("127.0.0.1") != 0 || endpoint.TLSResumed()) {
			fprintf(stderr, "handshake %d: %s\n", i,
				endpoint.TLSResumed() ? "resumed" : endpoint.TLSError());
			return 1;
		}
		handshaking.push_back(ThreadCPUMicroseconds() - before);
	}
	const std::vector<double> warm(gVerifications.begin() + 1, gVerifications.end());
	double sum = 0;
	for (const double value : warm)
		sum += value;
	printf("trust store: %s; %d full handshakes, each verified once: %zu\n", mode.c_str(),
		handshakes, gVerifications.size());
	printf("context with its trust store made: %.0f us CPU\n", contextMade);
	printf("verification, first: %.0f us CPU\n", gVerifications.front());
	printf("verification, later: mean %.0f, median %.0f, 90%% %.0f, max %.0f us CPU\n",
		sum / static_cast<double>(warm.size()), Percentile(warm, 0.5), Percentile(warm, 0.9),
		Percentile(warm, 1.0));
	printf("client handshake in all: median %.0f us CPU\n", Percentile(handshaking, 0.5));
	Run("rm -rf '" + directory + "'");
	return 0;
}
