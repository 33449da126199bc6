// Inside the callback engine: the writers of the callback record (cbState)
// for the engine's modules other than callback.cpp (cbhttp, cbapi, cbreply,
// cbring, mqtt). They read the record directly but change it only through
// these, so that every change of a field is found by searching for the
// writers of that field. Defined in callback.cpp. Callback thread only,
// unless a function says otherwise.
#pragma once

#include "qhub/callback.h"

#include <cstddef>
#include <cstdint>

// ---- time
// The current step made progress: stepTimer = now (the time-outs of the
// exchange count from it).
void callbackNoteProgress();
// A status line arrived: the reply is not chunked until a header says so,
// and both stepTimer and replyTimer (the bound of the whole reply) are now.
void callbackNoteReplyStatus();

// ---- counter
// Sets the counter: 0 before a measuring pass, the announced length before
// the sending pass of a streamed body, 2 once an MQTT CONNECT is out.
void callbackSetCounter(uint32_t value);
// The counted writer: n bytes counted by a measuring pass (the counter
// grows), n bytes sent of a body (the counter of bytes still to send drops).
void callbackCountMeasured(uint32_t n);
void callbackCountSent(uint32_t n);

// ---- the request
// The bytes of the built body written so far (pos).
void callbackSetPos(uint16_t pos);
// The built body's opening ("\r\n", "[") has been written, or not yet.
void callbackSetBodyStarted(bool started);
// The Content-Length of a streamed body, as its measuring pass found it.
void callbackSetAnnouncedLength(uint32_t length);
// The Sec-WebSocket-Key of the upgrade request (length characters).
void callbackSetWsKey(const char *key, uint16_t length);

// ---- the line buffer
// workBuffer = the n bytes of text (cut to the buffer), terminated: the
// line just read, or what the error step shows behind its text.
void callbackSetWork(const char *text, size_t n);

// ---- authorization
// One more 401 reply (counted up to 255): the count before it.
int callbackCountAuthReply();
// A challenge the engine answers: its scheme (CallbackAuthMode), realm and,
// for digest, nonce (a new one starts the nonce count again) and opaque
// (null: none). opaque and nonce are left alone for Basic.
void callbackTakeChallenge(uint8_t mode, const char *realm, const char *nonce, const char *opaque);
// The request on this connection carried its Authorization line: a 401
// to it refuses those credentials.
void callbackNoteAuthSent();
// The nonce count after a digest Authorization line used the nonce.
void callbackSetDigestCount(uint32_t count);
// The MD5 signature of a streamed body: started, fed with the bytes sent,
// finished into signDigest.
void callbackSignStart();
void callbackSignFeed(const void *data, size_t n);
void callbackSignFinish();

// ---- redirects
// One more redirect followed in this callback: the count with it.
int callbackCountRedirect();
// The next connection goes to target ("host[:port]/path", at most
// CB_WORK_BUFFER_SIZE bytes with its zero). A server other than the one
// connected to gets no credentials it did not ask for (authServer).
void callbackRedirectTo(const char *target);

// ---- the reply body
// A "Transfer-Encoding: chunked" header: the body is read in chunks.
void callbackNoteChunked();
// A chunk-size line: the bytes of the chunk still to read (capped to the
// record's range).
void callbackStartChunk(uint32_t size);
// A "Content-Length" header: a body that is not chunked ends after length
// bytes, whether or not the server closes then.
void callbackNoteBodyLength(uint32_t length);
// n bytes of the reply body were read: of the current chunk, or of the
// body's Content-Length (nothing when neither applies).
void callbackChunkConsumed(uint32_t n);
// The reply bytes still to forward into lo0 for a reply command.
void callbackSetForwardRemaining(uint32_t bytes);

// ---- the streamed body's and the pre-pass's walk
void callbackSetItemIndex(uint16_t index);
void callbackSetItemKey(uint16_t key);

// ---- lo0, the channel and the watcher
// lo0Open for the engine, the handle kept in lo0Handle: lo0Open's result.
int callbackOpenLo0(const char **error);
// The caller closed the channel itself: the record forgets it.
void callbackDropChannel();
// Asks the main thread, the request-slot table's one owner, to hand the
// upgraded connection (its meta handle) to the HTTP server: at its next
// turn callbackMainTurn claims a slot for it, sets the channel's WebSocket
// client flags and makes the record CB_WS_ACTIVE; without a free slot it
// tries again each turn. The engine stays in CB_WS_HANDOVER meanwhile.
void callbackPostHandOver(StrymHandle meta);
// The test page sees no more of this callback (under cbState.lock).
void callbackDropWatcher();
