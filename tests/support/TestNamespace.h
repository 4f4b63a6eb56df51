#ifndef OSTREL_TESTNAMESPACE_H
#define OSTREL_TESTNAMESPACE_H

#include <string>

// The test process runs in network and mount namespaces of its own: its
// loopback (where port 143 is free) and its /boot are private, so tests run
// in parallel and never touch the host's.

// Enters the namespaces; empty on success, else what failed.
std::string EnterPrivateNamespaces();

// A fresh, empty tmpfs on /boot; read-only when asked.
void MountFreshBoot(bool readOnly = false);
// A socket listening on 127.0.0.1:143 of the private loopback, or -1.
int ListenOnIMAPPort();

// Makes the tmpfs on /boot read-only with what it holds; true on success.
bool MakeBootReadOnly();

#endif
