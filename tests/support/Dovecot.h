#ifndef OSTREL_DOVECOT_H
#define OSTREL_DOVECOT_H

#include <sys/types.h>

#include <string>
#include <vector>

// A real Dovecot for one test: its own configuration and mail in a temporary
// directory (private-dovecot), serving alice/secret on 127.0.0.1:143 of the
// test's network namespace, up once a login works, stopped by its pid. Its
// log is shown when the test failed.
// Where TLS is asked for, Dovecot serves with the setting "ssl = ssl" and
// the given certificate and key, in a network namespace of its own that the
// test's namespace reaches over a veth pair: the server is kTLSAddress, the
// test's side 192.0.2.2. With compression, Dovecot loads imap_zlib and
// offers COMPRESS=DEFLATE after login.
struct DovecotTLS {
	std::string ssl;
	std::string certificate;
	std::string key;
};

class Dovecot {
public:
	static constexpr char kTLSAddress[] = "192.0.2.1";

	explicit Dovecot(const DovecotTLS* tls = nullptr, bool compression = false);
	~Dovecot();

	Dovecot(const Dovecot&) = delete;
	Dovecot& operator=(const Dovecot&) = delete;

	// Empty when the server is up, else why not.
	const std::string& Failure() const { return fFailure; }
	std::string Log() const;
	const std::string& Directory() const { return fDirectory; }

	// Runs the independent client (imap_peer.py) with args; its standard
	// output. A failure of the client fails the test.
	static std::string Peer(const std::vector<std::string>& args);

	// Dovecot hands the mail to nobody, which only real root can do.
	static bool CanRun();

private:
	std::string fDirectory;
	std::string fFailure;
	pid_t fPid = -1;
};

// What the fixtures of the Dovecot tests start with.
#define START_DOVECOT(server)                                                        \
	if (!Dovecot::CanRun())                                                          \
		GTEST_SKIP() << "Dovecot tests need root (outside a user namespace)";        \
	Dovecot server;                                                                  \
	ASSERT_EQ(server.Failure(), "")

#endif
