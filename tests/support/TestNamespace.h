#ifndef OSTREL_TESTNAMESPACE_H
#define OSTREL_TESTNAMESPACE_H

#include <cstddef>
#include <string>

// The test process runs in network and mount namespaces of its own: its
// loopback (where port 143 is free), its /boot and its /tmp (a tmpfs) are
// private, so tests run in parallel and never touch the host's. A checkout
// or build tree that lies under /tmp is bound into the private /tmp.

// Enters the namespaces; empty on success, else what failed.
std::string EnterPrivateNamespaces();

// A fresh, empty file system on /boot that holds user extended attributes:
// a tmpfs where the kernel gives it them, else a directory of the build tree
// bind-mounted; read-only when asked. Either goes again with the next mount
// and at exit. Stops the process rather than leave the host's /boot in place.
void MountFreshBoot(bool readOnly = false);
// A fresh, empty tmpfs of bytes on /boot, to fill up.
void MountSmallBoot(size_t bytes);
// A socket listening on 127.0.0.1:143 of the private loopback, or -1.
int ListenOnIMAPPort();

// Makes the mount on /boot read-only with what it holds; true on success.
bool MakeBootReadOnly();

// Mounts a file holding hosts on /etc/hosts, so that the resolver of this
// process's mount namespace knows the test's names; true on success.
bool MountHostsFile(const std::string& hosts);

#endif
