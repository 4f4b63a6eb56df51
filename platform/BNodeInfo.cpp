/*
 * Writes a MIME type onto an open node; the node is kept as a bare pointer, so it must outlive the
 * calls.
 */
#include "BNodeInfo.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "BNode.h"

int BNodeInfo::SetTo(BNode* node)
{
	fNode = node;
	return node != nullptr ? node->InitCheck() : EINVAL;
}

int BNodeInfo::SetType(const char* mimeType)
{
	if (fNode == nullptr || fNode->fFd < 0)
		return EBADF;
	if (fsetxattr(fNode->fFd, "user.mime_type", mimeType, strlen(mimeType), 0) != 0)
		return errno;
	return 0;
}
