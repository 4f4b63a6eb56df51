/*
 * Holds one descriptor and gives it up just once: Unset resets the fields, so a repeat closes
 * nothing.
 */
#include "BNode.h"

#include <unistd.h>

#include <cerrno>

BNode::~BNode()
{
	Unset();
}

void BNode::Unset()
{
	if (fFd >= 0)
		close(fFd);
	fFd = -1;
	fStatus = -1;
}

int BNode::Sync()
{
	if (fFd < 0)
		return EBADF;
	return fsync(fFd) == 0 ? 0 : errno;
}
