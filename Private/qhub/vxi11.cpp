#include "qhub/vxi11.h"

#include "httpsupport/httpauth.h"
#include "httpsupport/strym.h"
#include "oslib/hublog.h"
#include "oslib/nic_os.h"
#include "qhub/routing.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

constexpr uint32_t RPC_CALL = 0;
constexpr uint32_t RPC_VERSION = 2;
constexpr uint32_t RPC_LAST_FRAGMENT = 0x80000000u;
constexpr uint32_t RPC_LENGTH_MASK = 0x7FFFFFFFu;
constexpr int REPLY_HEADER_WORDS = 8; // mark, xid, reply, accepted, verifier (2), success, first result
constexpr int ACCEPT_WORD = 6;        // the accept state, the last header word before any result
constexpr uint32_t REPLY_HEADER_BYTES = 28;
// device_read's result words: error, reason, data length.
constexpr uint32_t READ_RESULT_BYTES = 12;
// Room a reply needs at least before its call is taken: the header, three
// result words and a piece of an answer (a device_read sends as much as
// the room then takes).
constexpr uint16_t REPLY_ROOM = 4 * REPLY_HEADER_WORDS + 12 + 64;
// Byte offsets in the record (mark included) of the variable parts.
constexpr uint32_t LINK_NAME_OFFSET = 60;
constexpr uint32_t WRITE_DATA_OFFSET = 64;
static_assert(VXI_RECORD_MAX == WRITE_DATA_OFFSET - 4 + VXI_MESSAGE_MAX);
static_assert(VXI_RECORD_MAX + 4 * VXI_RECORD_FRAGMENTS <= NIC_RX_FIFO_SIZE,
              "a whole record, in all its fragments, must fit the receive FIFO");
constexpr size_t NAME_PREFIX = 4;  // "inst"
constexpr size_t NAMED_PREFIX = 5; // "Named"
// Longest path the device relay can put behind "GET ".
constexpr size_t PATH_MAX_SIZE = HTTP_TEXT_SIZE - 4;
constexpr char IDN_QUERY[] = "*IDN?";
constexpr char IDN_PATH[] = "/api/module/serialNumber";

// The call's words: mark, header and arguments, with the first 16 in host
// order and the rest as received.
struct Record {
    uint32_t words[VXI_RECORD_WORDS];
    uint32_t bytes; // mark included
};

void dump(const Record &rec)
{
    LogPrintf("%c", '\n');
    uint32_t count = (rec.bytes + 3) / 4;
    for (uint32_t i = 0; i < count; i++) {
        LogPrintf(" %08x", rec.words[i]);
        if (i % 4 == 3 || i + 1 == count)
            LogPrintf("\n");
    }
}

void logCall(const Record &rec, const char *text)
{
    LogStr(text);
    dump(rec);
}

int refuse(const Record &rec, const char *text)
{
    logCall(rec, text);
    return -1;
}

// Writes a reply: the header with its accept state, then `converted` words
// from index 7 on turned to network order, and the bytes after them up to
// `after` bytes past the header.
void writeReply(HttpReq *req, uint32_t *words, uint32_t acceptStat, int converted, uint32_t after)
{
    words[W_MARK] = RPC_LAST_FRAGMENT + (REPLY_HEADER_BYTES - 4) + after;
    words[2] = 1; // reply
    words[3] = 0; // accepted
    words[4] = 0; // verifier AUTH_NULL
    words[5] = 0;
    words[ACCEPT_WORD] = acceptStat;
    // The xid (word 1) went back to host order with the others.
    for (int i = 0; i <= ACCEPT_WORD + converted; i++)
        words[i] = htonl(words[i]);
    StrymHandle h = req->handle.load();
    StrymWrite(h, words, uint16_t(REPLY_HEADER_BYTES + after));
    StrymFlush(h);
}

// An accepted call that has no results for this program, version or
// procedure: the state alone (procedure 0's empty success among them).
int replyState(HttpReq *req, Record &rec, uint32_t acceptStat)
{
    writeReply(req, rec.words, acceptStat, 0, 0);
    return 0;
}

// The versions of the program that are served, the call's one not among
// them.
int replyMismatch(HttpReq *req, Record &rec, uint32_t low, uint32_t high)
{
    logCall(rec, "Unsupported RPC program/version:");
    rec.words[REPLY_HEADER_WORDS - 1] = low;
    rec.words[REPLY_HEADER_WORDS] = high;
    writeReply(req, rec.words, RPC_PROG_MISMATCH, 2, 8);
    return 0;
}

// ---------------------------------------------------------------- the connection's state

struct VxiLinkEntry {
    uint32_t id; // 0: free
    uint16_t slot;
    uint64_t generation; // the slot's when the link was made
};

// What a connection keeps between its records, by request slot. A slot's
// next connection starts afresh (claims tells them apart).
struct VxiConn {
    uint32_t claims;
    uint32_t lastId; // ids are never given twice on a connection
    VxiLinkEntry links[VXI_LINKS_PER_CONNECTION];
    // The message being gathered: its link (0 none), its bytes.
    uint32_t gatherLink;
    uint16_t gatherLength;
    bool gatherOverflow; // longer than VXI_MESSAGE_MAX: refused at its END
    bool gatherDropped;  // a record was refused: the rest up to END is too
    char gather[VXI_MESSAGE_MAX];
    uint32_t skip; // bytes of an over-long record still to drop
    // The device request under way (its link, 0 none), and whether its
    // answer is still wanted.
    uint32_t runningLink;
    bool runningStale;
    // A message answered and waiting to run (its link, 0 none).
    uint32_t queuedLink;
    bool queuedStale;
    uint16_t queuedSlot;
    uint64_t queuedGeneration;
    int queuedLength;
    char queuedPath[PATH_MAX_SIZE];
    uint32_t answerLink;  // the link of the answer in the slot's capture
    uint32_t answerError; // not 0: its request failed, its read gets this
    // A device_read waiting for the answer of the request under way or
    // queued.
    bool readWaiting;
    uint32_t readXid;
    uint32_t readLink;
    uint32_t readSize;
    uint32_t readDeadline; // HttpNow()
    // The write that would end a message while one is queued waits in the
    // stream until its io_timeout (then "I/O timeout", nothing taken).
    bool writeWaiting;
    bool writeTimedOut;
    uint32_t writeDeadline;
};

