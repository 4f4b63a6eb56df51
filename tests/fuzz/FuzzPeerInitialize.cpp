// The start of the fuzz target that talks to a FuzzPeer.

#include "FuzzPeer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	InitializeFuzzPeer();
	return 0;
}
