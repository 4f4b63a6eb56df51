#include "IMAPClient.h"

IMAPClient::IMAPClient(const char* server, const char* user, const char* password) :
	user(user),
	password(password),
	address(BNetAddress::FromText(server, kIMAPPort))
{}

IMAPClient::~IMAPClient()
{
	// Each mailbox takes itself off the list as its connection goes.
	while (!selectedFolders.empty()) {
		IMAPFolder* folder = selectedFolders.front();
		selectedFolders.pop_front();
		folder->Close();
	}
	connection.reset();
	IMAPConnection::Wipe(password);
}

bool IMAPClient::Connect()
{
	if (connection == nullptr)
		connection = std::make_unique<IMAPConnection>(this);
	// The mailbox connection's TCP connect goes with the main connection's
	// first exchanges, to the address that one reached.
	const auto startAhead = [this] {
		// Runs after the main connection has recorded the address it reached, which the spare then
		// uses.
		spare = std::make_unique<IMAPConnection>(this);
		spare->StartOpen();
	};
	if (connectAhead ? connection->Connect(startAhead) : connection->Connect())
		return true;
	// Not needed after all: closed with nothing sent.
	spare.reset();
	connection.reset();
	return false;
}

int IMAPClient::Login()
{
	if (connection == nullptr) {
		refusal = LoginRefusal();
		refusal.text = "not connected";
		return kCommandNotCompleted;
	}
	const auto openAhead = [this] {
		if (spare == nullptr)
			spare = std::make_unique<IMAPConnection>(this);
		spare->openedAhead = spare->Open(false);
		if (!spare->openedAhead)
			spare.reset();
		else
			spare->AskCapabilitiesAhead(*connection);
	};
	const int result = connectAhead ? connection->Login(openAhead) : connection->Login();
	// Not needed after all: closed with at most CAPABILITY sent.
	if (result != kCommandOK)
		spare.reset();
	return result;
}

void IMAPClient::ForgetPassword()
{
	IMAPConnection::Wipe(password);
}

int IMAPClient::Logout()
{
	return OnMainConnection(&IMAPConnection::Logout);
}

int IMAPClient::Noop()
{
	return OnMainConnection(&IMAPConnection::Noop);
}

int IMAPClient::OnMainConnection(int (IMAPConnection::*command)())
{
	return connection != nullptr ? (connection.get()->*command)() : kCommandNotCompleted;
}

int IMAPClient::Select(IMAPFolder& folder)
{
	mailboxConnectionFailed = false;
	// Selecting again would orphan the first connection, and closing it
	// first would expunge behind the caller's back.
	if (folder.connection != nullptr)
		return kCommandOther;

	folder.output = output;
	auto mailbox = spare != nullptr ? std::move(spare) : std::make_unique<IMAPConnection>(this);
	if (!mailbox->Connect()) {
		mailboxConnectionFailed = true;
		return kCommandOther;
	}
	int result = mailbox->Login();
	if (result != kCommandOK)
		return result;
	folder.uidValidity = 0;
	result = mailbox->Select(folder);
	if (result != kCommandOK) {
		mailbox->Logout();
		return result;
	}

	folder.connection = std::move(mailbox);
	// Sent at once, read with the next command's answer: no wait between.
	if (folder.SendInitMessages())
		folder.connection->SendQueued();
	selectedFolders.push_back(&folder);
	return kCommandOK;
}

// folder takes itself off the selected list as its connection goes.
int IMAPClient::Close(IMAPFolder& folder)
{
	return folder.Close();
}

int IMAPClient::CloseAndLogout(IMAPFolder& folder)
{
	if (!ending.has_value())
		SendCloseAndLogout(folder);
	return ReadEnd(folder, &IMAPFolder::Close);
}

int IMAPClient::UnselectAndLogout(IMAPFolder& folder)
{
	if (!ending.has_value())
		SendUnselectAndLogout(folder);
	return ReadEnd(folder, &IMAPFolder::Unselect);
}

void IMAPClient::SendCloseAndLogout(IMAPFolder& folder)
{
	SendEnd(folder, "CLOSE");
}

void IMAPClient::SendUnselectAndLogout(IMAPFolder& folder)
{
	const IMAPConnection* mailbox = folder.connection.get();
	SendEnd(folder, mailbox != nullptr && mailbox->Offers("UNSELECT") ? "UNSELECT" : nullptr);
}

