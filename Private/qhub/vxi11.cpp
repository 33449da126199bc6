#include "qhub/vxi11.h"

#include "httpsupport/httpauth.h"
#include "httpsupport/strym.h"
#include "hublog.h"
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
static_assert(VXI_RECORD_MAX == WRITE_DATA_OFFSET - 4 + VXI_MAX_RECV_SIZE);
static_assert(VXI_RECORD_MAX + 4 <= NIC_RX_FIFO_SIZE, "a whole record must fit the receive FIFO");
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

// Takes a whole record from the stream: 1 taken, 0 wait, -1 refused
// (too long, or too short to hold a call header).
int takeRecord(HttpReq *req, Record *rec)
{
    StrymHandle h = req->handle.load();
    uint8_t mark[4];
    if (StrymPeek(h, mark, 4, 0) < 4)
        return 0;
    uint32_t length =
        (uint32_t(mark[0]) << 24 | uint32_t(mark[1]) << 16 | uint32_t(mark[2]) << 8 | mark[3]) & RPC_LENGTH_MASK;
    if (length > VXI_RECORD_MAX)
        return -1;
    memset(rec, 0, sizeof *rec);
    rec->bytes = length + 4;
    if (StrymPeek(h, rec->words, uint16_t(rec->bytes), 0) < rec->bytes)
        return 0;
    // The answer is written in the same turn: wait until it fits.
    if (StrymTxFree(h) < REPLY_ROOM)
        return 0;
    StrymRead(h, nullptr, uint16_t(rec->bytes));
    for (int i = 0; i < VXI_CONVERTED_WORDS; i++)
        rec->words[i] = ntohl(rec->words[i]);
    if (length < VXI_RECORD_MIN)
        return refuse(*rec, "Invalid RPCv2 packet:");
    return 1;
}

// Whether the link still reaches the device it was made to.
bool linkValid(uint32_t link)
{
    uint32_t generation = vxiLinkGeneration(link);
    return generation != 0 && proxySlotGeneration(vxiLinkSlot(link)) == generation;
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

int createLink(HttpReq *req, Record &rec)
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
    uint32_t generation = slot == PROXY_NONE ? 0 : proxySlotGeneration(slot);
    uint32_t error = generation == 0 ? VXI_ERR_INVALID_ADDRESS : VXI_OK;
    if (HttpAuthUserHa1()) {
        LogStr("VXI-11 link refused: VXI-11 has no authentication and a user password is set\n");
        error = VXI_ERR_NOT_ACCESSIBLE;
    }
    if (error != VXI_OK) {
        slot = 0;
        generation = 0;
    }
    ReqCaptureClear(req);
    w[REPLY_HEADER_WORDS] = vxiLinkId(slot, generation, w[W_ARG0]);
    w[REPLY_HEADER_WORDS + 1] = VXI_PORT;
    w[REPLY_HEADER_WORDS + 2] = VXI_MAX_RECV_SIZE;
    vxiRpcReply(req, w, 3, 12, error);
    return 0;
}

// Answers a device_read with the next piece of the waiting answer: as much
// as was asked for, the reply's room and the piece size allow. END comes
// with the answer's last byte only, and not at all when the answer was cut
// at what the slot holds: the client is not told it has all of it.
int deviceRead(HttpReq *req, Record &rec)
{
    uint32_t *w = rec.words;
    uint32_t link = w[W_ARG0];
    if (!req->captureWaiting) {
        LogPrintf("DEVICE_READ from inst%d is OUT OF CONTEXT!", int(vxiLinkSlot(link)));
        dump(rec);
        w[REPLY_HEADER_WORDS] = 0;
        w[REPLY_HEADER_WORDS + 1] = 0;
        vxiRpcReply(req, w, 2, 8, linkValid(link) ? VXI_ERR_IO_TIMEOUT : VXI_ERR_INVALID_LINK);
        return 0;
    }
    if (!linkValid(link)) {
        ReqCaptureClear(req);
        w[REPLY_HEADER_WORDS] = 0;
        w[REPLY_HEADER_WORDS + 1] = 0;
        vxiRpcReply(req, w, 2, 8, VXI_ERR_INVALID_LINK);
        return 0;
    }
    if (req->captureTaken == 0)
        while (req->captureTaken < req->captureLength &&
               (req->capture[req->captureTaken] == '\r' || req->capture[req->captureTaken] == '\n'))
            req->captureTaken++;
    uint32_t left = uint32_t(req->captureLength - req->captureTaken);
    uint32_t room = StrymTxFree(req->handle.load()) - (REPLY_HEADER_BYTES + READ_RESULT_BYTES);
    uint32_t asked = w[W_ARG0 + 1];
    uint32_t n = std::min({left, asked, room & ~3u, VXI_READ_PIECE});
    uint32_t reason = n == asked ? VXI_REASON_REQCNT : 0;
    if (n == left) {
        req->captureWaiting = false;
        if (req->captureCut)
            LogPrintf("VXI-11 answer longer than %d bytes: the rest is dropped\n", HTTP_CAPTURE_SIZE - 1);
        else
            reason |= VXI_REASON_END;
    }
    uint32_t out[REPLY_HEADER_WORDS + 2 + VXI_READ_PIECE / 4];
    out[W_XID] = w[W_XID];
    out[REPLY_HEADER_WORDS] = reason;
    out[REPLY_HEADER_WORDS + 1] = n;
    uint32_t padded = (n + 3) & ~3u;
    uint8_t *data = reinterpret_cast<uint8_t *>(out + REPLY_HEADER_WORDS + 2);
    memset(data, 0, padded);
    memcpy(data, req->capture + req->captureTaken, n);
    req->captureTaken = uint16_t(req->captureTaken + n);
    vxiRpcReply(req, out, 2, 8 + padded, VXI_OK);
    return 0;
}

