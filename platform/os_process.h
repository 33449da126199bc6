// Ending the process from any thread. The network-server thread is never
// stopped, so no path may run static destructors under its feet: every
// deliberate end flushes the standard streams and leaves with _exit.
#pragma once

// Flushes stdout and stderr and ends the process with code. Never returns.
[[noreturn]] void osExitProcess(int code);
