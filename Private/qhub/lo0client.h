// The callback client's side of the loopback channel lo0: it asks the hub's
// own HTTP server (request slot 1, bound to lo0) for /api trees, firmware
// releases and the requests a callback reply commands, without a socket.
//
// The sequence is always: lo0Open (retry on a later step while busy), write
// the request ("GET /path \r\n\r\n": a blank before the line end, no
// protocol version) with lo0Write, read the answer with lo0Read as it
// arrives, lo0IsDone, lo0Close.
//
// Threads: the callback thread only (the server side runs on the main
// thread; the channel's state word is atomic and each FIFO has its lock).
#pragma once

#include <cstdint>

// Opens lo0: 0 with *handle set (the stream handle of lo0), or -1 with
// *error "lo0 busy". A completed answer nobody consumed for 2500 ms is
// reclaimed first ("cl0se" in the log). Answers on lo0 show stored secrets
// masked.
int lo0Open(uint16_t *handle, const char **error);
// 1 when the channel is free, complete or consumed: the server has
// completed its answer (unread bytes may remain).
int lo0IsIdle();
// 1 when the answer may be taken as complete: nothing left unread and the
// server has completed it (or the channel is free).
int lo0IsDone();
// Ends the client's use: open -> client closed (the server finishes and
// frees it), complete or consumed -> free; unread answer bytes dropped.
void lo0Close();
// Request bytes, all or nothing: len, or 0 when the request FIFO lacks room.
uint16_t lo0Write(const void *data, uint16_t len);
// Free room of the request FIFO.
uint16_t lo0WriteRoom();
// Answer bytes: up to len into dst (null: dropped); the count.
uint16_t lo0Read(void *dst, uint16_t len);
// Answer bytes waiting.
uint16_t lo0Available();
