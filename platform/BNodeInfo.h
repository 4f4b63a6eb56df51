#ifndef OSTREL_BNODEINFO_H
#define OSTREL_BNODEINFO_H

class BNode;

// A node's file type, kept in the extended attribute "user.mime_type" (the
// freedesktop convention that Linux file managers read).
class BNodeInfo {
public:
	BNodeInfo() = default;

	int SetTo(BNode* node);
	// 0, or the errno value of storing the attribute.
	int SetType(const char* mimeType);

private:
	BNode* fNode = nullptr;
};

#endif