VxiConn conns[HTTP_SLOT_COUNT];
// A link was refused for want of slots, and none has been granted since:
// a crowd of newcomers is logged once.
bool crowdLogged = false;

VxiConn &connOf(const HttpReq *req)
{
    VxiConn &c = conns[ReqSlotIndex(req)];
    if (c.claims != req->claims) {
        c = VxiConn{};
        c.claims = req->claims;
    }
    return c;
}

VxiLinkEntry *findLink(VxiConn &c, uint32_t id)
{
    if (id == 0)
        return nullptr;
    for (VxiLinkEntry &l : c.links)
        if (l.id == id)
            return &l;
    return nullptr;
}

// The link when it still reaches the device it was made to.
VxiLinkEntry *liveLink(VxiConn &c, uint32_t id)
{
    VxiLinkEntry *l = findLink(c, id);
    return l && proxySlotGeneration(l->slot) == l->generation ? l : nullptr;
}

bool holdsLiveLink(VxiConn &c)
{
    for (VxiLinkEntry &l : c.links)
        if (l.id != 0 && proxySlotGeneration(l.slot) == l.generation)
            return true;
    return false;
}

// The number the hub's log gives a link: its device's slot.
int linkNumber(VxiConn &c, uint32_t id)
{
    VxiLinkEntry *l = findLink(c, id);
    return l ? int(l->slot) : int(id >> 16 & 0x7F);
}

void dropGather(VxiConn &c)
{
    c.gatherLink = 0;
    c.gatherLength = 0;
    c.gatherOverflow = false;
    c.gatherDropped = false;
}

// Drops the answer that waits for the link's reads (0: any link's), or
// that the request under way will bring.
void dropAnswer(HttpReq *req, VxiConn &c, uint32_t link)
{
    if (c.runningLink && (link == 0 || c.runningLink == link))
        c.runningStale = true;
    if (req->captureWaiting && (link == 0 || c.answerLink == link))
        ReqCaptureClear(req);
}

bool pastDeadline(uint32_t deadline) { return int32_t(HttpNow() - deadline) >= 0; }

// ---------------------------------------------------------------- records

// Drops what is left of an over-long record: true once it is all gone.
bool skipRecord(HttpReq *req, VxiConn &c)
{
    StrymHandle h = req->handle.load();
    while (c.skip > 0) {
        uint32_t n = std::min<uint32_t>({StrymRxAvail(h), c.skip, 0xFFFF});
        if (n == 0)
            return false;
        StrymRead(h, nullptr, uint16_t(n));
        c.skip -= n;
    }
    return true;
}

// A device_write of more data than a message may hold: its header is
// read, its data dropped as it comes. Within what the link offers and
// without END it is taken, and its message refused at its END (a client
// goes on with the rest of a message only while its records are taken);
// otherwise it is refused now (error 5) with the message it belongs to.
// 0 wait, 1 answered, -1 not such a call (the connection ends without a
// message, as for any record too long to read).
int refuseLongWrite(HttpReq *req, VxiConn &c, uint32_t length)
{
    StrymHandle h = req->handle.load();
    Record rec{};
    rec.bytes = WRITE_DATA_OFFSET;
    if (StrymPeek(h, rec.words, uint16_t(rec.bytes), 0) < rec.bytes)
        return 0;
    for (int i = 0; i < VXI_CONVERTED_WORDS; i++)
        rec.words[i] = ntohl(rec.words[i]);
    uint32_t *w = rec.words;
    if (w[W_TYPE] != RPC_CALL || w[W_RPCVERS] != RPC_VERSION || w[W_CRED_FLAVOR] != 0 || w[W_CRED_LEN] != 0 ||
        w[W_VERF_FLAVOR] != 0 || w[W_VERF_LEN] != 0 || w[W_PROG] != VXI_CORE_PROGRAM || w[W_VERS] != VXI_CORE_VERSION ||
        w[W_PROC] != VXI_DEVICE_WRITE)
        return -1;
    if (StrymTxFree(h) < REPLY_ROOM)
        return 0;
    uint32_t link = w[W_ARG0];
    uint32_t n = w[W_ARG0 + 4];
    bool end = w[W_ARG0 + 3] & VXI_FLAG_END;
    uint32_t error = VXI_ERR_PARAMETER;
    uint32_t taken = 0;
    if (!liveLink(c, link)) {
        if (c.gatherLink == link)
            dropGather(c);
        error = VXI_ERR_INVALID_LINK;
    } else if (c.gatherLink != 0 && c.gatherLink != link) {
        LogStr("VXI-11 write refused: another link's message is not complete\n");
    } else if (n <= VXI_MAX_RECV_SIZE && !end) {
        c.gatherLink = link;
        c.gatherOverflow = true;
        error = VXI_OK;
        taken = n;
    } else {
        LogPrintf("VXI-11 write refused: %u data bytes in one record, more than a message may hold (%d)\n", n,
                  VXI_MESSAGE_MAX);
        // Nothing of the message it belongs to may run: its tail alone
        // would be another command.
        if (end) {
            dropGather(c);
        } else {
            c.gatherLink = link;
            c.gatherDropped = true;
        }
    }
    w[REPLY_HEADER_WORDS] = taken;
    vxiRpcReply(req, w, 1, 4, error);
    c.skip = length + 4;
    skipRecord(req, c);
    return 1;
}

