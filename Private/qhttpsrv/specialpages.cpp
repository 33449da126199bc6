#include "qhttpsrv/specialpages.h"

#include "httpsupport/attrs.h"
#include "httpsupport/format.h"
#include "httpsupport/httpauth.h"
#include "httpsupport/parsers.h"
#include "httpsupport/testseams.h"
#include "oslib/hublog.h"
#include "oslib/hubutil.h"
#include "qapi/qapi.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char TAG[] = "../Private/qhttpsrv";
constexpr int PAGE_CODES = 256;

// bodyLength is -1 when the body writer is called for the first time
// (the request machine leaves it so after the lookup).
constexpr int32_t FIRST_CALL = -1;
constexpr int32_t RUNNING = 0;

struct PageOwner {
    SpecialBodyFn body;
    SpecialEndFn end;
};

PageOwner owners[PAGE_CODES];

bool firstCall(HttpReq *req)
{
    if (req->bodyLength != FIRST_CALL)
        return false;
    req->bodyLength = RUNNING;
    return true;
}

uint16_t room(HttpReq *req) { return StrymTxFree(req->handle.load()); }

void put(HttpReq *req, const void *data, uint16_t len) { StrymWrite(req->handle.load(), data, len); }

const char *queryItem(const HttpReq *req, const char *name) { return ReqQueryValue(req->text, name); }

// ---------------------------------------------------------------- logs.txt

// A start position from the query: decimal digits only. Anything else
// (a sign, letters, nothing) starts at the oldest byte held; more digits
// than 32 bits hold read as the largest position, which lies beyond the
// total and gives just the end marker.
uint32_t parsePosition(const char *text)
{
    if (!text || *text < '0' || *text > '9')
        return 0;
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        v = v * 10 + uint64_t(*text - '0');
        if (v > 0xFFFFFFFFull)
            return 0xFFFFFFFFu;
    }
    return uint32_t(v);
}

enum LogsPhase : int32_t { LOGS_COPY = 0, LOGS_MARKER = 1 };

// The end marker with the next position; 0 once written, 2 while it does
// not fit.
int logsMarker(HttpReq *req, uint32_t next)
{
    req->bodyLength = LOGS_MARKER;
    req->resume = next;
    return ReqPrintf(req, "\n@%U", next) == REQ_NO_ROOM ? REQ_STEP_AGAIN : REQ_STEP_DONE;
}

int logsBody(HttpReq *req)
{
    if (firstCall(req))
        req->resume = parsePosition(queryItem(req, "pos"));
    uint32_t pos = uint32_t(req->resume);
    if (req->bodyLength == LOGS_MARKER)
        return logsMarker(req, pos);
    if (!LogRing)
        return logsMarker(req, 0);
    qFifo *fifo = &LogRing->fifo;
    for (;;) {
        uint16_t free = room(req);
        char piece[SPECIAL_PIECE];
        uint16_t got = 0;
        uint32_t total;
        bool skipped = false;
        {
            qLockGuard guard(fifo->lock);
            total = LogRing->total;
            uint32_t oldest = total - fifo->used;
            if (pos > total)
                return logsMarker(req, total);
            if (total - pos > fifo->used) {
                // The ring has dropped what the client asked for.
                if (free < LOGS_SKIP_ROOM)
                    return logsMarker(req, oldest);
                skipped = true;
                pos = oldest;
            } else {
                uint16_t want = free < SPECIAL_PIECE ? free : SPECIAL_PIECE;
                uint32_t left = total - pos;
                if (want > left)
                    want = uint16_t(left);
                got = qFifoPeek(fifo, piece, want, uint16_t(fifo->used - left));
            }
        }
        if (skipped) {
            put(req, "[...]\n", 6);
        } else if (got > 0) {
            put(req, piece, got);
            pos += got;
        } else if (pos == total) {
            return logsMarker(req, pos);
        }
        req->resume = pos;
        if (!skipped && got == 0)
            return REQ_STEP_AGAIN; // no room left
    }
}

// ---------------------------------------------------------------- info.json

int infoLine(HttpReq *req, int line)
{
    uint16_t https = networkAttrs.p.httpsPort;
    uint16_t http = networkAttrs.p.httpPort;
    switch (line) {
    case 0:
        return ReqPrintf(req, "{\"%s\":\"%s\",", "productName", hubProductName);
    case 1:
        return ReqPrintf(req, "\"%s\":\"%s\",", "serialNumber", static_cast<const char *>(hubSerialNumber));
    case 2:
        return ReqPrintf(req, "\"%s\":\"%s\",", "firmwareRelease", static_cast<const char *>(hubFirmwareRelease));
    case 3:
        return ReqPrintf(req, "\"%s\":\"%s\",", "dir", "");
    case 4:
        return ReqPrintf(req, "\"%s\":\"%s\",", "userPassword", HttpAuthUserHa1() ? "TRUE" : "FALSE");
    case 5:
        return ReqPrintf(req, "\"%s\":\"%s\",", "adminPassword", HttpAuthAdminHa1() ? "TRUE" : "FALSE");
    case 6:
        return ReqPrintf(req, "\"%s\":{", "port");
    case 7:
        return https ? ReqPrintf(req, "\"%s\":%d,", "wss", int(https)) : 0;
    case 8:
        return http ? ReqPrintf(req, "\"%s\":%d,", "ws", int(http)) : 0;
    case 9:
        return https ? ReqPrintf(req, "\"%s\":%d", "https", int(https)) : 0;
    case 10:
        return https && http ? ReqPutStr(req, ",") : 0;
    case 11:
        return http ? ReqPrintf(req, "\"%s\":%d", "http", int(http)) : 0;
    case 12:
        return ReqPutStr(req, "}}");
    default:
        return -1;
    }
}

