#ifndef OSTREL_MESSAGESTORE_H
#define OSTREL_MESSAGESTORE_H

#include <cstdint>
#include <string>
#include <vector>

// Reading the tool's message store (and other files) in the tests.

inline constexpr char kStore[] = "/boot/home/mail/imap";

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// The user.mime_type attribute, or "(none)".
std::string MimeType(const std::string& path);
unsigned Mode(const std::string& path);
// The store's record of the account and UIDVALIDITY its messages belong to.
inline constexpr char kRecordName[] = ".uidvalidity";
// Every name in directory but the record, hidden ones included, sorted.
std::vector<std::string> Listing(const std::string& directory = kStore);
// The content of the store's file for uid.
std::string Stored(uint32_t uid);

#endif
