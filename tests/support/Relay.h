#ifndef OSTREL_RELAY_H
#define OSTREL_RELAY_H

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Passes every connection made to address:port (an IPv4 or IPv6 address of
// the test's namespace) on to the test server on 127.0.0.1:143, byte for
// byte both ways, ends included. So a scripted server on the IMAP port is
// reached on another port, over IPv6, or at an address that is not
// loopback, where the client sees its peer as that address.
class Relay {
public:
	// Throws when address:port cannot be had.
	Relay(const std::string& address, uint16_t port);
	~Relay();

	Relay(const Relay&) = delete;
	Relay& operator=(const Relay&) = delete;

	// Connections accepted so far.
	int Connections() const;

	// Makes address (IPv4) one of the namespace's own, on its loopback
	// device but outside 127.0.0.0/8; true when it is one.
	static bool AddLocalAddress(const std::string& address);

private:
	void Accept();
	void Pass(int client, int server);

	int fListener = -1;
	mutable std::mutex fLock;
	bool fStopping = false;
	int fAccepted = 0;
	std::vector<int> fSockets;
	std::vector<std::thread> fThreads;
	std::thread fAcceptor;
};

#endif
