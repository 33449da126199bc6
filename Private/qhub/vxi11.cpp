#include "qhub/vxi11.h"

#include "httpsupport/httpauth.h"
#include "httpsupport/strym.h"
#include "hublog.h"
#include "qhub/routing.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

namespace {

constexpr uint32_t RPC_CALL = 0;
constexpr uint32_t RPC_VERSION = 2;
constexpr uint32_t RPC_LAST_FRAGMENT = 0x80000000u;
constexpr uint32_t RPC_LENGTH_MASK = 0x7FFFFFFFu;
constexpr int REPLY_HEADER_WORDS = 8; // mark, xid, reply, accepted, verifier (2), success, first result
constexpr uint32_t REPLY_HEADER_BYTES = 28;
// Room a reply needs at most: header, three result words, a whole answer.
constexpr uint16_t REPLY_ROOM = 4 * REPLY_HEADER_WORDS + 12 + HTTP_CAPTURE_SIZE;
// Byte offsets in the record (mark included) of the variable parts.
constexpr uint32_t LINK_NAME_OFFSET = 60;
constexpr uint32_t WRITE_DATA_OFFSET = 64;
constexpr size_t NAME_PREFIX = 4;  // "inst"
constexpr size_t NAMED_PREFIX = 5; // "Named"
// Longest path the device relay can put behind "GET ".
constexpr size_t PATH_MAX_SIZE = HTTP_TEXT_SIZE - 4;
constexpr char IDN_QUERY[] = "*IDN?";
constexpr char IDN_PATH[] = "/api/module/serialNumber";

// A device_write's answer, captured by the HTTP server, waits for the
// device_read of the same connection.
struct PendingAnswer {
    bool ready;
    StrymHandle handle;
};
PendingAnswer pending[HTTP_SLOT_COUNT];

PendingAnswer &pendingOf(HttpReq *req) { return pending[ReqSlotIndex(req)]; }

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

int refuse(const Record &rec, const char *text)
{
    LogStr(text);
    dump(rec);
    return -1;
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
    // The answer is written in the same turn: wait until it fits whole.
    if (StrymTxFree(h) < REPLY_ROOM)
        return 0;
    StrymRead(h, nullptr, uint16_t(rec->bytes));
    for (int i = 0; i < VXI_CONVERTED_WORDS; i++)
        rec->words[i] = ntohl(rec->words[i]);
    if (length < VXI_RECORD_MIN)
        return refuse(*rec, "Invalid RPCv2 packet:");
    return 1;
}

bool slotPresent(uint16_t slot)
{
    return slot < PROXY_SLOTS && proxySlots[slot] && proxySlots[slot]->state != PROXY_ABSENT;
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
    uint32_t error = slot == PROXY_NONE ? VXI_ERR_INVALID_ADDRESS : VXI_OK;
    if (HttpAuthUserHa1()) {
        LogStr("VXI-11 link refused: VXI-11 has no authentication and a user password is set\n");
        error = VXI_ERR_NOT_ACCESSIBLE;
    }
    if (error != VXI_OK)
        slot = 0;
    pendingOf(req).ready = false;
    w[REPLY_HEADER_WORDS] = uint32_t(slot) << 16 | (w[W_ARG0] & 0xFFFF);
    w[REPLY_HEADER_WORDS + 1] = VXI_PORT;
    w[REPLY_HEADER_WORDS + 2] = VXI_MAX_RECV_SIZE;
    vxiRpcReply(req, w, 3, 12, error);
    return 0;
}

int deviceRead(HttpReq *req, Record &rec)
{
    uint32_t *w = rec.words;
    PendingAnswer &p = pendingOf(req);
    if (!p.ready || p.handle != req->handle.load()) {
        LogPrintf("DEVICE_READ from inst%d is OUT OF CONTEXT!", int(w[W_ARG0] >> 16));
        dump(rec);
        return -1;
    }
    p.ready = false;
    const char *answer = req->capture;
    size_t n = strnlen(answer, HTTP_CAPTURE_SIZE - 1);
    while (n > 0 && (*answer == '\r' || *answer == '\n')) {
        answer++;
        n--;
    }
    if (n > w[W_ARG0 + 1])
        n = w[W_ARG0 + 1];
    size_t padded = (n + 3) & ~size_t(3);
    w[REPLY_HEADER_WORDS] = VXI_REASON_END;
    w[REPLY_HEADER_WORDS + 1] = uint32_t(n);
    uint8_t *data = reinterpret_cast<uint8_t *>(w + REPLY_HEADER_WORDS + 2);
    memset(data, 0, padded);
    memcpy(data, answer, n);
    vxiRpcReply(req, w, 2, uint32_t(8 + padded), VXI_OK);
    return 0;
}

int vxiCall(HttpReq *req, Record &rec)
{
    uint32_t *w = rec.words;
    switch (w[W_PROC]) {
    case VXI_CREATE_LINK:
        return createLink(req, rec);
    case VXI_DEVICE_WRITE:
        if (!argumentFits(rec, WRITE_DATA_OFFSET, w[W_ARG0 + 4]))
            return refuse(rec, "Invalid VXI-11 argument length:");
        return vxiScpiToPath(req, w);
    case VXI_DEVICE_READ:
        return deviceRead(req, rec);
    case VXI_DESTROY_LINK:
        pendingOf(req).ready = false;
        vxiRpcReply(req, w, 0, 0, VXI_OK);
        return 0;
    default:
        return refuse(rec, "Unsupported VXI-11 procedure:");
    }
}

int portmapCall(HttpReq *req, Record &rec)
{
    uint32_t *w = rec.words;
    if (w[W_PROC] != PMAP_PROC_GETPORT)
        return refuse(rec, "Unsupported PortMap procedure:");
    if (w[W_ARG0] != VXI_CORE_PROGRAM || w[W_ARG0 + 1] != VXI_CORE_VERSION || w[W_ARG0 + 2] != PMAP_PROTO_TCP)
        return refuse(rec, "PORTMAP req for an unknown service:");
    vxiRpcReply(req, w, 0, 0, VXI_PORT);
    return 0;
}

void replyWriteError(HttpReq *req, uint32_t *words, uint32_t error)
{
    words[REPLY_HEADER_WORDS] = 0;
    vxiRpcReply(req, words, 1, 4, error);
}

} // namespace

