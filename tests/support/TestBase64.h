#ifndef OSTREL_TESTBASE64_H
#define OSTREL_TESTBASE64_H

#include <openssl/evp.h>

#include <string>

// bytes in base64, by OpenSSL rather than by the library under test.
inline std::string Base64(const std::string& bytes)
{
	std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
	const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
		reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
	text.resize(static_cast<size_t>(length));
	return text;
}

#endif
