// Opening a file by a path that must not leave a folder, in one resolution
// by the kernel instead of resolving every component in user space.
#pragma once

// osOpenBeneath's answer when the quick resolution cannot decide: a link
// on the way is absolute or climbs with "..", a procfs link, a loop, or a
// kernel without the facility. The caller then applies its own check.
constexpr int OS_BENEATH_UNDECIDED = -2;

// Opens rel (relative, no ".." segments needed) below the folder dir with
// open flags flags (O_CREAT is not supported). Symbolic links are followed
// while every step stays below dir. Returns the descriptor; -1 (errno set)
// when the file does not exist there or may not be opened (ENOENT,
// ENOTDIR, EACCES); OS_BENEATH_UNDECIDED for anything else.
int osOpenBeneath(const char *dir, const char *rel, int flags);
