#ifndef OSTREL_TLSCONTEXT_H
#define OSTREL_TLSCONTEXT_H

#include <string>

struct ssl_ctx_st;
struct ssl_st;

// What every TLS client session of the process shares: one OpenSSL client
// context, which holds the trust store, and the sessions kept for resuming.
// Both are made once, on first use, and serve any number of threads at once.
namespace TLSContext {

// The client context, or nullptr when OpenSSL could not make one. It lives
// to the end of the process.
ssl_ctx_st* Client();

// Asks for the context to be made by the next MakeIfPrepared, which an
// endpoint calls before it waits for the network: reading the trust store
// then overlaps the wait instead of adding to the time to the handshake.
void Prepare();
void MakeIfPrepared();

// Has tls offer the session kept under key, if there is one, and keep under
// key the session the server hands out for it. key must outlive tls.
void UseSessions(ssl_st* tls, const std::string* key);
// Drops the session kept under key.
void ForgetSession(const std::string& key);

} // namespace TLSContext

#endif
