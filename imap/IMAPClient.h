#ifndef OSTREL_IMAPCLIENT_H
#define OSTREL_IMAPCLIENT_H

#include <chrono>
#include <iostream>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "BNetAddress.h"
#include "BString.h"
#include "IMAPConnection.h"
#include "IMAPFolder.h"

// What a program holds for one account on one server. Owns the main
// connection, which carries LOGIN, LOGOUT, NOOP, listing and mailbox
// management; each selected mailbox runs on a connection of its own, to the
// same host and port in the same TLS mode.
//
// Operations that need the main connection send nothing and return
// kCommandNotCompleted before a successful Connect.
class IMAPClient {
public:
	static constexpr uint16_t kIMAPPort = 143;
	// TLS from the first byte (RFC 8314); every other port starts plain.
	static constexpr uint16_t kImplicitTLSPort = 993;

	// Copies the texts; opens no connection. server is read as
	// BNetAddress::FromText reads it, with kIMAPPort where it names no
	// port; when it cannot be read, Connect prints why and fails without
	// connecting.
	IMAPClient(const char* server, const char* user, const char* password);
	// Closes every mailbox still selected, then the main connection.
	~IMAPClient();

	IMAPClient(const IMAPClient&) = delete;
	IMAPClient& operator=(const IMAPClient&) = delete;

	// How long any connection of this client waits for the server's next
	// byte before it ends the connection (60 seconds unless set), and how
	// long one connect attempt may take (30 seconds). Connections made
	// after the call use them.
	void SetTimeout(std::chrono::milliseconds silence) { timeout = silence; }
	void SetConnectTimeout(std::chrono::milliseconds limit) { connectTimeout = limit; }
	// Whether LOGIN may go out unencrypted to a server off loopback that
	// offers no STARTTLS (no by default: the password would cross the
	// network in the clear). A server that offers STARTTLS is changed to
	// TLS all the same.
	void SetPlaintextAllowed(bool allowed) { plaintextAllowed = allowed; }
	// Whether Connect and Login open the connection of the next Select
	// ahead, saving its round trips: its TCP connect starts as soon as the
	// main connection is open, to the address that one reached, and on port
	// 993 its TLS handshake follows while the server checks the login.
	// Its CAPABILITY goes out during the login too, once its server has
	// greeted, if that comes before the login's answer; nothing more is
	// sent on it until Select, and a failed connect or refused login
	// closes it. Off by default.
	void SetMailboxConnectionAhead(bool ahead) { connectAhead = ahead; }
	// Where the lines of this client, its connections and its selected
	// mailboxes go ("Connected", "Connect error: ...", "Server
	// Disconnected: ...", the alerts, and the mailboxes' default
	// notifications): standard output unless set. output must outlive the
	// client's connections.
	void SetOutput(std::ostream& output) { this->output = &output; }
	std::ostream& Output() const { return *output; }
	// How the connections log in, each the same way: by LOGIN (the
	// default), or with the password as an OAuth 2.0 access token (up to
	// 64 KiB of printable ASCII). A token is guarded as a password is: it
	// goes out over TLS wherever LOGIN's password would, and is never
	// printed.
	void SetAuthMechanism(AuthMechanism mechanism) { authMechanism = mechanism; }
	// Whether connections that log in after the call compress their
	// traffic with COMPRESS=DEFLATE (RFC 4978) where the server offers it
	// and is not on loopback (yes by default).
	void SetCompression(bool on) { compression = on; }

	bool Connect();
	int Login();
	// Overwrites the password (or token): no connection made after it can
	// log in. For a program that needs no further Select.
	void ForgetPassword();
	int Logout();
	int Noop();
	IMAPConnection* GetConnection() const { return connection.get(); }
	// Why the latest login of any of this client's connections (Login, or
	// the mailbox connection's in Select) was refused; text empty after one
	// that succeeded. A program that gave up shows it, and tries again
	// later where it is temporary:
	//     if (client.Login() != kCommandOK) {
	//         std::cout << "Could not login\n"
	//             << "The server said: " << client.Refusal().text.String() << '\n';
	//         return client.Refusal().temporary ? 1 : 3;
	//     }
	const LoginRefusal& Refusal() const { return refusal; }

