// Whole-file writes that never leave a partial file behind.
#pragma once

#include <cstddef>
#include <string>

// Writes len bytes of data to a temporary file in the folder of path,
// flushes it to the disk, gives it mode (e.g. 0600) and renames it over
// path; the rename is then made durable through the folder. Returns 0;
// -1 when the temporary file cannot be created (path keeps what it held),
// -2 when writing, flushing or renaming failed (the temporary file is
// removed, path keeps what it held).
int osWriteFileAtomic(const char *path, const void *data, size_t len, unsigned mode);
// The same with the temporary file named by tmpPattern (a path in the
// folder of path ending in "XXXXXX", which mkstemp replaces), so that its
// owner can tell its own leftovers from anyone else's files.
int osWriteFileAtomicAs(const char *path, const char *tmpPattern, const void *data, size_t len, unsigned mode);

// Keeps bytes (what a file the user owns held before the hub rewrites it
// with less) under the first of base, base.2, base.3, ... up to
// base.<maxCopies> that does not exist yet, written as osWriteFileAtomicAs
// does (tmpInfix and six characters after the copy's name; null: ".").
// A copy that already holds exactly these bytes is reused, so repeated
// starts over the same file make no new one; a copy of other bytes is
// never written over. 0 with *where set to the copy; -1 (errno EEXIST when
// every name is taken) when none could be made.
int osKeepAside(const std::string &bytes, const std::string &base, int maxCopies, const char *tmpInfix, unsigned mode,
                std::string *where);
// The name osKeepAside gives copy n (1: base itself).
std::string osAsideName(const std::string &base, int n);
