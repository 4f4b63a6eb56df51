#ifndef OSTREL_DOVECOT_H
#define OSTREL_DOVECOT_H

#include <sys/types.h>

#include <chrono>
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

// Where OAuth 2.0 is asked for, Dovecot also takes bearer tokens in place
// of passwords, by OAUTHBEARER and XOAUTH2: JSON Web Tokens that its oauth2
// passdb checks itself, HS256 with kOAuth2Secret, from kOAuth2Issuer, for
// the user that their "email" claim names. OAuth2Token makes them.
struct DovecotOptions {
	const DovecotTLS* tls = nullptr;
	bool oauth2 = false;
	bool imapZlib = false; // COMPRESS=DEFLATE offered after login
};

// What a token says and how it is signed; as made, one that Dovecot takes
// for alice for an hour.
struct OAuth2Claims {
	std::string user = "alice"; // "email"; "sub" is its own
	std::chrono::seconds lifetime{3600}; // "exp" from now; negative: expired
	std::string issuer{}; // "iss"; empty: kOAuth2Issuer
	std::string secret{}; // empty: kOAuth2Secret
};

class Dovecot {
public:
	static constexpr char kTLSAddress[] = "192.0.2.1";
	static constexpr char kOAuth2Secret[] = "ostrel-test-signing-key";
	static constexpr char kOAuth2Issuer[] = "https://issuer.ostrel.test";

	explicit Dovecot(const DovecotTLS* tls = nullptr, bool compression = false);
	explicit Dovecot(const DovecotOptions& options);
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

	// A JSON Web Token as claims say, signed with HS256: header, claims and
	// signature, each in unpadded base64url, joined by dots.
	static std::string OAuth2Token(const OAuth2Claims& claims = {});

	// Dovecot hands the mail to nobody, which only real root can do.
	static bool CanRun();

private:
	std::string fDirectory;
	std::string fFailure;
	pid_t fPid = -1;
};

// What the fixtures of the Dovecot tests start with.
#define START_DOVECOT(server) \
	if (!Dovecot::CanRun()) \
		GTEST_SKIP() << "Dovecot tests need root (outside a user namespace)"; \
	Dovecot server; \
	ASSERT_EQ(server.Failure(), "")

#endif
