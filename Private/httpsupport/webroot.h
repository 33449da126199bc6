// The HTTP server's file pages while the hub has no file slots of its own
// yet: plain disk files below the extra web roots of the command line (-r),
// served with their CRC-32 as entity tag. The file-slot module replaces
// these hooks when it lands.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int WEBROOT_SLOTS = 20;

// Sets the file hooks of httpHooks (open, close, size, tag, read) over the
// given roots (at most 8 are used; the texts must stay valid), and installs
// the special pages' dispatcher, which writes the bodies. Hooks that are
// already set are kept.
void WebRootInstall(const char *const *roots, int count);

// The join of a root and a request name as the file slots do it: both '/'
// and '\\' separate, "." is dropped, ".." takes back the last segment the
// name added and never climbs above the root. The length, or -1 when the
// result does not fit in size bytes.
int WebRootJoin(char *out, size_t size, const char *root, const char *name);
