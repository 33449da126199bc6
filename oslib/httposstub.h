// The server's host-facing odds and ends: file slots, the user-files
// container, the settings file, and the reboot.
#pragma once

// Prints "Rebooting the Nodeharbor :-(\n" and ends the process with exit
// code 0 (a service manager restarts it).
[[noreturn]] void HubReboot();