// ---------------------------------------------------------------- ping.txt

// resume: the end time in the high word, the next step in the low word.
int pingBody(HttpReq *req)
{
    const char *host = strcmp(req->text, "host") == 0 ? req->text + 5 : nullptr;
    if (!host)
        return REQ_STEP_DONE;
    uint32_t now = HttpNow();
    if (firstCall(req))
        req->resume = (uint64_t(now + PING_DURATION_MS) << 32) | now;
    uint32_t end = uint32_t(req->resume >> 32);
    uint32_t next = uint32_t(req->resume);
    if (int32_t(now - end) >= 0)
        return REQ_STEP_DONE;
    if (int32_t(now - next) < 0)
        return REQ_STEP_AGAIN;
    // No network test is made: the page only says so, once a second.
    char shown[PING_HOST_MAX + 1];
    snprintf(shown, sizeof shown, "%s", host);
    if (ReqPrintf(req, "Cannot resolve '%s'\r\n", static_cast<const char *>(shown)) == REQ_NO_ROOM)
        return REQ_STEP_AGAIN;
    req->resume = (uint64_t(end) << 32) | (now + PING_STEP_MS);
    return REQ_STEP_AGAIN;
}

// ---------------------------------------------------------------- xdbg.txt

constexpr uint16_t XDBG_GROUP = 16; // pairs per write

void xdbgPair(uint32_t g, char *out)
{
    if (g % 64 == 0) {
        out[0] = '\r';
        out[1] = '\n';
    } else {
        out[0] = char(63 + ((g >> 6) % 64));
        out[1] = char(32 + (g % 64));
    }
}

// resume: the pairs still to write.
int xdbgBody(HttpReq *req)
{
    if (firstCall(req))
        req->resume = (PrngNext() & 0xFFFF) + 32768;
    for (;;) {
        uint32_t g = uint32_t(req->resume);
        if (g == 0)
            return REQ_STEP_DONE;
        uint16_t pairs = g < XDBG_GROUP ? uint16_t(g) : XDBG_GROUP;
        if (room(req) < pairs * 2)
            return REQ_STEP_AGAIN;
        char buf[XDBG_GROUP * 2];
        for (uint16_t i = 0; i < pairs; i++)
            xdbgPair(g - i, buf + 2 * i);
        put(req, buf, uint16_t(pairs * 2));
        req->resume = g - pairs;
    }
}

// ---------------------------------------------------------------- pages of other owners, empty

// Not a subject of this module: the stream step serves not.zqb through
// the slot's stream handle until the stream or the connection ends.
int notifBody(HttpReq *) { return REQ_STEP_AGAIN; }

// upload.html: the multipart reader takes the slot over.
int uploadBody(HttpReq *req)
{
    req->state = REQ_MULTIPART;
    return REQ_STEP_MOVED;
}

// files.json without a filesystem: no files.
int filesEmptyBody(HttpReq *req)
{
    const char *a = queryItem(req, "a");
    if (a && strcmp(a, "del") == 0)
        return ReqPutOrWait(req, "{\"res\":\"not found\"}");
    if (a && strcmp(a, "format") == 0)
        return ReqPutOrWait(req, "{\"res\":\"ok\"}");
    if (a && strcmp(a, "stat") == 0)
        return ReqPutOrWait(req, "{\"stat\":\"absent\",\"size\":0,\"crc\":0}");
    return ReqPutOrWait(req, "[]");
}

// flash.json with no firmware uploaded.
int flashEmptyBody(HttpReq *req)
{
    const char *a = SpecialPageFlashAction(req);
    if (!a)
        return REQ_STEP_DONE;
    if (strcmp(a, "state") == 0)
        return ReqPutOrWait(req, "{\"state\":\"empty\",\"firmware\":\"\",\"size\":0,\"product\":\"\","
                                 "\"message\":\"No firmware uploaded\",\"progress\":0}");
    if (strcmp(a, "flash") == 0)
        return ReqPutOrWait(req, "{\"logs\":[\"No firmware uploaded\"]}");
    return ReqPutOrWait(req, "{\"total\":0, \"list\":[]}");
}

