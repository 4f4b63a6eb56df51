#include "IMAPAuthentication.h"

#include <strings.h>

#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <utility>

#include "BNetEndpoint.h"
#include "IMAPClient.h"
#include "IMAPConnection.h"

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A token longer than this is refused: a line of the SASL response stays
// within what servers take.
constexpr size_t kTokenLimit = 64 * 1024;

int Base64Value(char c)
{
	const char* found = c != '\0' ? std::strchr(kBase64, c) : nullptr;
	return found != nullptr ? static_cast<int>(found - kBase64) : -1;
}

bool EqualIgnoringCase(const BString& text, const char* other)
{
	return strcasecmp(text.String(), other) == 0;
}

// A JSON value read from text at at: strings into value (escapes undone),
// anything else skipped. False when text is not JSON there.
class JSONReader {
public:
	explicit JSONReader(std::string_view text) :
		text(text)
	{}

	void SkipSpace()
	{
		while (at < text.size() && std::strchr(" \t\r\n", text[at]) != nullptr)
			at++;
	}

	bool Take(char c)
	{
		SkipSpace();
		if (at >= text.size() || text[at] != c)
			return false;
		at++;
		return true;
	}

	bool Next(char c)
	{
		SkipSpace();
		return at < text.size() && text[at] == c;
	}

	// A string, at its opening quote.
	bool String(std::string& value)
	{
		value.clear();
		if (!Take('"'))
			return false;
		while (at < text.size()) {
			const char c = text[at++];
			if (c == '"')
				return true;
			if (c != '\\') {
				value += c;
				continue;
			}
			if (at >= text.size())
				return false;
			const char escaped = text[at++];
			switch (escaped) {
				case 'b':
					value += '\b';
					break;
				case 'f':
					value += '\f';
					break;
				case 'n':
					value += '\n';
					break;
				case 'r':
					value += '\r';
					break;
				case 't':
					value += '\t';
					break;
				case 'u': {
					// Shown as "?" unless printable ASCII.
					unsigned code = 0;
					for (int digit = 0; digit < 4; digit++, at++) {
						const char* hex = "0123456789abcdef";
						const char* found = at < text.size() && text[at] != '\0'
							? std::strchr(hex, text[at] | 0x20)
							: nullptr;
						if (found == nullptr)
							return false;
						code = code << 4 | static_cast<unsigned>(found - hex);
					}
					value += code >= 0x20 && code < 0x7f ? static_cast<char>(code) : '?';
					break;
				}
				default:
					value += escaped;
					break;
			}
		}
		return false;
	}

	// Any value: strings, numbers, literals, objects and arrays.
	bool Skip()
	{
		SkipSpace();
		if (at >= text.size())
			return false;
		std::string ignored;
		if (text[at] == '"')
			return String(ignored);
		if (text[at] == '{' || text[at] == '[') {
			const char close = text[at] == '{' ? '}' : ']';
			at++;
			if (Take(close))
				return true;
			do {
				if (close == '}' && (!String(ignored) || !Take(':')))
					return false;
				if (!Skip())
					return false;
			} while (Take(','));
			return Take(close);
		}
		const size_t start = at;
		while (at < text.size() && std::strchr(",}] \t\r\n", text[at]) == nullptr)
			at++;
		return at > start;
	}

	// A value that is not a string, as written: a number, true...
	std::string_view Bare()
	{
		SkipSpace();
		const size_t start = at;
		while (at < text.size() && std::strchr(",}] \t\r\n\"{[", text[at]) == nullptr)
			at++;
		return text.substr(start, at - start);
	}

private:
	std::string_view text;
	size_t at = 0;
};

BString Printable(std::string_view text)
{
	BString shown;
	for (const char c : text)
		shown += c >= 0x20 && c < 0x7f ? c : '?';
	return shown;
}

