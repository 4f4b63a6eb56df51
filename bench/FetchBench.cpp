// How fast the library takes whole messages and long SEARCH answers off the
// wire, against a scripted server on the loopback of a private namespace.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "IMAPClient.h"
#include "IMAPFolder.h"
#include "ScriptedServer.h"
#include "StdoutCapture.h"
#include "TestNamespace.h"

namespace {

// Builds a message of exactly the given size: a 42-byte header, then 66-byte lines until the size
// is reached or passed. For 4096 that is 62 lines, 4134 bytes in all.
std::string MessageOfSize(size_t size)
{
	std::string text = "From: bench@example.org\r\nSubject: size\r\n\r\n";
	while (text.size() < size)
		text += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n";
	// Cuts the overshoot, so the last line may end without its CRLF; a size below 42 would cut
	// into the header.
	text.resize(size);
	return text;
}

std::string SearchOfCount(int count)
{
	std::string hits = "* SEARCH";
	for (int uid = 1; uid <= count; uid++) {
		hits += ' ';
		hits += std::to_string(uid);
	}
	return hits + "\r\n";
}

void UIDFetchOfOneMessage(benchmark::State& state)
{
	const std::string message = MessageOfSize(static_cast<size_t>(state.range(0)));
	const std::string fetch =
		"* 1 FETCH (UID 1 RFC822 {" + std::to_string(message.size()) + "}\r\n" + message + ")\r\n";
	ScriptedServer server([&](const Command& command) {
		if (command.text == "UID SEARCH ALL")
			return Reply{"* SEARCH 1\r\n" + Tagged(command, "OK done")};
		if (command.text == "UID FETCH 1 RFC822")
			return Reply{fetch + Tagged(command, "OK done")};
		return StandardReply(command);
	});
	IMAPClient client("127.0.0.1", "bench", "bench");
	IMAPFolder folder("INBOX");
	{
		StdoutCapture quiet;
		client.Select(folder);
	}
	BString text;
	for (auto _ : state) {
		folder.UIDFetch(text, 1);
		benchmark::DoNotOptimize(text.Length());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
	StdoutCapture quiet;
	client.Close(folder);
}
BENCHMARK(UIDFetchOfOneMessage)
	->Arg(4 << 10)
	->Arg(256 << 10)
	->Arg(20 << 20)
	->Unit(benchmark::kMillisecond);

void SearchOfManyUIDs(benchmark::State& state)
{
	const std::string hits = SearchOfCount(static_cast<int>(state.range(0)));
	ScriptedServer server([&](const Command& command) {
		if (command.text == "UID SEARCH ALL")
			return Reply{hits + Tagged(command, "OK done")};
		return StandardReply(command);
	});
	IMAPClient client("127.0.0.1", "bench", "bench");
	IMAPFolder folder("INBOX");
	{
		StdoutCapture quiet;
		client.Select(folder);
	}
	UIDList uids;
	for (auto _ : state) {
		folder.UIDSearch(uids, "ALL");
		benchmark::DoNotOptimize(uids.size());
	}
	// One item is one UID, so the rate reads as UIDs per second.
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
	StdoutCapture quiet;
	client.Close(folder);
}
// The untagged answers are 302 and 588905 bytes long.
BENCHMARK(SearchOfManyUIDs)->Arg(100)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
	// Comes before any benchmark starts its server on the loopback; an empty string means success.
	const std::string failure = EnterPrivateNamespaces();
	if (!failure.empty()) {
		fprintf(stderr, "cannot enter private namespaces: %s\n", failure.c_str());
		return 1;
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