// The operations the hub does not support: "operation not supported" on a
// link that is valid, with the call logged; as many result words as the
// procedure's reply has, all 0 after the error.
int notSupported(HttpReq *req, Record &rec, int further, bool hasLink)
{
    logCall(rec, "Unsupported VXI-11 procedure:");
    uint32_t *w = rec.words;
    uint32_t error = !hasLink || linkValid(w[W_ARG0]) ? VXI_ERR_NOT_SUPPORTED : VXI_ERR_INVALID_LINK;
    for (int i = 0; i < further; i++)
        w[REPLY_HEADER_WORDS + i] = 0;
    vxiRpcReply(req, w, further, uint32_t(4 * further), error);
    return 0;
}

int vxiCall(HttpReq *req, Record &rec)
{
    uint32_t *w = rec.words;
    switch (w[W_PROC]) {
    case RPC_PROC_NULL:
        return replyState(req, rec, RPC_SUCCESS);
    case VXI_CREATE_LINK:
        return createLink(req, rec);
    case VXI_DEVICE_WRITE:
        if (!argumentFits(rec, WRITE_DATA_OFFSET, w[W_ARG0 + 4]))
            return refuse(rec, "Invalid VXI-11 argument length:");
        return vxiScpiToPath(req, w);
    case VXI_DEVICE_READ:
        return deviceRead(req, rec);
    case VXI_DEVICE_CLEAR:
        // Nothing is queued at the device between requests: clearing is
        // dropping the answer that waits.
        if (linkValid(w[W_ARG0]))
            ReqCaptureClear(req);
        vxiRpcReply(req, w, 0, 0, linkValid(w[W_ARG0]) ? VXI_OK : VXI_ERR_INVALID_LINK);
        return 0;
    case VXI_DESTROY_LINK:
        ReqCaptureClear(req);
        vxiRpcReply(req, w, 0, 0, VXI_OK);
        return 0;
    case VXI_READ_STB:     // error and status byte
    case VXI_DEVICE_DOCMD: // error and an empty data_out
        return notSupported(req, rec, 1, true);
    case VXI_DEVICE_TRIGGER:
    case VXI_DEVICE_REMOTE:
    case VXI_DEVICE_LOCAL:
    case VXI_DEVICE_LOCK:
    case VXI_DEVICE_UNLOCK:
    case VXI_ENABLE_SRQ:
        return notSupported(req, rec, 0, true);
    case VXI_CREATE_INTR_CHAN:
    case VXI_DESTROY_INTR_CHAN:
        return notSupported(req, rec, 0, false);
    default:
        logCall(rec, "Unsupported VXI-11 procedure:");
        return replyState(req, rec, RPC_PROC_UNAVAIL);
    }
}

