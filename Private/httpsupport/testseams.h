// The HTTP layer's test seams (httpsupport/, qfs/, qhttpsrv/): what only
// tests call, to put a module's file-level record back between tests that
// share one process, as the program starts with it. Included by tests and
// by the files that define these, never by the program's own code.
#pragma once

#include <cstdint>

// Links the /api tree as the program starts with it (every function back,
// no change marks).
void ApiTreeResetForTest();

// The own functions' values, the network state, the hooks and the
// countdowns as the program starts with them.
void OwnAttrsResetForTest();

// The settings file as a fresh process finds it: not held back by an
// earlier load that could neither read it whole nor copy it aside.
void SettingsFileResetForTest();

// Forgets every special page's owner, as a fresh process has none (the
// next install sets the built-in pages again).
void SpecialPagesResetForTest();

// How long a disk file must have been unchanged before the file server
// keeps its bytes (OSFILE_SETTLE_NS, as the program has it, unless set).
void OsFileSetSettleTimeForTest(int64_t ns);

// The flash filesystem unmounted, with no open handles, no cached entry and
// no deletions waiting, as a fresh process has it (FsInit mounts it).
void FsResetForTest();
