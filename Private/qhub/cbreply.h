// Commands in a callback server's reply, and the two small stores they
// fill.
//
// Lines of the reply body that begin with "@TessaAPI:" (11 to 240
// characters without the line feed) steer the hub:
//   "#="            the "#!" counter becomes 0
//   "#!"            callback again at once (cache emptied; the fifth in a
//                   row without "#=" freezes the cache)
//   "#" key "/" v   v (at most 21 characters) stored in the reply cache
//   "+" text        text added to the cbdata list
//   anything else   an HTTP request run on the hub's own server through
//                   lo0: method, blank, path with query; a POST carries
//                   after a further blank the body length in decimal, one
//                   separator character and a multipart boundary, and that
//                   many following reply bytes are forwarded as its body.
//
// The reply cache (170 rows of a key and up to 21 bytes) carries the
// devices' firmware releases into the compact API body; the cbdata list
// (quoted texts joined by commas, at most 4100 characters of content)
// names files fetched into the next API body and is shown by cbdata.txt.
// Keys sent by a server are looked up among the texts the hub already
// knows, never added: a server cannot fill the string table.
//
// Threads: the parser and the command state run on the callback thread;
// the stores are also read by cbdata.txt and emptied by the encoding's
// setter on the main thread, so every access takes their lock.
#pragma once

#include "oslib/hub_limits.h"
#include "qapi/qapi.h"

#include <cstddef>
#include <cstdint>

constexpr int REPLY_CACHE_ROWS = 170;
constexpr int REPLY_CACHE_DATA = 21;
// "#!" commands in a row before the cache is frozen.
constexpr int REPLY_RERUN_LIMIT = 4;
constexpr size_t CBDATA_MAX = 4100;
constexpr size_t CB_REPLY_LINE_MAX = 240;
constexpr size_t CB_REPLY_LINE_MIN = 11;
constexpr const char CB_REPLY_PREFIX[] = "@TessaAPI:";
constexpr size_t CB_REPLY_PREFIX_LEN = 10;
// Longest request a command can put into lo0 (the request FIFO's size).
constexpr size_t CB_COMMAND_REQUEST_MAX = 192;

// ---------------------------------------------------------------- reply cache

struct ReplyCacheRow {
    qHashRef key;
    uint8_t length;
    char data[REPLY_CACHE_DATA];
};

// Count, "#!" counter and frozen flag 0 (hub start, encoding changed).
void replyCacheClear();
// Stores data under key: 1, or 0 when the cache is frozen. A row with the
// same key is replaced; a new key when all rows are used empties and
// freezes the cache, the new entry becoming its only row. length is cut
// to REPLY_CACHE_DATA.
int replyCachePut(qHashRef key, const char *data, size_t length);
int replyCacheCount();
bool replyCacheFrozen();
int replyCacheRerunCount();
// Row i (0 = first), false when there is none.
bool replyCacheRow(int i, ReplyCacheRow *out);
// The last row with that key, false when none.
bool replyCacheFind(qHashRef key, ReplyCacheRow *out);
// The "#!" rule: rows emptied, then the counter raised while below
// REPLY_RERUN_LIMIT, else the cache frozen.
void replyCacheRerun();
// "#=": the counter becomes 0.
void replyCacheResetRerun();
// Freezes the cache (a firmware pre-pass answer that is no "OK"): no more
// rows are stored and the API body gives no hints.
void replyCacheFreeze();

// ---------------------------------------------------------------- cbdata list

void cbDataClear();
// Adds "text" (quoted, comma-separated) unless the list already holds it
// as a whole item or the list's length plus the text's would pass
// CBDATA_MAX: 1 added, 0 not.
int cbDataAdd(const char *text, size_t length);
uint16_t cbDataLength();
// Copies up to max bytes of the list text from offset on; the count.
uint16_t cbDataCopy(uint16_t offset, char *out, uint16_t max);
// The next item's text (without quotes) from *cursor on, terminated, into
// out (size bytes; a longer item is cut); *cursor moves past it. false at
// the end.
bool cbDataNext(uint16_t *cursor, char *out, size_t size);

// ---------------------------------------------------------------- parser

enum CbReplyAction : uint8_t {
    CB_REPLY_NONE = 0,
    CB_REPLY_RERUN = 1,   // "#!": start again at once
    CB_REPLY_REQUEST = 2, // request (in request) to run on lo0
};

struct CbReplyCommand {
    uint8_t action;
    uint16_t requestLength;
    uint32_t forwardLength; // POST body bytes following in the reply
    char request[CB_COMMAND_REQUEST_MAX + 64];
    bool tooLong; // the request would not fit lo0's request FIFO
};

// Line assembly across reads and chunks.
struct CbReplyParser {
    char line[CB_REPLY_LINE_MAX + 2];
    uint16_t length;
    bool skipping; // inside a line longer than CB_REPLY_LINE_MAX
};

void cbReplyParserReset(CbReplyParser *p);

// Feeds reply-body bytes: complete lines are examined, commands that only
// change the stores are done here. A command that needs the engine (a
// request or "#!") stops the feed right after its line feed, with *cmd
// filled; the return value is then the bytes up to and including that line
// feed, otherwise n. cmd->action is CB_REPLY_NONE when nothing needs the
// engine.
size_t cbReplyFeed(CbReplyParser *p, const char *data, size_t n, CbReplyCommand *cmd);

// Installs the parser, the command state and the 2xx hook into the engine
// (callbackReplyHooks). Before the callback thread starts.
void callbackInstallReplyHooks();