uint32_t peekMark(StrymHandle h, uint32_t offset, bool *got)
{
    uint8_t mark[4];
    *got = StrymPeek(h, mark, 4, uint16_t(offset)) == 4;
    return uint32_t(mark[0]) << 24 | uint32_t(mark[1]) << 16 | uint32_t(mark[2]) << 8 | mark[3];
}

// Where a record's fragments lie (RFC 5531 record marking: a fragment's
// mark without the last-fragment bit has more behind it): the record's
// length after its marks, and its bytes in the stream, marks included.
// 1 all there, 0 wait, -1 longer than VXI_RECORD_MAX or in more than
// VXI_RECORD_FRAGMENTS fragments.
int scanFragments(StrymHandle h, uint32_t *length, uint32_t *wire)
{
    uint32_t at = 0, total = 0;
    for (int i = 0; i < VXI_RECORD_FRAGMENTS; i++) {
        bool got = false;
        uint32_t mark = peekMark(h, at, &got);
        if (!got)
            return 0;
        uint32_t n = mark & RPC_LENGTH_MASK;
        if (n > VXI_RECORD_MAX - total)
            return -1;
        total += n;
        at += 4 + n;
        if (mark & RPC_LAST_FRAGMENT) {
            *length = total;
            *wire = at;
            uint8_t last = 0;
            return at == 4 || StrymPeek(h, &last, 1, uint16_t(at - 1)) == 1 ? 1 : 0;
        }
    }
    return -1;
}

// Takes a whole record from the stream, its fragments joined: 1 taken, 0
// wait (or an over-long write answered), -1 refused (too long, or too
// short to hold a call header).
int takeRecord(HttpReq *req, VxiConn &c, Record *rec)
{
    if (!skipRecord(req, c))
        return 0;
    StrymHandle h = req->handle.load();
    bool got = false;
    uint32_t first = peekMark(h, 0, &got);
    if (!got)
        return 0;
    uint32_t length = first & RPC_LENGTH_MASK;
    if ((first & RPC_LAST_FRAGMENT) && length > VXI_RECORD_MAX)
        return refuseLongWrite(req, c, length) < 0 ? -1 : 0;
    uint32_t wire = 0;
    int whole = scanFragments(h, &length, &wire);
    if (whole <= 0)
        return whole;
    // The answer is written in the same turn: wait until it fits.
    if (StrymTxFree(h) < REPLY_ROOM)
        return 0;
    memset(rec, 0, sizeof *rec);
    rec->bytes = length + 4;
    char *into = reinterpret_cast<char *>(rec->words) + 4;
    for (uint32_t at = 0; at < wire;) {
        uint32_t n = peekMark(h, at, &got) & RPC_LENGTH_MASK;
        StrymPeek(h, into, uint16_t(n), uint16_t(at + 4));
        into += n;
        at += 4 + n;
    }
    StrymRead(h, nullptr, uint16_t(wire));
    for (int i = 1; i < VXI_CONVERTED_WORDS; i++)
        rec->words[i] = ntohl(rec->words[i]);
    rec->words[W_MARK] = RPC_LAST_FRAGMENT | length;
    if (length < VXI_RECORD_MIN)
        return refuse(*rec, "Invalid RPCv2 packet:");
    return 1;
}

// The bytes of a variable-length argument at offset, when its announced
// length lies inside the record.
bool argumentFits(const Record &rec, uint32_t offset, uint32_t length)
{
    return offset <= rec.bytes && length <= rec.bytes - offset;
}

const char *argumentBytes(const Record &rec, uint32_t offset)
{
    return reinterpret_cast<const char *>(rec.words) + offset;
}

bool hasControlBytes(const char *data, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (uint8_t(data[i]) < 0x20 || uint8_t(data[i]) >= 0x7F)
            return true;
    return false;
}

// Several commands in one message (SCPI's ';' outside a quoted text).
bool isCompound(const char *data, size_t n)
{
    bool quoted = false;
    for (size_t i = 0; i < n; i++) {
        if (data[i] == '"')
            quoted = !quoted;
        else if (data[i] == ';' && !quoted)
            return true;
    }
    return false;
}

// A new link in the connection's table: its id, or 0 when the table is
// full or every id was given.
uint32_t addLink(VxiConn &c, uint16_t slot, uint64_t generation)
{
    for (VxiLinkEntry &l : c.links) {
        if (l.id != 0)
            continue;
        if (c.lastId == UINT32_MAX)
            return 0;
        l = {++c.lastId, slot, generation};
        return l.id;
    }
    return 0;
}

int createLink(HttpReq *req, VxiConn &c, Record &rec)
{
    uint32_t *w = rec.words;
    uint32_t nameLength = w[W_ARG0 + 3];
    if (!argumentFits(rec, LINK_NAME_OFFSET, nameLength))
        return refuse(rec, "Invalid VXI-11 argument length:");
    const char *name = argumentBytes(rec, LINK_NAME_OFFSET) + NAME_PREFIX;
    size_t n = nameLength > NAME_PREFIX ? nameLength - NAME_PREFIX : 0;
    uint16_t slot = PROXY_NONE;
    if (n >= NAMED_PREFIX && strncasecmp(name, "Named", NAMED_PREFIX) == 0)
        slot = proxySlotFind(name + NAMED_PREFIX, int(n - NAMED_PREFIX), false);
    else
        slot = proxySlotFind(name, int(n), true);
    uint64_t generation = slot == PROXY_NONE ? 0 : proxySlotGeneration(slot);
    uint32_t error = generation == 0 ? VXI_ERR_INVALID_ADDRESS : VXI_OK;
    if (HttpAuthUserHa1()) {
        LogStr("VXI-11 link refused: VXI-11 has no authentication and a user password is set\n");
        error = VXI_ERR_NOT_ACCESSIBLE;
    }
    uint32_t link = 0;
    if (error == VXI_OK && !holdsLiveLink(c)) {
        if (ReqLongHeldCount(req) >= HTTP_LONG_HELD_SLOTS) {
            // A session that would take the last slot for requests that
            // end: the newcomer is refused, never a session that works.
            if (!crowdLogged)
                LogPrintf("VXI-11 link refused: %d of the %d request slots are held by links and streams, the most "
                          "they may hold\n",
                          HTTP_LONG_HELD_SLOTS, HTTP_SLOT_COUNT - HTTP_FIRST_TCP_SLOT);
            crowdLogged = true;
            error = VXI_ERR_OUT_OF_RESOURCES;
        } else {
            crowdLogged = false;
        }
    }
    if (error == VXI_OK) {
        link = addLink(c, slot, generation);
        if (link == 0) {
            LogStr("VXI-11 link refused: the connection holds all the links it may\n");
            error = VXI_ERR_OUT_OF_RESOURCES;
        }
    }
    w[REPLY_HEADER_WORDS] = link;
    w[REPLY_HEADER_WORDS + 1] = VXI_PORT;
    w[REPLY_HEADER_WORDS + 2] = VXI_MAX_RECV_SIZE;
    vxiRpcReply(req, w, 3, 12, error);
    return 0;
}