// The name of mechanism as AUTHENTICATE takes it, where connection's server
// offers it; none otherwise.
const char* MechanismName(AuthMechanism mechanism, const IMAPConnection& connection)
{
	const bool bearer = connection.Offers("AUTH=OAUTHBEARER")
		&& (mechanism == AuthMechanism::OAuthBearer || mechanism == AuthMechanism::OAuth2);
	if (bearer)
		return "OAUTHBEARER";
	if (connection.Offers("AUTH=XOAUTH2")
		&& (mechanism == AuthMechanism::XOAuth2 || mechanism == AuthMechanism::OAuth2))
		return "XOAUTH2";
	return nullptr;
}

const char* NotOffered(AuthMechanism mechanism)
{
	switch (mechanism) {
		case AuthMechanism::OAuthBearer:
			return "the server offers no OAUTHBEARER";
		case AuthMechanism::XOAuth2:
			return "the server offers no XOAUTH2";
		default:
			return "the server offers no OAUTHBEARER or XOAUTH2";
	}
}

// Why user and token cannot go into a SASL response, none when they can.
// The fields are framed by ^A, and a bearer token is printable ASCII
// without spaces (RFC 6750).
const char* CredentialProblem(std::string_view user, std::string_view token)
{
	for (const char c : user) {
		if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
			return "the user name holds a control character";
	}
	if (token.empty())
		return "no access token";
	if (token.size() > kTokenLimit)
		return "the access token is longer than 64 KiB";
	for (const char c : token) {
		if (c <= 0x20 || c >= 0x7f)
			return "the access token holds a space, a control character or an 8-bit byte";
	}
	return nullptr;
}

// The client's first response: for OAUTHBEARER the GS2 header naming user,
// then host, port and the token (RFC 7628 3.1); for XOAUTH2 the user and
// the token.
SecretText InitialResponse(bool bearer, std::string_view user, std::string_view token,
	std::string_view host, uint16_t port)
{
	const std::string portText = std::to_string(port);
	SecretText response(3 * user.size() + host.size() + token.size() + 64);
	if (!bearer) {
		response.Append("user=");
		response.Append(user);
	} else {
		// RFC 5801 saslname: "," and "=" escaped.
		response.Append("n,a=");
		for (const char c : user)
			response.Append(c == ',' ? "=2C" : c == '=' ? "=3D" : std::string_view(&c, 1));
		response.Append(",\x01host=");
		response.Append(host);
		response.Append("\x01port=");
		response.Append(portText);
	}
	response.Append("\x01"
					"auth=Bearer ");
	response.Append(token);
	response.Append("\x01\x01");
	return response;
}

// prefix, response in base64 and a line end.
SecretText Base64Line(std::string_view prefix, const SecretText& response)
{
	const size_t encoded = Base64Size(response.Size());
	SecretText line(prefix.size() + encoded + 2);
	line.Append(prefix);
	if (char* space = line.AppendSpace(encoded))
		Base64Encode(response.Data(), response.Size(), space);
	line.Append("\r\n");
	return line;
}

bool IsTemporary(const BString& code)
{
	return EqualIgnoringCase(code, "UNAVAILABLE") || EqualIgnoringCase(code, "INUSE");
}

} // namespace

SecretText::SecretText(size_t capacity) :
	bytes(new (std::nothrow) char[capacity]),
	capacity(bytes != nullptr ? capacity : 0),
	fits(bytes != nullptr)
{}

SecretText::SecretText(SecretText&& other) noexcept :
	bytes(std::move(other.bytes)),
	capacity(std::exchange(other.capacity, 0)),
	size(std::exchange(other.size, 0)),
	fits(std::exchange(other.fits, false))
{}

SecretText::~SecretText()
{
	if (bytes != nullptr)
		explicit_bzero(bytes.get(), capacity);
}

void SecretText::Append(std::string_view text)
{
	if (char* space = AppendSpace(text.size()))
		std::memcpy(space, text.data(), text.size());
}

char* SecretText::AppendSpace(size_t count)
{
	if (!fits || count > capacity - size) {
		fits = false;
		return nullptr;
	}
	char* space = bytes.get() + size;
	size += count;
	return space;
}

