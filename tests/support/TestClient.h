#ifndef OSTREL_TESTCLIENT_H
#define OSTREL_TESTCLIENT_H

#include <memory>

#include "IMAPClient.h"

// A client of 127.0.0.1 as alice with password secret, connected and logged
// in (a failure of either is a test failure); its console lines are dropped.
std::unique_ptr<IMAPClient> LoggedIn();

#endif