void replyReadError(HttpReq *req, uint32_t xid, uint32_t error)
{
    uint32_t out[REPLY_HEADER_WORDS + 2];
    out[W_XID] = xid;
    out[REPLY_HEADER_WORDS] = 0;
    out[REPLY_HEADER_WORDS + 1] = 0;
    vxiRpcReply(req, out, 2, 8, error);
}

// Answers a device_read with the next piece of the waiting answer: as much
// as was asked for, the reply's room and the piece size allow, END with
// the answer's last byte; or with the error of a request that failed.
// false when the reply does not fit yet.
bool sendPiece(HttpReq *req, uint32_t xid, uint32_t asked)
{
    uint32_t free = StrymTxFree(req->handle.load());
    if (free < REPLY_ROOM)
        return false;
    VxiConn &c = connOf(req);
    if (c.answerError != VXI_OK) {
        // A device that failed its request as it left is seen gone later.
        uint32_t error = liveLink(c, c.answerLink) ? c.answerError : VXI_ERR_INVALID_LINK;
        ReqCaptureClear(req);
        c.answerError = VXI_OK;
        replyReadError(req, xid, error);
        return true;
    }
    if (req->captureTaken == 0)
        while (req->captureTaken < req->captureLength &&
               (req->capture[req->captureTaken] == '\r' || req->capture[req->captureTaken] == '\n'))
            req->captureTaken++;
    uint32_t left = uint32_t(req->captureLength - req->captureTaken);
    uint32_t room = free - (REPLY_HEADER_BYTES + READ_RESULT_BYTES);
    uint32_t n = std::min({left, asked, room & ~3u, VXI_READ_PIECE});
    uint32_t reason = n == asked ? VXI_REASON_REQCNT : 0;
    if (n == left) {
        req->captureWaiting = false;
        reason |= VXI_REASON_END;
    }
    uint32_t out[REPLY_HEADER_WORDS + 2 + VXI_READ_PIECE / 4];
    out[W_XID] = xid;
    out[REPLY_HEADER_WORDS] = reason;
    out[REPLY_HEADER_WORDS + 1] = n;
    uint32_t padded = (n + 3) & ~3u;
    uint8_t *data = reinterpret_cast<uint8_t *>(out + REPLY_HEADER_WORDS + 2);
    memset(data, 0, padded);
    memcpy(data, req->capture + req->captureTaken, n);
    req->captureTaken = uint16_t(req->captureTaken + n);
    vxiRpcReply(req, out, 2, 8 + padded, VXI_OK);
    return true;
}

// A read whose time ran out before its answer came: "I/O timeout", and the
// answer it waited for is dropped when it comes.
void timeOutRead(HttpReq *req, VxiConn &c)
{
    c.readWaiting = false;
    if (c.runningLink == c.readLink)
        c.runningStale = true;
    if (c.queuedLink == c.readLink)
        c.queuedStale = true;
    replyReadError(req, c.readXid, VXI_ERR_IO_TIMEOUT);
}

int deviceRead(HttpReq *req, VxiConn &c, Record &rec)
{
    uint32_t *w = rec.words;
    uint32_t link = w[W_ARG0];
    bool live = liveLink(c, link) != nullptr;
    bool here = req->captureWaiting && c.answerLink == link;
    if (here && live) {
        // takeRecord saw to the reply's room.
        sendPiece(req, w[W_XID], w[W_ARG0 + 1]);
        return 0;
    }
    if (here) {
        ReqCaptureClear(req);
        replyReadError(req, w[W_XID], VXI_ERR_INVALID_LINK);
        return 0;
    }
    bool coming = (c.runningLink == link && !c.runningStale) || (c.queuedLink == link && !c.queuedStale);
    if (live && coming) {
        c.readWaiting = true;
        c.readXid = w[W_XID];
        c.readLink = link;
        c.readSize = w[W_ARG0 + 1];
        c.readDeadline = HttpNow() + std::min(w[W_ARG0 + 2], uint32_t(INT32_MAX));
        return 0;
    }
    LogPrintf("DEVICE_READ from inst%d is OUT OF CONTEXT!", linkNumber(c, link));
    dump(rec);
    replyReadError(req, w[W_XID], live ? VXI_ERR_IO_TIMEOUT : VXI_ERR_INVALID_LINK);
    return 0;
}

void replyWriteError(HttpReq *req, uint32_t *words, uint32_t error)
{
    words[REPLY_HEADER_WORDS] = 0;
    vxiRpcReply(req, words, 1, 4, error);
}

// A write's answer: the error, or success and the bytes taken.
int answerWrite(HttpReq *req, uint32_t *words, uint32_t error, uint32_t received)
{
    if (error != VXI_OK) {
        replyWriteError(req, words, error);
        return 0;
    }
    words[REPLY_HEADER_WORDS] = received;
    vxiRpcReply(req, words, 1, 4, VXI_OK);
    return 0;
}

