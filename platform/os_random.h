// Random bytes from the kernel, for values a peer must not guess (nonces,
// client nonces, seeds).
#pragma once

#include <cstddef>

// Fills buf with len random bytes from the kernel's generator (getrandom),
// waiting for it to be seeded at boot if need be. Returns 0, or -1 with
// errno set when the kernel gives fewer bytes (buf's content is then
// unspecified).
int osRandomBytes(void *buf, size_t len);
