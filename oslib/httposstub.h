// The server's host-facing odds and ends: file slots, the user-files
// container, the settings file, the internal GET on vlo0, and the reboot.
//
// The settings file holds one JSON object per own function, exactly the
// JSON that the hub's /api serves for it (fetched through vlo0, whose
// requests have admin rights and see stored secrets in their scrambled
// form, so the file never holds a password or its plain hash).
//
// Threads: main thread only; the save holds the settings lock.
#pragma once

#include "qjson.h"

#include <cstddef>

// Prints "Rebooting the Nodeharbor :-(\n" and ends the process with exit
// code 0 (a service manager restarts it).
[[noreturn]] void HubReboot();

// Largest settings file (or template) that is read.
constexpr size_t SETTINGS_FILE_MAX = 1048576;

// Rewrites the settings file (ProgramOptions' settings path) from the
// present JSON of every own function. The file is replaced atomically
// with mode 0600, and only when every function was fetched; otherwise the
// previous file stays and "Failed to rewrite settings file" is logged.
void SettingsFileSave();
// Applies the settings file, or the template when the file cannot be read:
// every attribute whose saved text differs from the present one is parsed
// and stored as a client assignment would be; volatile attributes and
// firmwareRelease are skipped; a syntax error ends the load, keeping what
// came before it.
void SettingsFileLoad();

// GET of path (without its leading '/') on vlo0, which the caller has
// opened, served inline by stepping request slot 0 only. The reply body
// when the answer was "OK" (a malloc'ed text the caller frees), else null
// (also when called while slot 0 itself is being stepped). vlo0 is closed
// on return.
char *LoopbackGet(const char *path);
// Opens vlo0 for an internal GET and makes it: null with "Failed to load
// current settings: vlo0 busy" logged when vlo0 is in use.
char *LoopbackFetch(const char *path);

// 1 for the names of attributes that are never restored from a file.
int SettingsIsVolatile(const char *name);
// The whole file as a NUL-terminated malloc'ed text, or null when it
// cannot be opened, is not a regular file or is larger than 1 MiB.
char *ReadTextFile(const char *path);
// Reads the next token and a malloc'ed copy of its text into *out (the
// pieces of a long string joined; null when no token came). Returns the
// tokenizer's result; *kind (may be null) receives the token's kind.
int JsonReadString(qJsonTokenizer *t, char **out, int *kind = nullptr);
