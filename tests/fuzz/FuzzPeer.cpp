/*
 * Plays given byte streams to an IMAP client over loopback, one per connection, on a thread each
 * FuzzPeer owns. The listener and the stop pipe are shared by the whole process, so
 * InitializeFuzzPeer must run before a FuzzPeer is made. The destructor writes one byte to the
 * pipe, which wakes Serve from either poll, then joins the thread. RunMailboxSession puts the fuzz
 * bytes behind the answers to login and selection.
 */
#include "FuzzPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "IMAPClient.h"
#include "SendAll.h"
#include "TestNamespace.h"

namespace {

int gListener = -1;
int gStop[2] = {-1, -1};

// Reads until the client closes, or the run is over.
void Drain(int fd)
{
	char buffer[4096];
	pollfd waiting[2] = {{fd, POLLIN, 0}, {gStop[0], POLLIN, 0}};
	while (poll(waiting, 2, -1) > 0 && !(waiting[1].revents & POLLIN)) {
		if (recv(fd, buffer, sizeof(buffer), 0) <= 0)
			return;
	}
}

// The next connection, or -1 when the run is over first.
int AcceptNext()
{
	pollfd waiting[2] = {{gListener, POLLIN, 0}, {gStop[0], POLLIN, 0}};
	while (poll(waiting, 2, -1) > 0) {
		// Looked at first, so a stop wins over a waiting connection. The byte is left unread for
		// the destructor.
		if (waiting[1].revents & POLLIN)
			return -1;
		if (waiting[0].revents & POLLIN)
			return accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC);
	}
	return -1;
}

} // namespace

void InitializeFuzzPeer()
{
	const std::string failure = EnterPrivateNamespaces();
	if (!failure.empty()) {
		fprintf(stderr, "cannot enter private namespaces: %s\n", failure.c_str());
		exit(1);
	}
	gListener = ListenOnIMAPPort();
	if (gListener < 0 || pipe2(gStop, O_CLOEXEC) != 0) {
		perror("listening on 127.0.0.1:143");
		exit(1);
	}
	if (freopen("/dev/null", "w", stdout) == nullptr)
		exit(1);
}

FuzzPeer::FuzzPeer(std::vector<std::string> streams) :
	fStreams(std::move(streams)),
	fThread(&FuzzPeer::Serve, this)
{}

FuzzPeer::~FuzzPeer()
{
	const char stop = 0;
	if (write(gStop[1], &stop, 1) != 1)
		abort();
	fThread.join();
	char drained;
	// Left in the shared pipe, the byte would stop the next FuzzPeer before its first accept.
	if (read(gStop[0], &drained, 1) != 1)
		abort();
}

void FuzzPeer::Serve()
{
	for (const std::string& stream : fStreams) {
		const int fd = AcceptNext();
		if (fd < 0)
			return;
		SendAll(fd, stream);
		shutdown(fd, SHUT_WR);
		// Closing with client bytes unread could reset the connection and lose stream data the
		// client has not read yet.
		Drain(fd);
		close(fd);
	}
}

void RunMailboxSession(
	const uint8_t* data, size_t size, void (*operations)(IMAPClient& client, IMAPFolder& folder))
{
	// The prelude answers tags QXT0 to QXT2, so each run must count from zero.
	IMAPConnection::tag_counter = 0;
	FuzzPeer peer({MailboxPrelude() + std::string(reinterpret_cast<const char*>(data), size)});
	// Declared after peer and so destroyed before it, as ~FuzzPeer requires.
	IMAPClient client("127.0.0.1", "alice", "secret");
	IMAPFolder folder("INBOX");
	if (client.Select(folder) == kCommandOK)
		operations(client, folder);
}

std::string ConnectPrelude()
{
	return "* OK [CAPABILITY IMAP4rev1] Dovecot ready.\r\n"
		   "* CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN\r\n"
		   "QXT0 OK Pre-login capabilities listed, post-login capabilities have more.\r\n";
}

std::string MailboxPrelude()
{
	return ConnectPrelude()
		+ "QXT1 OK Logged in\r\n"
		  "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
		  "* 3 EXISTS\r\n* 0 RECENT\r\nQXT2 OK [READ-WRITE] Select completed.\r\n";
}