size_t Base64Size(size_t size)
{
	return (size + 2) / 3 * 4;
}

void Base64Encode(const char* bytes, size_t size, char* encoded)
{
	const auto* in = reinterpret_cast<const unsigned char*>(bytes);
	for (size_t i = 0; i < size; i += 3) {
		const size_t left = size - i;
		const uint32_t group = uint32_t{in[i]} << 16 | (left > 1 ? uint32_t{in[i + 1]} << 8 : 0)
			| (left > 2 ? uint32_t{in[i + 2]} : 0);
		*encoded++ = kBase64[group >> 18 & 63];
		*encoded++ = kBase64[group >> 12 & 63];
		*encoded++ = left > 1 ? kBase64[group >> 6 & 63] : '=';
		*encoded++ = left > 2 ? kBase64[group & 63] : '=';
	}
}

bool Base64Decode(std::string_view text, BString& decoded)
{
	decoded = "";
	size_t padding = 0;
	while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
		padding++;
	text.remove_suffix(padding);
	if (padding > 0 && (text.size() + padding) % 4 != 0)
		return false;
	uint32_t group = 0;
	int bits = 0;
	for (const char c : text) {
		const int value = Base64Value(c);
		if (value < 0)
			return false;
		group = group << 6 | static_cast<uint32_t>(value);
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			decoded += static_cast<char>(group >> bits & 0xff);
		}
	}
	// A lone sixth of a byte is no encoding of anything.
	return bits != 6;
}

BString ResponseCode(const BString& text)
{
	if (text.Length() < 2 || text[0] != '[')
		return BString();
	int64_t end = 1;
	while (end < text.Length() && text[end] != ' ' && text[end] != ']')
		end++;
	BString code;
	text.CopyInto(code, 1, end - 1);
	return code;
}

