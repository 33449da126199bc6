// Whole-file writes that never leave a partial file behind.
#pragma once

#include <cstddef>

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
