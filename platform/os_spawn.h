// Running another program and waiting for it, without a shell.
#pragma once

// Runs argv[0] (an absolute path) with the argument vector argv (ended by a
// null pointer) and the present environment, and waits for it to end.
// The child's standard streams are the caller's. Returns 0 with the exit
// status in *exitStatus (128 + the signal number when a signal ended it),
// or -1 with errno set when the program could not be started.
int osRunProgram(const char *const argv[], int *exitStatus);
