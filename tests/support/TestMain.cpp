/*
 * Runs the GoogleTest suite inside private namespaces, or returns 1 before any test when they
 * cannot be entered.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "TestNamespace.h"

namespace {

// Listing runs no test body, so it also works where namespaces cannot be made.
bool OnlyListing(int argc, char** argv)
{
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--gtest_list_tests") == 0)
			return true;
	}
	return false;
}

} // namespace

int main(int argc, char** argv)
{
	// Namespaces before gtest or any test starts a thread.
	if (!OnlyListing(argc, argv)) {
		const std::string failure = EnterPrivateNamespaces();
		if (!failure.empty()) {
			fprintf(stderr,
				"cannot enter private namespaces (%s); the tests need root or "
				"unprivileged user namespaces\n",
				failure.c_str());
			return 1;
		}
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
