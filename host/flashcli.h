// -f: updating one device's firmware from a file named on the command line.
#pragma once

// Reads the firmware file and runs the blocking update of the device with
// this serial number, printing its progress texts. The library must have
// been started. Returns 0 on success, -1 on failure (the reason printed).
int flashFromCommandLine(const char *serial, const char *file);

// The whole -f option: starts the library with USB detection, runs
// flashFromCommandLine and stops the library again. Returns the process's
// exit code: 0 on success, 1 on failure.
int flashCommandLine(const char *serial, const char *file);
