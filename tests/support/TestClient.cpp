/*
 * Connects and logs in a client while standard output is captured, checking both steps.
 */
#include "TestClient.h"

#include <gtest/gtest.h>

#include "StdoutCapture.h"

std::unique_ptr<IMAPClient> LoggedIn()
{
	auto client = std::make_unique<IMAPClient>("127.0.0.1", "alice", "secret");
	StdoutCapture quiet;
	EXPECT_TRUE(client->Connect());
	EXPECT_EQ(client->Login(), kCommandOK);
	return client;
}
