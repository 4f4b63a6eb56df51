#include "TLSContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

// Records are taken from what one receive brought, not with a receive for
// each record's header and another for its body; the endpoint's caller
// receives this much at a time.
constexpr long kRecordsAhead = 256 * 1024;

// TLS sessions to resume, one per server: the host as typed with the
// address and port reached. Only a session whose handshake was verified is
// handed out by OpenSSL here, and one is resumed only with the same server.
class SessionCache {
public:
	void Offer(SSL* tls, const std::string& key)
	{
		std::lock_guard lock(fLock);
		// SSL_set_session takes a reference of its own: a session replaced
		// meanwhile by another thread stays valid for this handshake.
		if (const auto kept = fSessions.find(key); kept != fSessions.end())
			SSL_set_session(tls, kept->second);
	}

	void Keep(const std::string& key, SSL_SESSION* session)
	{
		std::lock_guard lock(fLock);
		SSL_SESSION*& kept = fSessions[key];
		if (kept != nullptr)
			SSL_SESSION_free(kept);
		kept = session;
	}

	void Forget(const std::string& key)
	{
		std::lock_guard lock(fLock);
		if (const auto kept = fSessions.find(key); kept != fSessions.end()) {
			SSL_SESSION_free(kept->second);
			fSessions.erase(kept);
		}
	}

private:
	std::mutex fLock;
	std::map<std::string, SSL_SESSION*> fSessions;
};

// Never freed, as the context: OpenSSL's own clean-up at exit may run
// before any destructor of ours.
SessionCache& Sessions()
{
	static auto* sessions = new SessionCache;
	return *sessions;
}

int KeepSession(SSL* tls, SSL_SESSION* session)
{
	const auto* key = static_cast<const std::string*>(SSL_get_app_data(tls));
	if (key == nullptr)
		return 0;
	Sessions().Keep(*key, session);
	return 1; // the reference is ours now
}

// The trust store: the certificate file, then the hashed directory, each
// the one SSL_CERT_FILE or SSL_CERT_DIR names in place of the system's. The
// system's own file is read only when SSL_CERT_DIR replaces its directory:
// otherwise the directory holds the same certificates (Debian makes both
// from one list), and OpenSSL parses a file whole when it is loaded, 25 ms
// of CPU for a bundle of 150, where of the directory it reads only the
// certificates that a chain names.
void LoadTrustStore(SSL_CTX* context)
{
	const char* file = getenv(X509_get_default_cert_file_env());
	const char* directory = getenv(X509_get_default_cert_dir_env());
	if (file == nullptr && directory != nullptr)
		file = X509_get_default_cert_file();
	if (directory == nullptr)
		directory = X509_get_default_cert_dir();
	// A file or directory that is not there trusts nothing, as with
	// OpenSSL's own default paths.
	ERR_set_mark();
	if (file != nullptr)
		SSL_CTX_load_verify_file(context, file);
	SSL_CTX_load_verify_dir(context, directory);
	ERR_pop_to_mark();
}

SSL_CTX* MakeClientContext()
{
	SSL_CTX* made = SSL_CTX_new(TLS_client_method());
	if (made == nullptr)
		return nullptr;
	SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
	SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
	SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
	SSL_CTX_sess_set_new_cb(made, KeepSession);
	SSL_CTX_set_read_ahead(made, 1);
	SSL_CTX_set_default_read_buffer_len(made, kRecordsAhead);
	LoadTrustStore(made);
	return made;
}

std::once_flag gMade;
SSL_CTX* gContext = nullptr; // never freed, see Sessions
std::atomic<bool> gPrepared{false};

} // namespace

SSL_CTX* TLSContext::Client()
{
	std::call_once(gMade, [] { gContext = MakeClientContext(); });
	return gContext;
}

void TLSContext::Prepare()
{
	gPrepared.store(true, std::memory_order_relaxed);
}

void TLSContext::MakeIfPrepared()
{
	if (gPrepared.load(std::memory_order_relaxed))
		Client();
}

void TLSContext::UseSessions(SSL* tls, const std::string* key)
{
	SSL_set_app_data(tls, key);
	Sessions().Offer(tls, *key);
}

void TLSContext::ForgetSession(const std::string& key)
{
	Sessions().Forget(key);
}