// firmware.zqb with no firmware uploaded: an empty page.
int firmwareEmptyBody(HttpReq *) { return REQ_STEP_DONE; }

// testcb.txt without the callback engine.
int testcbEmptyBody(HttpReq *req)
{
    if (req->text[0] == 'w')
        return REQ_STEP_DONE;
    if (!networkAttrs.p.callbackUrl[0])
        return ReqPutOrWait(req, "Bad URL");
    return ReqPutOrWait(req, "\r\nERROR: callbacks are not available\r\n");
}

// cbdata.txt without the callback engine: an empty list in the form of the
// configured encoding.
int cbdataEmptyBody(HttpReq *req)
{
    enum { ENC_JSON = 1, ENC_JSON_ARRAY = 2, ENC_API = 4, ENC_API_JZON = 10 };
    uint8_t enc = networkAttrs.p.callbackEncoding;
    const char *n = queryItem(req, "n");
    bool array =
        enc == ENC_JSON_ARRAY || enc == ENC_API || enc == ENC_API_JZON || (enc == ENC_JSON && n && ParseUint(n) > 0);
    if (array)
        return ReqPutOrWait(req, "[]");
    return enc == ENC_JSON ? ReqPutOrWait(req, "{}") : REQ_STEP_DONE;
}

// ssdp.xml before the SSDP module registers: an empty page.
int ssdpEmptyBody(HttpReq *) { return REQ_STEP_DONE; }

int logsPage(HttpReq *req) { return logsBody(req); }
bool defaultsSet = false;

void setDefaults()
{
    if (defaultsSet)
        return;
    defaultsSet = true;
    owners[PAGE_LOGS] = {logsPage, nullptr};
    owners[PAGE_UPLOAD] = {uploadBody, nullptr};
    owners[PAGE_FLASH] = {flashEmptyBody, nullptr};
    owners[PAGE_FIRMWARE] = {firmwareEmptyBody, nullptr};
    owners[PAGE_NOTIF] = {notifBody, nullptr};
    owners[PAGE_PING] = {pingBody, nullptr};
    owners[PAGE_TESTCB] = {testcbEmptyBody, nullptr};
    owners[PAGE_CBDATA] = {cbdataEmptyBody, nullptr};
    owners[PAGE_FILES] = {filesEmptyBody, nullptr};
    owners[PAGE_SSDP] = {ssdpEmptyBody, nullptr};
    owners[PAGE_XDBG] = {xdbgBody, nullptr};
    owners[PAGE_INFO] = {WriteInfoJson, nullptr};
}

} // namespace

const char *SpecialPageFlashAction(const HttpReq *req)
{
    const char *action = nullptr;
    size_t at = 0;
    for (ReqQueryItem q; ReqQueryNext(req->text, HTTP_TEXT_SIZE, &at, &q);)
        if (strcmp(q.name, "a") == 0 &&
            (!strcmp(q.value, "list") || !strcmp(q.value, "state") || !strcmp(q.value, "flash")))
            action = q.value;
    return action;
}

void SpecialPagesInstall()
{
    setDefaults();
    httpHooks.specialPageBody = SpecialPageBody;
    httpHooks.reqEnd = ReqEnd;
}

void SpecialPagesResetForTest()
{
    for (PageOwner &o : owners)
        o = PageOwner{};
    defaultsSet = false;
}

void SpecialPageRegister(uint8_t page, SpecialBodyFn body, SpecialEndFn end)
{
    SpecialPagesInstall();
    if (page <= PAGE_FILE_LAST || page == PAGE_NONE)
        return;
    if (body)
        owners[page].body = body;
    owners[page].end = end;
}

int WriteInfoJson(HttpReq *req)
{
    for (int line = int(req->resume);; line++) {
        int rc = infoLine(req, line);
        if (rc < 0)
            return REQ_STEP_DONE;
        if (rc == REQ_NO_ROOM) {
            req->resume = uint64_t(line);
            return REQ_STEP_AGAIN;
        }
    }
}

int SpecialPageBody(HttpReq *req)
{
    setDefaults();
    // Files are written by the file slots' own body writer.
    if (req->page <= PAGE_FILE_LAST)
        return REQ_STEP_DONE;
    if (req->page == PAGE_NONE) {
        printf("ASSERT FAILED:%s:%d\n", TAG, __LINE__);
        return REQ_STEP_DONE;
    }
    const PageOwner &o = owners[req->page];
    return o.body ? o.body(req) : REQ_STEP_DONE;
}

void ReqEnd(HttpReq *req)
{
    if (req->page <= PAGE_FILE_LAST) {
        if (httpHooks.fileClose)
            httpHooks.fileClose(req->page);
    } else if (req->page != PAGE_NONE && owners[req->page].end) {
        owners[req->page].end(req);
    }
    req->page = PAGE_NONE;
}