// A whole message (line ends trimmed): the request it becomes is queued to
// run. The error of the write that ended it.
uint32_t takeMessage(HttpReq *req, VxiConn &c, VxiLinkEntry &l, const char *data, size_t n)
{
    if (n == 0) {
        // Line ends alone (a client's line end sent in a record of its
        // own): no command, and the answer that waits stays for its read.
        return VXI_OK;
    }
    if (hasControlBytes(data, n)) {
        // A line end inside the data would start a header line of the
        // request the device gets.
        LogStr("VXI-11 write refused: control bytes in the data\n");
        return VXI_ERR_PARAMETER;
    }
    if (isCompound(data, n)) {
        // Its parts would be one request's path and value: the second
        // command would become part of the first one's value.
        LogStr("VXI-11 write refused: several commands joined by ';' (send them one by one)\n");
        return VXI_ERR_PARAMETER;
    }
    char path[PATH_MAX_SIZE];
    int length = vxiBuildPath(data, n, path, sizeof path);
    if (length < 0) {
        LogStr("VXI-11 write refused: its request path would be too long\n");
        return VXI_ERR_PARAMETER;
    }
    if (length > 0 && HttpAuthAdminHa1() && memchr(path, '?', size_t(length))) {
        LogStr("VXI-11 write refused: VXI-11 has no authentication and an admin password is set\n");
        return VXI_ERR_NOT_ACCESSIBLE;
    }
    // A new message makes the answer of the last one moot.
    dropAnswer(req, c, 0);
    if (length == 0)
        return VXI_OK;
    memcpy(c.queuedPath, path, size_t(length) + 1);
    c.queuedLength = length;
    c.queuedLink = l.id;
    c.queuedStale = false;
    c.queuedSlot = l.slot;
    c.queuedGeneration = l.generation;
    return VXI_OK;
}

// The gathered message, whole: the request it becomes is queued. The
// error of the write that ended it.
uint32_t finishMessage(HttpReq *req, VxiConn &c, VxiLinkEntry &l)
{
    if (c.gatherOverflow) {
        LogStr("VXI-11 write refused: its request path would be too long\n");
        return VXI_ERR_PARAMETER;
    }
    size_t n = c.gatherLength;
    while (n > 0 && (c.gather[n - 1] == '\n' || c.gather[n - 1] == '\r'))
        n--;
    return takeMessage(req, c, l, c.gather, n);
}

// One record of a message: gathered until the record with END, then the
// message is taken as one command. Every record is answered at once. The
// link offers records large enough for any message the hub takes
// (VXI_MAX_RECV_SIZE), so END always ends one: pyvisa-py sets END on
// every record of a message of up to 1024 bytes.
int deviceWrite(HttpReq *req, VxiConn &c, Record &rec)
{
    uint32_t *w = rec.words;
    uint32_t link = w[W_ARG0];
    uint32_t received = w[W_ARG0 + 4];
    const char *data = argumentBytes(rec, WRITE_DATA_OFFSET);
    bool end = w[W_ARG0 + 3] & VXI_FLAG_END;
    VxiLinkEntry *l = liveLink(c, link);
    if (c.writeTimedOut) {
        // The message it ends found no room to wait for its request.
        c.writeTimedOut = false;
        if (c.gatherLink == 0 || c.gatherLink == link)
            dropGather(c);
        replyWriteError(req, w, VXI_ERR_IO_TIMEOUT);
        return 0;
    }
    if (!l) {
        if (c.gatherLink == link)
            dropGather(c);
        replyWriteError(req, w, VXI_ERR_INVALID_LINK);
        return 0;
    }
    if (c.gatherLink != 0 && c.gatherLink != link) {
        LogStr("VXI-11 write refused: another link's message is not complete\n");
        replyWriteError(req, w, VXI_ERR_PARAMETER);
        return 0;
    }
    uint32_t error = VXI_OK;
    if (HttpAuthUserHa1()) {
        LogStr("VXI-11 write refused: VXI-11 has no authentication and a user password is set\n");
        error = VXI_ERR_NOT_ACCESSIBLE;
        c.gatherDropped = true;
    } else if (c.gatherDropped) {
        error = VXI_ERR_PARAMETER;
    } else if (c.gatherLength + received > VXI_MESSAGE_MAX) {
        c.gatherOverflow = true;
    } else {
        memcpy(c.gather + c.gatherLength, data, received);
        c.gatherLength = uint16_t(c.gatherLength + received);
    }
    if (!end) {
        c.gatherLink = link;
        return answerWrite(req, w, error, received);
    }
    if (error == VXI_OK)
        error = finishMessage(req, c, *l);
    dropGather(c);
    return answerWrite(req, w, error, received);
}

// Everything the link has under way: its answer, its request's, its
// queued message and the one being gathered.
void clearLink(HttpReq *req, VxiConn &c, uint32_t link)
{
    dropAnswer(req, c, link);
    if (c.queuedLink == link)
        c.queuedLink = 0;
    if (c.gatherLink == link)
        dropGather(c);
}

int destroyLink(HttpReq *req, VxiConn &c, Record &rec)
{
    uint32_t link = rec.words[W_ARG0];
    if (VxiLinkEntry *l = findLink(c, link)) {
        clearLink(req, c, link);
        l->id = 0;
    }
    vxiRpcReply(req, rec.words, 0, 0, VXI_OK);
    return 0;
}

// The operations the hub does not support: "operation not supported" on a
// link that is valid, with the call logged; as many result words as the
// procedure's reply has, all 0 after the error.
int notSupported(HttpReq *req, VxiConn &c, Record &rec, int further, bool hasLink)
{
    logCall(rec, "Unsupported VXI-11 procedure:");
    uint32_t *w = rec.words;
    uint32_t error = !hasLink || liveLink(c, w[W_ARG0]) ? VXI_ERR_NOT_SUPPORTED : VXI_ERR_INVALID_LINK;
    for (int i = 0; i < further; i++)
        w[REPLY_HEADER_WORDS + i] = 0;
    vxiRpcReply(req, w, further, uint32_t(4 * further), error);
    return 0;
}