void ShowAlert(const IMAPResponse& response, std::ostream& output)
{
	const BString& text = response.rest;
	if (text.Length() < 7 || text[0] != '[' || !EqualIgnoringCase(ResponseCode(text), "ALERT")
		|| text[6] != ']')
		return;
	bool status = false;
	for (const char* word : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
		status = status || IsKeyword(response.word, word);
	if (!status)
		return;
	const int64_t start = text.Length() > 7 && text[7] == ' ' ? 8 : 7;
	output << "Alert from the server: " << text.String() + start << '\n';
}

BString ErrorStatus(std::string_view challenge)
{
	BString json;
	if (!Base64Decode(challenge, json))
		return BString();
	JSONReader reader(std::string_view(json.String(), static_cast<size_t>(json.Length())));
	if (!reader.Take('{') || reader.Next('}'))
		return BString();
	std::string key;
	do {
		if (!reader.String(key) || !reader.Take(':'))
			return BString();
		if (key == "status") {
			std::string value;
			if (reader.Next('"'))
				return reader.String(value) ? Printable(value) : BString();
			return Printable(reader.Bare());
		}
		if (!reader.Skip())
			return BString();
	} while (reader.Take(','));
	return BString();
}

// The login as the client's mechanism asks, with what the client then
// tells of a refusal.
int IMAPConnection::Login(const std::function<void()>& meanwhile)
{
	LoginRefusal why;
	lastRefused = IMAPResponse();
	int result;
	const AuthMechanism mechanism = client->authMechanism;
	if (mechanism == AuthMechanism::Login && loginDisabled) {
		why.text = "the server disabled LOGIN (LOGINDISABLED)";
		result = kCommandNO;
	} else if (mechanism == AuthMechanism::Login) {
		result = CompressingAfter(
			[this](const std::function<void()>& sent) { return SendLogin(sent); }, meanwhile, true);
	} else {
		result = CompressingAfter(
			[this, &why](const std::function<void()>& sent) { return Authenticate(sent, why); },
			meanwhile, false);
	}

	if (result == kCommandOK) {
		why = LoginRefusal();
	} else if (why.text.Length() > 0) {
		// Nothing was sent: the library's own reason.
	} else if (result == kCommandNotCompleted || lastRefused.tag.Length() == 0) {
		why.text = ending.Length() > 0 ? ending.String() : "the connection is closed";
		why.temporary = true;
	} else {
		const BString code = ResponseCode(lastRefused.rest);
		why.text = lastRefused.rest.Length() > 0 ? lastRefused.rest : lastRefused.word;
		if (why.status.Length() > 0)
			why.text << " (" << why.status << ')';
		why.fromServer = true;
		why.temporary = IsTemporary(code) || (code.Length() == 0 && (ended || !connected));
	}
	client->refusal = why;
	return result;
}

// AUTHENTICATE with the client's password as the OAuth access token. The
// first response goes on the command line where the server takes SASL-IR,
// else after its go-ahead; an error challenge after it is answered with
// the dummy response that ends the exchange (RFC 7628 3.2.3), and its
// status kept in why. Nothing is sent when the server offers none of the
// mechanisms asked for, or the token cannot be carried: why says so.
int IMAPConnection::Authenticate(const std::function<void()>& meanwhile, LoginRefusal& why)
{
	const AuthMechanism mechanism = client->authMechanism;
	const char* name = MechanismName(mechanism, *this);
	const std::string_view user(client->user.String(), static_cast<size_t>(client->user.Length()));
	const std::string_view token(
		client->password.String(), static_cast<size_t>(client->password.Length()));
	const char* problem = name == nullptr ? NotOffered(mechanism) : CredentialProblem(user, token);
	const bool bearer = name != nullptr && std::strcmp(name, "OAUTHBEARER") == 0;
	const SecretText response = problem == nullptr
		? InitialResponse(bearer, user, token, client->address.Host(), client->address.Port())
		: SecretText(0);
	if (problem == nullptr && !response.Fits())
		problem = "no memory for the access token";
	if (problem != nullptr) {
		why.text = problem;
		return kCommandNO;
	}

	BString command("AUTHENTICATE ");
	command << name;
	const int64_t before = queued.Length();
	SendOptions options;
	options.awaitsContinuation = true;
	const Ticket ticket = Send(command.String(), std::move(options));
	if (ticket == kRefused)
		return refusal;
	bool responded = false;
	bool challenged = false;
	try {
		if (Offers("SASL-IR")) {
			// The line holds the token: it goes out from a buffer of its own.
			queued.Truncate(before);
			BString prefix(Tag(ticket));
			prefix << ' ' << command << ' ';
			SendSecret(Base64Line(prefix.String(), response));
			responded = true;
		} else
			SendQueued();
		if (responded && meanwhile != nullptr && Result(ticket) < 0)
			meanwhile();
		while (Result(ticket) < 0) {
			ReadResponse();
			if (Result(ticket) >= 0 || AwaitsContinuation(ticket))
				continue;
			// A go-ahead: for the response, then for the dummy after an
			// error challenge; after that, the exchange is cancelled.
			if (!responded) {
				SendSecret(Base64Line("", response));
				responded = true;
				AwaitContinuation(ticket);
				if (meanwhile != nullptr)
					meanwhile();
			} else if (!challenged) {
				challenged = true;
				why.status = ErrorStatus(Challenge(ticket).String());
				queued << (bearer ? "AQ==\r\n" : "\r\n");
				SendQueued();
				AwaitContinuation(ticket);
			} else {
				queued << "*\r\n";
				SendQueued();
			}
		}
	} catch (const std::bad_alloc&) {
		EndConnection("the server sent more than memory holds");
		EndAllCommands();
	}
	return Collect(ticket);
}

// Sends what is queued, then text, which never joins the queue: the queue
// is a buffer that grows and stays.
void IMAPConnection::SendSecret(const SecretText& text)
{
	SendQueued();
	if (endpoint == nullptr || !text.Fits())
		return;
	if (endpoint->Send(text.Data(), text.Size(), 0) < 0)
		EndSending();
}
