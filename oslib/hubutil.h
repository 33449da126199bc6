// Small utilities the server's layers share and that belong to no module
// of their own: the millisecond clock of time-outs, the pseudo-random
// generator of nonces, masks and reply delays, and the CRC-32 of the flash
// filesystem's entries and file tags. They sit in the base layer so that
// the HTTP server, the services and the host program all reach them.
#pragma once

#include <cstddef>
#include <cstdint>

// Milliseconds since the first call.
uint64_t ClockMs();
// Mixes a value into the pseudo-random state (the state is seeded from
// getrandom at start-up).
void PrngMix(uint32_t value);
// The next 32-bit pseudo-random value.
uint32_t PrngNext();
// CRC-32 (reflected 0xEDB88320) register after len bytes; no inversions.
uint32_t Crc32Update(uint32_t reg, const void *data, size_t len);
