// The single-instance guard: only one process at a time may own the
// maker's devices. The guard is an abstract-namespace Unix socket, so it
// disappears with the process however it ends, and it is per network
// namespace (a namespace behaves as a separate machine).
#pragma once

// Claims the guard called name. Returns a handle (>= 0) on success, -1 when
// another process holds it (errno EADDRINUSE) or the socket could not be
// made (errno tells why).
int osInstanceGuardAcquire(const char *name);

// Gives the guard back; a negative handle is ignored.
void osInstanceGuardRelease(int handle);