int abortCall(HttpReq *req, Record &rec)
{
    switch (rec.words[W_PROC]) {
    case RPC_PROC_NULL:
        return replyState(req, rec, RPC_SUCCESS);
    case VXI_DEVICE_ABORT:
        return notSupported(req, rec, 0, true);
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

void replyWriteError(HttpReq *req, uint32_t *words, uint32_t error)
{
    words[REPLY_HEADER_WORDS] = 0;
    vxiRpcReply(req, words, 1, 4, error);
}

} // namespace

void vxiInstallHttpHooks() { httpHooks.vxiRpcDispatch = vxiRpcDispatch; }

int vxiRpcDispatch(HttpReq *req)
{
    // The HTTP server raises the capture flag when it has put a device
    // request's answer into the slot; it lasts until the next record only,
    // so the answer is marked here for the device_reads to come.
    if (req->flags & REQ_F_CAPTURE) {
        req->captureWaiting = true;
        req->captureTaken = 0;
        req->flags &= uint16_t(~REQ_F_CAPTURE);
    }
    Record rec;
    int taken = takeRecord(req, &rec);
    if (taken <= 0)
        return taken;
    uint32_t *w = rec.words;
    if (w[W_TYPE] != RPC_CALL || w[W_RPCVERS] != RPC_VERSION)
        return refuse(rec, "Invalid RPCv2 packet:");
    if (w[W_CRED_FLAVOR] != 0 || w[W_CRED_LEN] != 0 || w[W_VERF_FLAVOR] != 0 || w[W_VERF_LEN] != 0)
        return refuse(rec, "Unsupported RPC authentication:");
    switch (w[W_PROG]) {
    case VXI_CORE_PROGRAM:
        return w[W_VERS] == VXI_CORE_VERSION ? vxiCall(req, rec)
                                             : replyMismatch(req, rec, VXI_CORE_VERSION, VXI_CORE_VERSION);
    case VXI_ABORT_PROGRAM:
        return w[W_VERS] == VXI_CORE_VERSION ? abortCall(req, rec)
                                             : replyMismatch(req, rec, VXI_CORE_VERSION, VXI_CORE_VERSION);
    case PMAP_PROGRAM:
        // rpcinfo asks versions 4 and 3 first; its fall-back to 2 goes
        // over UDP, which the hub does not serve.
        if (w[W_VERS] == PMAP_VERSION)
            return portmapCall(req, rec);
        if (w[W_VERS] > PMAP_VERSION && w[W_VERS] <= RPCB_VERSION_LAST)
            return rpcbindCall(req, rec);
        return replyMismatch(req, rec, PMAP_VERSION, RPCB_VERSION_LAST);
    default:
        logCall(rec, "Unsupported RPC program/version:");
        return replyState(req, rec, RPC_PROG_UNAVAIL);
    }
}

int vxiScpiToPath(HttpReq *req, uint32_t *words)
{
    uint32_t received = words[W_ARG0 + 4];
    const char *data = reinterpret_cast<const char *>(words) + WRITE_DATA_OFFSET;
    size_t n = received;
    while (n > 0 && (data[n - 1] == '\n' || data[n - 1] == '\r'))
        n--;
    uint32_t link = words[W_ARG0];
    ReqCaptureClear(req);
    if (!linkValid(link)) {
        replyWriteError(req, words, VXI_ERR_INVALID_LINK);
        return 0;
    }
    if (HttpAuthUserHa1()) {
        LogStr("VXI-11 write refused: VXI-11 has no authentication and a user password is set\n");
        replyWriteError(req, words, VXI_ERR_NOT_ACCESSIBLE);
        return 0;
    }
    if (hasControlBytes(data, n)) {
        // A line end inside the data would start a header line of the
        // request the device gets.
        LogStr("VXI-11 write refused: control bytes in the data\n");
        replyWriteError(req, words, VXI_ERR_PARAMETER);
        return 0;
    }
    char path[PATH_MAX_SIZE];
    int length = vxiBuildPath(data, n, path, sizeof path);
    if (length < 0) {
        LogStr("VXI-11 write refused: its request path would be too long\n");
        replyWriteError(req, words, VXI_ERR_PARAMETER);
        return 0;
    }
    if (length > 0 && HttpAuthAdminHa1() && memchr(path, '?', size_t(length))) {
        LogStr("VXI-11 write refused: VXI-11 has no authentication and an admin password is set\n");
        replyWriteError(req, words, VXI_ERR_NOT_ACCESSIBLE);
        return 0;
    }
    words[REPLY_HEADER_WORDS] = received;
    vxiRpcReply(req, words, 1, 4, VXI_OK);
    if (length == 0)
        return 0;
    memcpy(req->text, path, size_t(length) + 1);
    req->rest = req->text;
    req->proxySlot = int16_t(vxiLinkSlot(link));
    req->proxyGeneration = vxiLinkGeneration(link);
    return length;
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
            for (size_t k = i + 1; k < n; k++)
                put(data[k]);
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
