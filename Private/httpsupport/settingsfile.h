// The settings file and the internal GET on vlo0 that reads the hub's own
// /api for it.
//
// The settings file holds one JSON object per own function, exactly the
// JSON that the hub's /api serves for it (fetched through vlo0, whose
// requests have admin rights and see stored secrets in their scrambled
// form, so the file never holds a password or its plain hash).
//
// Threads: main thread only; the save holds the settings lock.
#pragma once

#include "qapi/qjson.h"

#include <cstddef>

// Largest settings file (or template) that is read.
constexpr size_t SETTINGS_FILE_MAX = 1048576;

// Where the settings file and its template are (null: none); the host
// program fills this in from its command line before the hub starts.
struct SettingsFilePaths {
    const char *settings;
    const char *templ;
};
extern SettingsFilePaths settingsFilePaths;

// Rewrites the settings file (settingsFilePaths.settings) from the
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
