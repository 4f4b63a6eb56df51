#ifndef OSTREL_EXITSTATUS_H
#define OSTREL_EXITSTATUS_H

// Exit statuses, for scripts to act on.
enum ExitStatus {
	kExitComplete = 0,
	kExitNoConnection = 1,
	kExitUsage = 2,
	kExitLoginRefused = 3,
	kExitIncomplete = 4
};

#endif
