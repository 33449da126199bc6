// Running the hub as a system service: install and uninstall.
#pragma once

// Installs (install = 1) the service with the given argument string and
// starts it, or (install = 0) stops and removes it. args is the service's
// command line after the program path, made of blank-separated words that
// begin with a blank; a word holding a blank, a quote, a backslash or a
// control byte is written in double quotes with C escapes (\" \\ \xHH).
// Whoever writes args into a unit file still doubles '%' and '$' there.
// Prints its own messages. Returns 0 when done, a negative code when not.
int serviceInstall(int install, const char *args);
