// Facts about the machine and the user the hub runs as.
#pragma once

#include <cstddef>

// Writes the machine's host name into buf. Returns 0, or -1 with errno set
// (buf then holds an empty text when size > 0).
int osGetHostName(char *buf, size_t size);

// Writes the per-user settings folder into buf: $APPDATA when set and not
// empty, else $XDG_CONFIG_HOME when set and not empty, else $HOME/.config.
// The folder is not created here. Returns 0, or -1 when no rule gives a
// folder or it does not fit (buf then empty).
int osSettingsFolder(char *buf, size_t size);

// Creates path and any missing parents with mode 0700. Returns 0 when the
// folder exists afterwards, -1 with errno set otherwise.
int osMakeFolders(const char *path);