	// Connects and logs in a mailbox connection and selects folder on it.
	// 4 when the connection cannot be set up or folder is selected already.
	// folder must outlive its selection.
	int Select(IMAPFolder& folder);
	// Whether the last Select failed because its connection could not be
	// set up (no connect, a failed or refused TLS, no IMAP4rev1: the
	// connection printed why), as opposed to a refused LOGIN or SELECT.
	bool MailboxConnectionFailed() const { return mailboxConnectionFailed; }
	// IMAPFolder::Close: CLOSE expunges the messages flagged \Deleted. The
	// result is that of the LOGOUT that ends the mailbox connection.
	int Close(IMAPFolder& folder);
	// Close, then Logout, with the commands of both connections sent before
	// any answer is read: one round trip for the three. The answers are
	// read in order, the mailbox's first. The result is that of Logout.
	int CloseAndLogout(IMAPFolder& folder);
	// As CloseAndLogout, but nothing is expunged: UNSELECT where the mailbox
	// connection's server offers it (see IMAPFolder::Unselect) in place of
	// CLOSE. After a SendCloseAndLogout of the same folder it reads what
	// that sent, CLOSE included.
	int UnselectAndLogout(IMAPFolder& folder);
	// Sends CloseAndLogout's commands and returns at once, so that their
	// round trip overlaps the caller's own work; the CloseAndLogout of the
	// same folder that must follow reads the answers. Nothing else may be
	// sent on either connection in between. Not behind fetches still being
	// answered: a server may end the session at LOGOUT before it has sent
	// all of their answers (Dovecot behind TLS does).
	void SendCloseAndLogout(IMAPFolder& folder);
	// The same for UnselectAndLogout, which must follow.
	void SendUnselectAndLogout(IMAPFolder& folder);
	// Forgets folder: it leaves the selected list and its connection no
	// longer refers to this client. Sends nothing; folder keeps its
	// connection, which logs out when folder goes.
	void UnSelect(IMAPFolder* folder);

	// The mailboxes of the latest listing, in the server's order.
	std::span<IMAPFolder> Folders() { return folders; }

	int List(const char* reference, const char* pattern);
	int List(IMAPFolder& reference, const char* pattern);
	int ListSubscribed(const char* reference, const char* pattern);
	int ListSubscribed(IMAPFolder& reference, const char* pattern);

	int Create(const char* name);
	int Create(IMAPFolder& folder);
	int Delete(const char* name);
	int Delete(IMAPFolder& folder);
	int Rename(const char* oldName, const char* newName);
	int Rename(IMAPFolder& folder, const char* newName);
	int Subscribe(const char* name);
	int Subscribe(IMAPFolder& folder);
	int Unsubscribe(const char* name);
	int Unsubscribe(IMAPFolder& folder);

private:
	friend class IMAPConnection;

	void SendEnd(IMAPFolder& folder, const char* closing);
	int ReadEnd(IMAPFolder& folder, int (IMAPFolder::*end)());
	int PrivateList(const char* command, const char* reference, const char* pattern);
	int SendManagement(const char* command, const char* name);
	int OnMainConnection(int (IMAPConnection::*command)());

	std::vector<IMAPFolder> folders;
	std::list<IMAPFolder*> selectedFolders; // not owned
	std::unique_ptr<IMAPConnection> connection;
	std::unique_ptr<IMAPConnection> spare; // the next Select's, opened ahead
	BString user;
	BString password;
	BNetAddress address;
	std::chrono::milliseconds timeout = std::chrono::seconds(60);
	std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
	std::ostream* output = &std::cout; // not owned
	bool plaintextAllowed = false;
	bool connectAhead = false;
	bool mailboxConnectionFailed = false;
	AuthMechanism authMechanism = AuthMechanism::Login;
	LoginRefusal refusal;
	bool compression = true;
	bool deflateSeen = false; // a login here showed COMPRESS=DEFLATE
	// What SendCloseAndLogout sent, for CloseAndLogout to read.
	struct Ending {
		IMAPFolder* folder;
		IMAPConnection::Ticket close; // CLOSE or UNSELECT, if any
		IMAPConnection::Ticket mailboxLogout;
		IMAPConnection::Ticket logout;
	};
	std::optional<Ending> ending;
};

#endif
