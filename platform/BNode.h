#ifndef OSTREL_BNODE_H
#define OSTREL_BNODE_H

// What files and directories have in common: an open descriptor and the
// status of opening it. Status values are 0 or an errno value.
class BNode {
public:
	BNode(const BNode&) = delete;
	BNode& operator=(const BNode&) = delete;

	int InitCheck() const { return fStatus; }
	// Flushes the node's data and metadata to the disk.
	int Sync();

protected:
	BNode() = default;
	~BNode();

	void Unset();

	int fFd = -1;
	int fStatus = -1; // not yet set to anything

	friend class BNodeInfo;
};

#endif
