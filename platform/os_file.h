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
