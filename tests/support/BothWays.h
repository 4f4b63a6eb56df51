#ifndef OSTREL_BOTHWAYS_H
#define OSTREL_BOTHWAYS_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "OstrelProcess.h"
#include "ScriptedServer.h"

// What a run of the tool left: its output, the commands the server got (per
// connection) and the store (each file's bytes and type).
struct Outcome {
	OstrelRun run;
	std::vector<std::vector<std::string>> transcript;
	std::map<std::string, std::string> store;
};

// Every file of the store with its content and type.
std::map<std::string, std::string> StoreContents();

// One run on a fresh /boot against a server playing makeScript (made anew,
// so that a script may keep state); prepare runs first.
Outcome RunAgainst(const std::function<Script()>& makeScript, const Environment& environment,
	const std::function<void()>& prepare = nullptr);

// Runs with one fetch at a time and with fetches in flight, and expects the
// same outcome of both, byte for byte; returns the pipelined one.
Outcome ExpectSameBothWays(
	const std::function<Script()>& makeScript, const std::function<void()>& prepare = nullptr);

#endif
