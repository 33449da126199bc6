// The server's host-facing odds and ends; for now the reboot.
#pragma once

// Prints "Rebooting the Nodeharbor :-(\n" and ends the process with exit
// code 0 (a service manager restarts it).
[[noreturn]] void HubReboot();
