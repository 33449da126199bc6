// The emulated NOR flash: a 4 MB array of 1024 pages of 4096 bytes, erased
// to 0xFF and written in 16-bit little-endian words, with a busy stamp that
// makes every erase keep the flash busy for a few milliseconds. Nothing of
// it reaches the disk; it is filled afresh at every start. Used on the main
// thread only (and at start-up): no lock.
#pragma once

#include "oslib/hub_limits.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t FLASH_SIZE = 4194304;
constexpr uint32_t FLASH_PAGE_SIZE = 4096;
constexpr uint32_t FLASH_PAGE_COUNT = FLASH_SIZE / FLASH_PAGE_SIZE;
constexpr uint32_t FLASH_ERASE_SIZE = 65536; // what Flash_erase clears
static_assert(FLASH_ERASE_SIZE % FLASH_PAGE_SIZE == 0, "an erase clears whole pages");

// Fills the whole flash with 0xFF and clears the busy stamp (start-up).
void Flash_fill();

// Sets FLASH_ERASE_SIZE bytes from the start of page to 0xFF, then the busy
// stamp. 0; -1 (nothing erased, logged) when the range passes the end.
int Flash_erase(uint16_t page);
// Sets the one page to 0xFF and the busy stamp: the filesystem's
// single-page erase. 0; -1 beyond the end.
int Flash_erasePage(uint16_t page);

// Copies count words to page * 4096 + offset (offset may run into the
// following pages). Each target word that is not 0xFFFF is reported with
// its byte index in the write and overwritten all the same. An odd offset
// is an internal check failure on standard output; the write goes on.
// 0; -1 (nothing written, logged) when the range passes the end.
int Flash_write(uint16_t page, uint16_t offset, const void *words, uint32_t count);
// Copies count words from the location into dst; the same checks. 0 or -1.
int Flash_read(uint16_t page, uint16_t offset, void *dst, uint32_t count);

// The bytes at page * 4096 + offset, len of them, in place in the memory
// (for a send that copies them out at once): null when the range passes
// the end or touches a blank page, whose memory may still hold the bytes
// it had before its erase (Flash_read gives 0xFF for them). Valid until
// the next write or erase, which only this thread makes.
const uint8_t *Flash_span(uint16_t page, uint16_t offset, uint32_t len);
// Whether a page of the memory keeps its bytes for as long as anyone holds
// it, once it has bytes: a write only fills a page erased before, and an
// erase replaces the memory of its pages by fresh memory instead of
// clearing it. A socket may then be handed the pages of a span by
// reference and send them later. False once an erase could not replace
// its pages.
bool Flash_pagesKept();

// 1 ready, 0 busy (an erase not older than FLASH_BUSY_MS); from an age of
// FLASH_BUSY_MS + 1 on it clears the stamp and answers 1.
int Flash_ready();
// The users of the flash that do not go through the calls above (the
// firmware image reader, the upload intake) first clear a stale stamp.
void Flash_clearStaleBusy();
// Sets the stamp to (clock | 1), as every erase does.
void Flash_setBusy();
// The stamp: 0 when not busy, else the low 16 bits of the clock at the last
// erase with bit 0 set.
uint16_t Flash_busyStamp();
// Read-only view of the whole memory for tests: it gives every blank page
// its bytes first, so it costs the flash's full size in resident memory.
const uint8_t *Flash_memory();