void vxiInstallHttpHooks()
{
    for (PendingAnswer &p : pending)
        p = {false, STRYM_NONE};
    httpHooks.vxiRpcDispatch = vxiRpcDispatch;
}

int vxiRpcDispatch(HttpReq *req)
{
    // The HTTP server raises the capture flag when it has put a device
    // request's answer into the slot; it lasts until the next record only,
    // so the answer is marked here for the device_read to come.
    if (req->flags & REQ_F_CAPTURE) {
        pendingOf(req) = {true, req->handle.load()};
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
    if (w[W_PROG] == VXI_CORE_PROGRAM && w[W_VERS] == VXI_CORE_VERSION)
        return vxiCall(req, rec);
    if (w[W_PROG] == PMAP_PROGRAM && w[W_VERS] == PMAP_VERSION)
        return portmapCall(req, rec);
    return refuse(rec, "Unsupported RPC program/version:");
}

int vxiScpiToPath(HttpReq *req, uint32_t *words)
{
    uint32_t received = words[W_ARG0 + 4];
    const char *data = reinterpret_cast<const char *>(words) + WRITE_DATA_OFFSET;
    size_t n = received;
    while (n > 0 && (data[n - 1] == '\n' || data[n - 1] == '\r'))
        n--;
    uint16_t slot = uint16_t(words[W_ARG0] >> 16);
    pendingOf(req).ready = false;
    if (!slotPresent(slot)) {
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
    req->proxySlot = int16_t(slot);
    req->capture[0] = 0;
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
    words[W_MARK] = RPC_LAST_FRAGMENT + length + REPLY_HEADER_BYTES;
    words[2] = 1; // reply
    words[3] = 0; // accepted
    words[4] = 0; // verifier AUTH_NULL
    words[5] = 0;
    words[6] = 0; // success
    words[7] = first;
    // The xid (word 1) went back to host order with the others.
    for (int i = 0; i < REPLY_HEADER_WORDS + further; i++)
        words[i] = htonl(words[i]);
    StrymHandle h = req->handle.load();
    StrymWrite(h, words, uint16_t(REPLY_HEADER_BYTES + 4 + length));
    StrymFlush(h);
}
