/*
 * Plays a script against the tool and gathers what the run left into an Outcome, then holds the
 * Outcomes of two fetch modes against each other.
 */
#include "BothWays.h"

#include <gtest/gtest.h>

#include "MessageStore.h"
#include "TestNamespace.h"
#include "TestText.h"

std::map<std::string, std::string> StoreContents()
{
	std::map<std::string, std::string> contents;
	for (const std::string& name : Listing()) {
		const std::string path = std::string(kStore) + "/" + name;
		contents[name] = MimeType(path) + ": " + ReadFile(path);
	}
	return contents;
}

Outcome RunAgainst(const std::function<Script()>& makeScript, const Environment& environment,
	const std::function<void()>& prepare)
{
	MountFreshBoot();
	if (prepare != nullptr)
		prepare();
	Outcome outcome;
	{
		ScriptedServer server(makeScript());
		outcome.run = RunOstrel(kAnswers, environment);
		// The transcript is complete only once the connections have closed, and it must be copied
		// before the server goes at the end of this block.
		server.WaitUntilAllClosed();
		outcome.transcript = server.Transcript();
	}
	outcome.store = StoreContents();
	return outcome;
}

Outcome ExpectSameBothWays(
	const std::function<Script()>& makeScript, const std::function<void()>& prepare)
{
	const Outcome single = RunAgainst(makeScript, kOneFetchAtATime, prepare);
	Outcome pipelined = RunAgainst(makeScript, {}, prepare);
	// EXPECT rather than ASSERT: one difference does not hide the next, and the caller still gets
	// an Outcome.
	EXPECT_EQ(Visible(pipelined.run.out), Visible(single.run.out));
	EXPECT_EQ(pipelined.run.err, single.run.err);
	EXPECT_EQ(pipelined.run.status, single.run.status);
	EXPECT_EQ(pipelined.run.signal, single.run.signal);
	EXPECT_EQ(pipelined.transcript, single.transcript);
	EXPECT_EQ(pipelined.store, single.store);
	return pipelined;
}