int vxiCall(HttpReq *req, VxiConn &c, Record &rec)
{
    uint32_t *w = rec.words;
    switch (w[W_PROC]) {
    case RPC_PROC_NULL:
        return replyState(req, rec, RPC_SUCCESS);
    case VXI_CREATE_LINK:
        return createLink(req, c, rec);
    case VXI_DEVICE_WRITE:
        if (!argumentFits(rec, WRITE_DATA_OFFSET, w[W_ARG0 + 4]))
            return refuse(rec, "Invalid VXI-11 argument length:");
        return deviceWrite(req, c, rec);
    case VXI_DEVICE_READ:
        return deviceRead(req, c, rec);
    case VXI_DEVICE_CLEAR: {
        // Nothing is queued at the device between requests: clearing is
        // dropping what the link has under way.
        bool live = liveLink(c, w[W_ARG0]) != nullptr;
        if (live)
            clearLink(req, c, w[W_ARG0]);
        vxiRpcReply(req, w, 0, 0, live ? VXI_OK : VXI_ERR_INVALID_LINK);
        return 0;
    }
    case VXI_DESTROY_LINK:
        return destroyLink(req, c, rec);
    case VXI_READ_STB:     // error and status byte
    case VXI_DEVICE_DOCMD: // error and an empty data_out
        return notSupported(req, c, rec, 1, true);
    case VXI_DEVICE_TRIGGER:
    case VXI_DEVICE_REMOTE:
    case VXI_DEVICE_LOCAL:
    case VXI_DEVICE_LOCK:
    case VXI_DEVICE_UNLOCK:
    case VXI_ENABLE_SRQ:
        return notSupported(req, c, rec, 0, true);
    case VXI_CREATE_INTR_CHAN:
    case VXI_DESTROY_INTR_CHAN:
        return notSupported(req, c, rec, 0, false);
    default:
        logCall(rec, "Unsupported VXI-11 procedure:");
        return replyState(req, rec, RPC_PROC_UNAVAIL);
    }
}

int abortCall(HttpReq *req, VxiConn &c, Record &rec)
{
    switch (rec.words[W_PROC]) {
    case RPC_PROC_NULL:
        return replyState(req, rec, RPC_SUCCESS);
    case VXI_DEVICE_ABORT:
        return notSupported(req, c, rec, 0, true);
    default:
        logCall(rec, "Unsupported VXI-11 procedure:");
        return replyState(req, rec, RPC_PROC_UNAVAIL);
    }
}

int portmapCall(HttpReq *req, Record &rec)
{
    uint32_t *w = rec.words;
    if (w[W_PROC] == RPC_PROC_NULL)
        return replyState(req, rec, RPC_SUCCESS);
    if (w[W_PROC] != PMAP_PROC_GETPORT) {
        logCall(rec, "Unsupported PortMap procedure:");
        return replyState(req, rec, RPC_PROC_UNAVAIL);
    }
    uint32_t port = VXI_PORT;
    if (w[W_ARG0] != VXI_CORE_PROGRAM || w[W_ARG0 + 1] != VXI_CORE_VERSION || w[W_ARG0 + 2] != PMAP_PROTO_TCP) {
        // Port 0: no such service is registered here.
        logCall(rec, "PORTMAP req for an unknown service:");
        port = 0;
    }
    vxiRpcReply(req, w, 0, 0, port);
    return 0;
}

// rpcbind's GETADDR: the VXI-11 core channel as "a.b.c.d.p1.p2", at the
// address the client reached the hub at; "" (not registered) for anything
// else.
int rpcbindCall(HttpReq *req, Record &rec)
{
    uint32_t *w = rec.words;
    if (w[W_PROC] == RPC_PROC_NULL)
        return replyState(req, rec, RPC_SUCCESS);
    if (w[W_PROC] != RPCB_PROC_GETADDR) {
        logCall(rec, "Unsupported PortMap procedure:");
        return replyState(req, rec, RPC_PROC_UNAVAIL);
    }
    constexpr uint32_t NETID_OFFSET = 56;
    // "tcp" and its padding, in one of the words turned to host order.
    constexpr uint32_t NETID_TCP = uint32_t('t') << 24 | uint32_t('c') << 16 | uint32_t('p') << 8;
    static_assert(NETID_OFFSET / 4 < VXI_CONVERTED_WORDS);
    uint32_t netidLength = w[W_ARG0 + 2];
    if (!argumentFits(rec, NETID_OFFSET, netidLength))
        return refuse(rec, "Invalid VXI-11 argument length:");
    StrymHandle h = req->handle.load();
    uint32_t address = 0;
    char text[32] = "";
    if (w[W_ARG0] == VXI_CORE_PROGRAM && w[W_ARG0 + 1] == VXI_CORE_VERSION && netidLength == 3 &&
        w[NETID_OFFSET / 4] == NETID_TCP && StrymIsPlain(h) && NicChanLocalIPv4(StrymChannel(h), &address)) {
        const uint8_t *a = reinterpret_cast<const uint8_t *>(&address);
        snprintf(text, sizeof text, "%u.%u.%u.%u.%u.%u", a[0], a[1], a[2], a[3], VXI_PORT >> 8, VXI_PORT & 0xFF);
    } else {
        logCall(rec, "PORTMAP req for an unknown service:");
    }
    uint32_t n = uint32_t(strlen(text));
    uint32_t padded = (n + 3) & ~3u;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(w + REPLY_HEADER_WORDS);
    memset(bytes, 0, padded);
    memcpy(bytes, text, n);
    vxiRpcReply(req, w, 0, padded, n);
    return 0;
}

