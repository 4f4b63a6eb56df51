#ifndef OSTREL_IMAPAUTHENTICATION_H
#define OSTREL_IMAPAUTHENTICATION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <iosfwd>
#include <string_view>

#include "BString.h"
#include "IMAPResponse.h"

// How a client logs in.
enum class AuthMechanism {
	Login, // LOGIN with the user name and the password
	// The password is an OAuth 2.0 access token, sent with AUTHENTICATE:
	OAuthBearer, // OAUTHBEARER (RFC 7628)
	XOAuth2, // XOAUTH2, the older form that Google and Microsoft took first
	OAuth2 // OAUTHBEARER where the server offers it, else XOAUTH2
};

// Why a login was refused, for a program to show: IMAPClient::Refusal.
// After a login that succeeded, text is empty and the rest as made.
struct LoginRefusal {
	// One line, without a line end. From the server: the text of its
	// completion, response code and all, as sent ("[AUTHENTICATIONFAILED]
	// Authentication failed."), then the OAuth error status in parentheses
	// where the server sent one ("... failed. (invalid_token)"). Otherwise
	// the library's own words: why nothing was sent ("the server offers no
	// OAUTHBEARER or XOAUTH2", "the server disabled LOGIN (LOGINDISABLED)"),
	// or why the connection ended during the login ("the server closed the
	// connection").
	BString text;
	// The OAuth error status alone ("invalid_token"), empty where none came.
	BString status;
	// Another try later may succeed: the server said UNAVAILABLE or INUSE
	// (RFC 5530), or ended the connection during the login (BYE, or closed
	// it) without a response code that says more.
	bool temporary = false;
	// text is what the server said, not the library's words.
	bool fromServer = false;
};

// Bytes that hold a secret: their room is fixed when made, so they are
// never moved, and wiped before it is given back.
class SecretText {
public:
	// Without room when memory is short: Fits then fails.
	explicit SecretText(size_t capacity);
	~SecretText();

	SecretText(SecretText&& other) noexcept;
	SecretText(const SecretText&) = delete;
	SecretText& operator=(const SecretText&) = delete;
	SecretText& operator=(SecretText&&) = delete;

	// Every append so far fitted its room.
	bool Fits() const { return fits; }
	const char* Data() const { return bytes.get(); }
	size_t Size() const { return size; }

	void Append(std::string_view text);
	// count bytes at the end for the caller to fill; none (nullptr) when
	// they do not fit.
	char* AppendSpace(size_t count);

private:
	std::unique_ptr<char[]> bytes;
	size_t capacity;
	size_t size = 0;
	bool fits;
};

// Base64 (RFC 4648) with padding.
size_t Base64Size(size_t size);
void Base64Encode(const char* bytes, size_t size, char* encoded);
// False when text is not base64: a byte outside the alphabet, or padding
// anywhere but at the end.
bool Base64Decode(std::string_view text, BString& decoded);

// The response code that text (a response's text after its status word)
// begins with, "[CODE" up to a space or "]": the code's name, empty when
// text begins with none.
BString ResponseCode(const BString& text);

// Prints the text of an [ALERT] code that a status response (OK, NO, BAD,
// BYE or PREAUTH, tagged or not) carries, as RFC 3501 says a client must:
// "Alert from the server: " and the text, on a line of its own.
void ShowAlert(const IMAPResponse& response, std::ostream& output);

// The "status" member of the JSON object that an OAuth error challenge
// (RFC 7628 3.2.2) carries in base64; empty when it holds none. Bytes that
// are not printable ASCII come out as "?", for the text is shown.
BString ErrorStatus(std::string_view challenge);

#endif