// closing (none: nothing) and LOGOUT on the mailbox connection, then LOGOUT
// on the main one, each connection's in one send.
void IMAPClient::SendEnd(IMAPFolder& folder, const char* closing)
{
	IMAPConnection* mailbox = folder.connection.get();
	if (ending.has_value() || mailbox == nullptr || connection == nullptr)
		return;
	const IMAPConnection::Ticket close =
		closing != nullptr ? mailbox->Send(closing) : IMAPConnection::kRefused;
	const IMAPConnection::Ticket mailboxLogout = mailbox->Send("LOGOUT");
	mailbox->SendQueued();
	const IMAPConnection::Ticket logout = connection->Send("LOGOUT");
	connection->SendQueued();
	ending = Ending{&folder, close, mailboxLogout, logout};
}

// Reads the answers SendEnd sent for folder; where it sent nothing for
// folder, end ends the selection and Logout follows.
int IMAPClient::ReadEnd(IMAPFolder& folder, int (IMAPFolder::*end)())
{
	if (!ending.has_value() || ending->folder != &folder) {
		(folder.*end)();
		return Logout();
	}
	const Ending sent = *ending;
	ending.reset();
	IMAPConnection* mailbox = folder.connection.get();
	for (const IMAPConnection::Ticket command : {sent.close, sent.mailboxLogout}) {
		if (command != IMAPConnection::kRefused)
			mailbox->Collect(command);
	}
	folder.ReleaseConnection();
	return connection->Collect(sent.logout);
}

void IMAPClient::UnSelect(IMAPFolder* folder)
{
	selectedFolders.remove(folder);
	// A connection made by another client keeps its reference to that client.
	if (folder != nullptr && folder->connection != nullptr && folder->connection->client == this)
		folder->connection->client = nullptr;
}

int IMAPClient::List(const char* reference, const char* pattern)
{
	return PrivateList("LIST", reference, pattern);
}

int IMAPClient::List(IMAPFolder& reference, const char* pattern)
{
	return PrivateList("LIST", reference.Name(), pattern);
}

int IMAPClient::ListSubscribed(const char* reference, const char* pattern)
{
	return PrivateList("LSUB", reference, pattern);
}

int IMAPClient::ListSubscribed(IMAPFolder& reference, const char* pattern)
{
	return PrivateList("LSUB", reference.Name(), pattern);
}

int IMAPClient::PrivateList(const char* command, const char* reference, const char* pattern)
{
	// Built first: reference may be the name of a mailbox in folders.
	BString text(command);
	// List("", "*") sends LIST "" "*". Quotes and backslashes are escaped, but a CR or LF makes
	// Enqueue refuse the command with kCommandBAD.
	text << ' ' << IMAPQuoted(reference) << ' ' << IMAPQuoted(pattern);
	// A selected mailbox among them leaves selectedFolders as it is destroyed.
	folders.clear();

	IMAPFolder scratch;
	return IMAPConnection::Run(connection.get(), text.String(), [&](const IMAPResponse& response) {
		if (response.word != command)
			return false;
		scratch.HandleList(response.rest);
		folders.push_back(scratch);
		return true;
	});
}

int IMAPClient::SendManagement(const char* command, const char* name)
{
	BString text(command);
	// INBOX goes out bare, while a name with a space, such as Sent Mail, is quoted.
	text << ' ' << IMAPAstring(name);
	return IMAPConnection::Run(connection.get(), text.String());
}

int IMAPClient::Create(const char* name)
{
	return SendManagement("CREATE", name);
}

int IMAPClient::Create(IMAPFolder& folder)
{
	return Create(folder.Name());
}

int IMAPClient::Delete(const char* name)
{
	return SendManagement("DELETE", name);
}

int IMAPClient::Delete(IMAPFolder& folder)
{
	return Delete(folder.Name());
}

int IMAPClient::Rename(const char* oldName, const char* newName)
{
	BString text("RENAME ");
	text << IMAPAstring(oldName) << ' ' << IMAPAstring(newName);
	return IMAPConnection::Run(connection.get(), text.String());
}

int IMAPClient::Rename(IMAPFolder& folder, const char* newName)
{
	// Only the name is passed on, so folder itself still carries the old one afterwards.
	return Rename(folder.Name(), newName);
}

int IMAPClient::Subscribe(const char* name)
{
	return SendManagement("SUBSCRIBE", name);
}

int IMAPClient::Subscribe(IMAPFolder& folder)
{
	return Subscribe(folder.Name());
}

int IMAPClient::Unsubscribe(const char* name)
{
	return SendManagement("UNSUBSCRIBE", name);
}

int IMAPClient::Unsubscribe(IMAPFolder& folder)
{
	return Unsubscribe(folder.Name());
}