// Takes and answers the next record: 1 one was taken, 0 none (yet), -1
// the call cannot be read.
int nextRecord(HttpReq *req, VxiConn &c)
{
    Record rec;
    int taken = takeRecord(req, c, &rec);
    if (taken <= 0)
        return taken;
    uint32_t *w = rec.words;
    if (w[W_TYPE] != RPC_CALL || w[W_RPCVERS] != RPC_VERSION)
        return refuse(rec, "Invalid RPCv2 packet:");
    if (w[W_CRED_FLAVOR] != 0 || w[W_CRED_LEN] != 0 || w[W_VERF_FLAVOR] != 0 || w[W_VERF_LEN] != 0)
        return refuse(rec, "Unsupported RPC authentication:");
    int rc;
    switch (w[W_PROG]) {
    case VXI_CORE_PROGRAM:
        rc = w[W_VERS] == VXI_CORE_VERSION ? vxiCall(req, c, rec)
                                           : replyMismatch(req, rec, VXI_CORE_VERSION, VXI_CORE_VERSION);
        break;
    case VXI_ABORT_PROGRAM:
        rc = w[W_VERS] == VXI_CORE_VERSION ? abortCall(req, c, rec)
                                           : replyMismatch(req, rec, VXI_CORE_VERSION, VXI_CORE_VERSION);
        break;
    case PMAP_PROGRAM:
        // rpcinfo asks versions 4 and 3 first; its fall-back to 2 goes
        // over UDP, which the hub does not serve.
        if (w[W_VERS] == PMAP_VERSION)
            rc = portmapCall(req, rec);
        else if (w[W_VERS] > PMAP_VERSION && w[W_VERS] <= RPCB_VERSION_LAST)
            rc = rpcbindCall(req, rec);
        else
            rc = replyMismatch(req, rec, PMAP_VERSION, RPCB_VERSION_LAST);
        break;
    default:
        logCall(rec, "Unsupported RPC program/version:");
        rc = replyState(req, rec, RPC_PROG_UNAVAIL);
        break;
    }
    return rc < 0 ? -1 : 1;
}

// Copies the first n bytes of the record at the stream's head, its first
// mark and then its data across its fragments: the count copied.
uint32_t peekRecordHead(StrymHandle h, uint32_t *words, uint32_t n)
{
    uint8_t *out = reinterpret_cast<uint8_t *>(words);
    uint32_t copied = StrymPeek(h, out, uint16_t(std::min<uint32_t>(n, 4)), 0);
    bool got = copied == 4;
    uint32_t at = 0;
    uint32_t mark = peekMark(h, 0, &got);
    for (int i = 0; got && copied < n && i < VXI_RECORD_FRAGMENTS; i++) {
        uint32_t take = std::min(mark & RPC_LENGTH_MASK, n - copied);
        copied += StrymPeek(h, out + copied, uint16_t(take), uint16_t(at + 4));
        if (mark & RPC_LAST_FRAGMENT)
            break;
        at += 4 + (mark & RPC_LENGTH_MASK);
        mark = peekMark(h, at, &got);
    }
    return copied;
}

// Whether the next record is a write that would end a message while
// another waits to run: it stays in the stream until the queue is free or
// its io_timeout passes (then it is taken, to be refused).
bool writeMustWait(HttpReq *req, VxiConn &c)
{
    if (!c.queuedLink) {
        c.writeWaiting = false;
        return false;
    }
    StrymHandle h = req->handle.load();
    uint32_t words[VXI_CONVERTED_WORDS];
    constexpr uint16_t CALL_HEAD = 4 * (W_PROC + 1);
    if (peekRecordHead(h, words, CALL_HEAD) < CALL_HEAD)
        return true;
    if (ntohl(words[W_PROG]) != VXI_CORE_PROGRAM || ntohl(words[W_PROC]) != VXI_DEVICE_WRITE)
        return false;
    if (peekRecordHead(h, words, sizeof words) < sizeof words)
        return true;
    if (!(ntohl(words[W_ARG0 + 3]) & VXI_FLAG_END))
        return false;
    if (!c.writeWaiting) {
        c.writeWaiting = true;
        c.writeDeadline = HttpNow() + std::min(ntohl(words[W_ARG0 + 1]), uint32_t(INT32_MAX));
    }
    if (!pastDeadline(c.writeDeadline))
        return true;
    c.writeWaiting = false;
    c.writeTimedOut = true;
    return false;
}

void logFailedAnswer(HttpReq *req, VxiConn &c, uint32_t link)
{
    const char *why = "the device's request failed";
    if (c.answerError == VXI_ERR_INVALID_LINK)
        why = "the link's device has left";
    else if (req->captureCut)
        why = "the answer is longer than 8191 bytes";
    else if (req->status > HTTP_ST_POST)
        why = HttpStatusText(req->status);
    LogPrintf("VXI-11 answer of inst%d failed (%s): its read gets error %u\n", linkNumber(c, link), why, c.answerError);
}

// The device request that ran has ended: its answer is kept for the
// link's reads, or dropped when nobody waits for it any more; a read that
// waited for it gets its first piece.
void requestEnded(HttpReq *req, VxiConn &c)
{
    uint32_t link = c.runningLink;
    bool stale = c.runningStale;
    c.runningLink = 0;
    c.runningStale = false;
    if (stale) {
        ReqCaptureClear(req);
    } else {
        // The request's own end: a whole answer keeps the connection (the
        // relay and the header writer take keep-alive away from the rest).
        bool whole = req->flags & REQ_F_KEEPALIVE;
        c.answerError = vxiAnswerError(liveLink(c, link) != nullptr, req->status, whole, req->captureCut);
        if (c.answerError != VXI_OK)
            logFailedAnswer(req, c, link);
        req->captureWaiting = true;
        req->captureTaken = 0;
        c.answerLink = link;
    }
    if (!c.readWaiting || (c.readLink == c.queuedLink && !c.queuedStale))
        return;
    if (pastDeadline(c.readDeadline) || stale || c.readLink != link) {
        timeOutRead(req, c);
        return;
    }
    if (sendPiece(req, c.readXid, c.readSize))
        c.readWaiting = false;
}

