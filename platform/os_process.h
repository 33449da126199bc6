// Ending the process from any thread. The network-server thread is never
// stopped, so an end through here runs no static destructors under its
// feet: it flushes the standard streams and leaves with _exit. (The
// orderly stop does not come here: it returns from main.)
#pragma once

// Flushes stdout and stderr and ends the process with code. Never returns.
[[noreturn]] void osExitProcess(int code);