// Hands the queued message to the server to perform.
int startQueued(HttpReq *req, VxiConn &c)
{
    ReqCaptureClear(req);
    memcpy(req->text, c.queuedPath, size_t(c.queuedLength) + 1);
    req->rest = req->text;
    req->proxySlot = int16_t(c.queuedSlot);
    req->proxyGeneration = c.queuedGeneration;
    c.runningLink = c.queuedLink;
    c.runningStale = c.queuedStale;
    c.queuedLink = 0;
    return c.queuedLength;
}

} // namespace

void vxiInstallHttpHooks()
{
    httpHooks.vxiRpcDispatch = vxiRpcDispatch;
    httpHooks.vxiHoldsLink = vxiHoldsLink;
    for (VxiConn &c : conns)
        c = VxiConn{};
    crowdLogged = false;
}

int vxiRpcDispatch(HttpReq *req)
{
    VxiConn &c = connOf(req);
    // The HTTP server keeps the capture flag up past the end of the
    // device request, until this call.
    if (req->flags & REQ_F_CAPTURE) {
        req->flags &= uint16_t(~REQ_F_CAPTURE);
        if (c.runningLink)
            requestEnded(req, c);
    }
    if (!c.queuedLink && nextRecord(req, c) < 0)
        return -1;
    if (c.queuedLink)
        return startQueued(req, c);
    // The rest of an over-long record comes to this side whatever its
    // first byte.
    if (c.skip > 0)
        req->flags |= REQ_F_CAPTURE;
    return 0;
}

int vxiServeDuringRequest(HttpReq *req)
{
    // A few records a step, as between requests: a client that pipelines
    // its calls gets them answered in order.
    constexpr int RECORDS_PER_STEP = 4;
    VxiConn &c = connOf(req);
    if (c.readWaiting && pastDeadline(c.readDeadline))
        timeOutRead(req, c);
    // Behind a waiting read, records wait their turn; behind a queued
    // message, the next write.
    for (int i = 0; i < RECORDS_PER_STEP && !c.readWaiting && !writeMustWait(req, c); i++) {
        int rc = nextRecord(req, c);
        if (rc < 0)
            return -1;
        if (rc == 0)
            break;
    }
    return 0;
}

bool vxiHoldsLink(const HttpReq *req)
{
    VxiConn &c = conns[ReqSlotIndex(req)];
    return c.claims == req->claims && req->handle.load() != STRYM_NONE && holdsLiveLink(c);
}

uint32_t vxiAnswerError(bool linkLive, int status, bool whole, bool cut)
{
    if (!linkLive)
        return VXI_ERR_INVALID_LINK;
    if (status == HTTP_ST_UNAVAILABLE)
        return VXI_ERR_IO_TIMEOUT;
    if (status > HTTP_ST_POST || !whole || cut)
        return VXI_ERR_IO;
    return VXI_OK;
}

uint32_t vxiWaitMs(uint32_t most)
{
    uint32_t now = HttpNow();
    auto cut = [&](uint32_t deadline) {
        int32_t left = int32_t(deadline - now);
        most = std::min(most, std::max(uint32_t(std::max(left, 0)), VXI_WAIT_FLOOR_MS));
    };
    for (int i = 0; i < HTTP_SLOT_COUNT; i++) {
        const VxiConn &c = conns[i];
        if (c.claims != httpReqs[i].claims || httpReqs[i].handle.load() == STRYM_NONE)
            continue;
        if (c.readWaiting)
            cut(c.readDeadline);
        if (c.writeWaiting)
            cut(c.writeDeadline);
    }
    return most;
}

int vxiBuildPath(const char *data, size_t n, char *out, size_t size)
{
    if (n == strlen(IDN_QUERY) && memcmp(data, IDN_QUERY, n) == 0) {
        if (size < sizeof IDN_PATH)
            return -1;
        memcpy(out, IDN_PATH, sizeof IDN_PATH);
        return int(sizeof IDN_PATH - 1);
    }
    if (n > 0 && data[0] == '*')
        return 0;
    size_t pos = 0;
    auto put = [&](char c) {
        if (pos + 1 < size)
            out[pos] = c;
        pos++;
    };
    for (char c : {'/', 'a', 'p', 'i'})
        put(c);
    // A leading ':' (the SCPI root) and no ':' at all both begin the first
    // component.
    if (n == 0 || data[0] != ':')
        put('/');
    size_t lastComponent = pos;
    bool colonSeen = false;
    for (size_t i = 0; i < n; i++) {
        char c = data[i];
        if (c == '?')
            break;
        if (c == ':') {
            put('/');
            lastComponent = pos;
            colonSeen = true;
            continue;
        }
        if (c == ' ') {
            if (!colonSeen || i + 1 == n)
                continue;
            size_t end = pos;
            put('?');
            for (size_t k = lastComponent; k < end && k + 1 < size; k++)
                put(out[k]);
            put('=');
            for (size_t k = i + 1; k < n; k++) {
                uint8_t b = uint8_t(data[k]);
                bool letter = (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
                if (letter || (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.' || b == '~') {
                    put(char(b));
                } else {
                    static const char HEX[] = "0123456789ABCDEF";
                    put('%');
                    put(HEX[b >> 4]);
                    put(HEX[b & 15]);
                }
            }
            put(' ');
            break;
        }
        put(c);
    }
    if (pos + 1 > size)
        return -1;
    out[pos] = 0;
    return int(pos);
}

void vxiRpcReply(HttpReq *req, uint32_t *words, int further, uint32_t length, uint32_t first)
{
    words[REPLY_HEADER_WORDS - 1] = first;
    writeReply(req, words, RPC_SUCCESS, 1 + further, length + 4);
}
