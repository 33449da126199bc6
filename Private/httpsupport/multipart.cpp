#include "httpsupport/multipart.h"

#include "httpsupport/format.h"
#include "hublog.h"
#include "qhttpsrv/specialpages.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

const UploadSink *sink = nullptr;
const UploadFirmware *firmware = nullptr;

// The boundary of an upload: quotes removed, other parameters and blanks
// after it left out. Its length, 0 when there is none.
size_t uploadBoundary(const char *b, const char **start)
{
    if (*b == '"') {
        b++;
        const char *q = strchr(b, '"');
        *start = b;
        return q ? size_t(q - b) : strlen(b);
    }
    *start = b;
    return strcspn(b, "; \t\r");
}

// ---------------------------------------------------------------- reading

// Counts n bytes of the body as read.
void countBody(HttpReq *req, uint64_t n)
{
    if (req->bodyLeft != REQ_BODY_UNKNOWN)
        req->bodyLeft = req->bodyLeft > n ? req->bodyLeft - n : 0;
}

// StrymRead on the request's body, counted in bodyLeft.
uint16_t bodyRead(HttpReq *req, StrymHandle h, void *buf, uint16_t n)
{
    uint16_t got = StrymRead(h, buf, n);
    countBody(req, got);
    return got;
}

// Writes a short text to the client when there is room (the header went
// out already); the request ends after it.
void answerText(HttpReq *req, const char *text)
{
    StrymHandle h = req->handle.load();
    uint16_t n = uint16_t(strlen(text));
    if (StrymTxFree(h) >= n)
        StrymWrite(h, text, n);
    StrymFlush(h);
}

// The texts that repeat a part's name go into an HTML answer (the
// firmware part's result is a page): any web page can make a browser post
// a form here, so the name is escaped and can only ever show as text.
// Written when there is room, like answerText.
template <typename... Args> void answerNamed(HttpReq *req, ReqFmt<Args...> format, const Args &...args)
{
    ReqPrintf(req, format, args...);
    StrymFlush(req->handle.load());
}

// Drops the file being written, if any: an older file of its name stays.
void dropFile(HttpReq *req)
{
    if (req->uploadFile < 0)
        return;
    if (sink)
        sink->abort(req->uploadFile);
    req->uploadFile = -1;
    req->uploadPage = 0;
}

// The part's file is complete: false while the sink asks to be called
// again on a later turn.
bool commitFile(HttpReq *req)
{
    if (req->uploadFile < 0 || !sink)
        return true;
    UploadSinkResult rc = sink->commit(req->uploadFile);
    if (rc == UPLOAD_SINK_AGAIN)
        return false;
    if (rc == UPLOAD_SINK_NOT_KEPT) {
        LogPrintf("Upload of %s is stored but not kept: the User container file cannot be written\n", req->text);
        answerNamed(req, "Upload of %q is stored but not kept: the User container file cannot be written\n",
                    static_cast<const char *>(req->text));
    } else if (rc != UPLOAD_SINK_DONE) {
        LogPrintf("Upload of %s failed\n", req->text);
        answerNamed(req, "Upload of %q failed\n", static_cast<const char *>(req->text));
    }
    req->uploadFile = -1;
    req->uploadPage = 0;
    return true;
}

// What dispositionName found besides a name.
enum : int {
    NAME_ABSENT = -1,
    NAME_BAD = -2, // too long, or a quote that the line does not close
};

// The value of parameter "name" of a Content-Disposition value (after the
// colon), as its own parameter: "filename=" does not count. Its length,
// NAME_ABSENT, or NAME_BAD (out then holds what the line has of it, cut to
// size). cut: value is only the start of a longer line, so a name that
// runs to its end may go on beyond it.
int dispositionName(const char *value, char *out, size_t size, bool cut)
{
    for (const char *p = value; *p;) {
        while (*p == ' ' || *p == '\t' || *p == ';')
            p++;
        const char *param = p;
        bool quoted = false;
        // The end of this parameter: a ';' outside quotes.
        while (*p && (quoted || *p != ';')) {
            if (*p == '"')
                quoted = !quoted;
            p++;
        }
        if (strncasecmp(param, "name=", 5) != 0)
            continue;
        const char *v = param + 5;
        size_t n;
        bool closed = true;
        if (*v == '"') {
            v++;
            const char *q = strchr(v, '"');
            closed = q != nullptr;
            n = q ? size_t(q - v) : strlen(v);
        } else {
            n = strcspn(v, "; \t");
            closed = !cut || v[n] != 0;
        }
        bool fits = n < size;
        if (!fits)
            n = size - 1;
        memcpy(out, v, n);
        out[n] = 0;
        return fits && closed ? int(n) : NAME_BAD;
    }
    return NAME_ABSENT;
}

// A name holding a control byte (a CR, a NUL) would be stored cut short or
// as some other name: it is refused whole.
bool nameHasControl(const char *name)
{
    for (const char *p = name; *p; p++)
        if (uint8_t(*p) < 0x20 || uint8_t(*p) == 0x7F)
            return true;
    return false;
}

// A state's step: the request ends, waits for bytes, or goes on at once
// with the next state. A type of its own: going on at once has no
// ReqStepResult, so it never leaves this file (reqStepOf).
enum StepResult { STEP_DONE, STEP_WAIT, STEP_NEXT };

// What the request machine is told of a step that stopped (STEP_DONE or
// STEP_WAIT).
ReqStepResult reqStepOf(StepResult rc) { return rc == STEP_DONE ? REQ_STEP_DONE : REQ_STEP_AGAIN; }

// Longest part of a refused name repeated in the answer.
constexpr int REFUSED_NAME_SHOWN = 60;

// A part that cannot be stored: the client is told (and the log, with
// why, unless null), the part is read and dropped. Bytes of the name that
// cannot be shown are shown as '_'.
void refusePart(HttpReq *req, const char *name, const char *why)
{
    char shown[REFUSED_NAME_SHOWN + 4];
    size_t n = 0;
    for (; name[n] && n < REFUSED_NAME_SHOWN; n++)
        shown[n] = uint8_t(name[n]) < 0x20 || uint8_t(name[n]) >= 0x7F ? '_' : name[n];
    if (name[n])
        memcpy(shown + n, "...", 3), n += 3;
    shown[n] = 0;
    if (why)
        LogPrintf("Upload of %s refused: %s\n", shown, why);
    answerNamed(req, "Upload of %q refused: cannot be stored\n", static_cast<const char *>(shown));
    req->text[0] = 0;
    req->flags &= uint16_t(~REQ_F_MULTIPART);
}

// ---- state 2: the boundary line

StepResult stepBoundary(HttpReq *req)
{
    StrymHandle h = req->handle.load();
    const char *dashes = req->extra + 2; // "--" and the boundary
    uint16_t len = uint16_t(strlen(dashes));
    bool full = ReqRxFull(h);
    if (StrymRxAvail(h) < len + 2)
        return ReqRxTimeout(req, full) ? STEP_WAIT : STEP_DONE;
    char seen[4 + MULTIPART_BOUNDARY_MAX + 2];
    StrymPeek(h, seen, uint16_t(len + 2), 0);
    if (memcmp(seen, dashes, len) != 0) {
        LogStr("MP?\n");
        return STEP_DONE;
    }
    req->flags &= uint16_t(~REQ_F_MULTIPART);
    bodyRead(req, h, nullptr, len);
    ReqRenewDeadline(req);
    if (seen[len] == '-' && seen[len + 1] == '-')
        return STEP_DONE; // the closing boundary
    bodyRead(req, h, nullptr, 2);
    req->resume = 0;
    req->mpState = MP_HEADERS;
    return STEP_NEXT;
}

// ---- state 3: part headers

// What a NUL inside a part header line is read as.
constexpr char CONTROL_STAND_IN = 0x01;

// A named part begins: what it is and where it goes. STEP_NEXT when the
// part is ready, STEP_WAIT to look at the same line again later, STEP_DONE
// when the request ends.
StepResult startPart(HttpReq *req, const char *name)
{
    // A second Content-Disposition in the same part's headers wins; the
    // file the first one started is dropped.
    dropFile(req);
    req->flags |= REQ_F_MULTIPART;
    snprintf(req->text, HTTP_TEXT_SIZE, "%s", name);
    if (strcmp(name, "firmware") == 0) {
        req->partKind = MP_PART_FIRMWARE;
        if (!firmware) {
            // Without a firmware update the upload is refused as a whole
            // rather than half taken.
            LogStr("fw !rdy\n");
            answerText(req, "Firmware upload is not available on this hub\n");
            return STEP_DONE;
        }
        int rc = firmware->start(req);
        if (rc == REQ_STEP_AGAIN)
            return STEP_WAIT;
        if (rc < 0) {
            req->text[0] = 0;
            req->flags &= uint16_t(~REQ_F_MULTIPART);
            req->state = REQ_CLOSE;
            return STEP_DONE;
        }
        return STEP_NEXT;
    }
    if (strcmp(name, "firmwareConf") == 0) {
        LogStr("fw !rdy\n");
        return STEP_DONE;
    }
    if (strcmp(name, "logs.txt") == 0) {
        req->partKind = MP_PART_LOG;
        return STEP_NEXT;
    }
    req->partKind = MP_PART_FILE;
    if (!sink) {
        LogPrintf("Upload of %s refused: no file storage\n", name);
        answerText(req, "File upload is not available on this hub\n");
        return STEP_DONE;
    }
    int slot = sink->create(name, &req->uploadPage);
    if (slot == UPLOAD_SINK_AGAIN)
        return STEP_WAIT;
    req->uploadPage = 0;
    if (slot < 0) {
        // Cannot be stored (the filesystem logged why).
        refusePart(req, name, nullptr);
        return STEP_NEXT;
    }
    req->uploadFile = int16_t(slot);
    return STEP_NEXT;
}

// Looks at one part header line (n bytes, without its LF): a
// Content-Disposition starts the part it names. cut: the line goes on
// beyond these bytes. STEP_NEXT when the line is done with, else what
// startPart answered (the line is looked at again on STEP_WAIT).
StepResult examineHeaderLine(HttpReq *req, char *line, uint16_t n, bool cut)
{
    // Only the line's own CR ends it; a NUL inside must not end the
    // name early, so it stays a control byte that refuses the name.
    if (!cut && n > 0 && line[n - 1] == '\r')
        n--;
    for (uint16_t i = 0; i < n; i++)
        if (line[i] == 0)
            line[i] = CONTROL_STAND_IN;
    line[n] = 0;
    const char *colon = static_cast<const char *>(memchr(line, ':', n));
    if (!colon || colon - line != 19 || strncasecmp(line, "content-disposition", 19) != 0)
        return STEP_NEXT;
    char name[MULTIPART_NAME_MAX + 1];
    int len = dispositionName(colon + 1, name, sizeof name, cut);
    if (len == NAME_BAD || (len >= 0 && nameHasControl(name))) {
        dropFile(req);
        req->partKind = MP_PART_FILE;
        refusePart(req, name, "bad name");
        return STEP_NEXT;
    }
    return len >= 0 ? startPart(req, name) : STEP_NEXT;
}

StepResult stepHeaders(HttpReq *req)
{
    StrymHandle h = req->handle.load();
    for (;;) {
        bool full = ReqRxFull(h);
        uint16_t at = StrymFindByte(h, '\n', 0, 0);
        char line[MULTIPART_LINE_MAX + 1];
        if (at == STRYM_NOT_FOUND) {
            // A line longer than all buffering, or one the body's end cuts:
            // its start is looked at here and the rest passed over, so that
            // the parts after it are read as usual. The peer's end is taken
            // first: bytes that come before it are then in the peek.
            bool ended = StrymPeerEnded(h);
            uint16_t n = StrymPeek(h, line, MULTIPART_LINE_MAX, 0);
            if (!full && !ended && req->bodyLeft > n)
                return ReqRxTimeout(req, false) ? STEP_WAIT : STEP_DONE;
            if (req->bodyLeft < n)
                n = uint16_t(req->bodyLeft);
            if (n == 0)
                return ReqRxTimeout(req, false) ? STEP_WAIT : STEP_DONE;
            if (memchr(line, '\n', n))
                continue; // its end came meanwhile
            StepResult rc = examineHeaderLine(req, line, n, true);
            if (rc != STEP_NEXT)
                return rc;
            bodyRead(req, h, nullptr, n);
            req->resume += n;
            ReqRenewDeadline(req);
            req->mpState = MP_HEADER_REST;
            return STEP_NEXT;
        }
        ReqRenewDeadline(req);
        if (at < 2) {
            bodyRead(req, h, nullptr, uint16_t(at + 1));
            req->resume = 0;
            req->mpState = MP_DATA;
            return STEP_NEXT;
        }
        uint16_t n = StrymPeek(h, line, uint16_t(at < MULTIPART_LINE_MAX ? at : MULTIPART_LINE_MAX), 0);
        StepResult rc = examineHeaderLine(req, line, n, at > n);
        if (rc != STEP_NEXT)
            return rc;
        bodyRead(req, h, nullptr, uint16_t(at + 1));
        req->resume += uint64_t(at) + 1;
    }
}

// The rest of a part header line too long to look at whole: passed over
// through its LF, in whatever pieces arrive.
StepResult stepHeaderRest(HttpReq *req)
{
    StrymHandle h = req->handle.load();
    for (;;) {
        char piece[MULTIPART_LINE_MAX];
        // Peeked first: bytes that arrive after a search could hold the
        // LF, and the next header line must not be dropped with them.
        uint16_t n = StrymPeek(h, piece, sizeof piece, 0);
        const char *lf = static_cast<const char *>(memchr(piece, '\n', n));
        if (lf) {
            uint16_t k = uint16_t(lf - piece + 1);
            bodyRead(req, h, nullptr, k);
            req->resume += k;
            ReqRenewDeadline(req);
            req->mpState = MP_HEADERS;
            return STEP_NEXT;
        }
        if (req->bodyLeft < n)
            n = uint16_t(req->bodyLeft);
        // The whole announced body is read: no end of the line can come.
        if (req->bodyLeft == 0)
            return STEP_DONE;
        if (n == 0)
            return ReqRxTimeout(req, false) ? STEP_WAIT : STEP_DONE;
        bodyRead(req, h, nullptr, n);
        req->resume += n;
        ReqRenewDeadline(req);
    }
}

// ---- state 1: part data

// Takes n bytes of the part (the last ones of the part when ended) to
// where the part goes: the count taken. *held is set when the file's sink
// took fewer than it was offered while it makes room: the rest waits.
uint16_t takeData(HttpReq *req, uint16_t n, bool ended, bool *held)
{
    StrymHandle h = req->handle.load();
    if (!(req->flags & REQ_F_MULTIPART))
        return bodyRead(req, h, nullptr, n);
    uint8_t piece[MULTIPART_PIECE + 1];
    uint16_t done = 0;
    if (req->partKind == MP_PART_LOG) {
        while (done < n) {
            uint16_t k = uint16_t(n - done < MULTIPART_PIECE ? n - done : MULTIPART_PIECE);
            k = bodyRead(req, h, piece, k);
            piece[k] = 0;
            LogPrintf("%s", reinterpret_cast<char *>(piece));
            done = uint16_t(done + k);
        }
        return done;
    }
    if (req->partKind == MP_PART_FIRMWARE && firmware) {
        uint16_t consumed = 0;
        UploadTakeResult rc = firmware->take(req, n, ended, &consumed);
        countBody(req, consumed);
        if (rc == UPLOAD_TAKE_FAILED)
            req->partKind = MP_PART_FIRMWARE_FAILED;
        else if (rc == UPLOAD_TAKE_COMPLETE)
            req->partKind = MP_PART_FIRMWARE_REPORT;
        if (consumed)
            ReqRenewDeadline(req);
        return consumed;
    }
    if (req->partKind == MP_PART_FIRMWARE_REPORT)
        return 0;
    if (req->partKind != MP_PART_FILE || req->uploadFile < 0 || !sink)
        return bodyRead(req, h, nullptr, n);
    // Even pieces only until the part's end: an odd last byte waits.
    uint16_t usable = ended ? n : uint16_t(n & ~1u);
    while (done < usable) {
        uint16_t k = uint16_t(usable - done < MULTIPART_PIECE ? usable - done : MULTIPART_PIECE);
        k = StrymPeek(h, piece, k, 0);
        if (k == 0)
            break;
        // No more of the file than of the body is still to come.
        uint64_t rest = req->bodyLeft == REQ_BODY_UNKNOWN ? UPLOAD_REST_UNKNOWN : req->bodyLeft;
        int rc = sink->write(req->uploadFile, piece, k, rest);
        if (rc == UPLOAD_SINK_AGAIN) {
            *held = true;
            break;
        }
        if (rc < 0) {
            const char *lost = rc == UPLOAD_SINK_LOST_OLD ? ", the older file of that name is deleted" : "";
            LogPrintf("Upload of %s failed (FS full?)%s\n", req->text, lost);
            answerNamed(req, "Upload of %q failed (FS full?)%s\n", static_cast<const char *>(req->text), lost);
            dropFile(req);
            req->flags &= uint16_t(~REQ_F_MULTIPART);
            return uint16_t(done + bodyRead(req, h, nullptr, uint16_t(n - done)));
        }
        bodyRead(req, h, nullptr, uint16_t(rc));
        done = uint16_t(done + rc);
        if (rc > 0)
            ReqRenewDeadline(req);
        if (rc < k) {
            *held = true;
            break;
        }
    }
    return done;
}

// A part whose taker (the firmware update, a file's sink) cannot go on
// now: wait, even with a full buffer, until the deadline.
StepResult holdWait(HttpReq *req)
{
    if (!ReqPastDeadline(req))
        return STEP_WAIT;
    return ReqRxTimeout(req, ReqRxFull(req->handle.load())) ? STEP_WAIT : STEP_DONE;
}

StepResult stepData(HttpReq *req)
{
    StrymHandle h = req->handle.load();
    const char *line = req->extra; // CR LF "--" boundary
    uint16_t len = uint16_t(strlen(line));
    for (;;) {
        bool full = ReqRxFull(h);
        uint16_t avail = StrymRxAvail(h);
        if (avail < len)
            return ReqRxTimeout(req, full) ? STEP_WAIT : STEP_DONE;
        uint16_t at = StrymFind(h, line, len, 0, 0, false);
        bool ended = at != STRYM_NOT_FOUND;
        uint16_t n = at;
        if (!ended) {
            // Keep back what could be the start of a boundary line.
            uint16_t from = uint16_t(avail - (len - 1));
            uint16_t cr = StrymFindByte(h, '\r', from, uint16_t(len - 1));
            n = cr == STRYM_NOT_FOUND ? avail : cr;
        }
        bool held = false;
        uint16_t taken = takeData(req, n, ended, &held);
        req->resume += taken;
        if (held)
            return holdWait(req); // the part's end, if in, stays for the commit
        if (req->partKind == MP_PART_FIRMWARE_FAILED) {
            // The upload is over: its result, when it fits, then the end.
            firmware->report(req);
            StrymFlush(h);
            req->state = REQ_CLOSE;
            return STEP_DONE;
        }
        if (req->partKind == MP_PART_FIRMWARE && (ended || taken == 0)) {
            // The firmware update takes nothing while it erases or the
            // flash is busy: the bytes wait, even in a full buffer.
            if (taken != 0)
                continue;
            return holdWait(req);
        }
        if (req->partKind == MP_PART_FIRMWARE_REPORT) {
            if (firmware->report(req) == REQ_STEP_AGAIN)
                return holdWait(req);
            StrymFlush(h);
            req->partKind = MP_PART_FILE;
            req->flags &= uint16_t(~REQ_F_MULTIPART);
        }
        if (ended) {
            // The boundary line stays unread until the file is complete, so
            // that a commit that must wait finds the part's end again.
            if (req->partKind == MP_PART_FILE && (req->flags & REQ_F_MULTIPART) && !commitFile(req))
                return STEP_WAIT;
            bodyRead(req, h, nullptr, 2);
            req->mpState = MP_BOUNDARY;
            return STEP_NEXT;
        }
        // Nothing was taken of what was there: a full buffer stays full.
        if (taken == 0)
            return ReqRxTimeout(req, ReqRxFull(h)) ? STEP_WAIT : STEP_DONE;
    }
}

// ---- the page

int uploadPageBody(HttpReq *req)
{
    req->mpState = MP_BOUNDARY;
    req->partKind = MP_PART_FILE;
    req->uploadFile = -1;
    req->uploadPage = 0;
    // The header left the Content-Length in resume: what of the body is
    // still to come bounds what a file of it may still need.
    req->bodyLeft = req->resume > 0 ? req->resume : REQ_BODY_UNKNOWN;
    req->resume = 0;
    req->flags &= uint16_t(~REQ_F_MULTIPART);
    req->text[0] = 0;
    ReqRenewDeadline(req);
    req->state = REQ_MULTIPART;
    return REQ_STEP_MOVED;
}

void uploadReqEnd(HttpReq *req)
{
    // A client that left mid-part leaves no file (an older one stays), and
    // an unfinished firmware upload ends invalid.
    if (firmware && (req->partKind == MP_PART_FIRMWARE || req->partKind == MP_PART_FIRMWARE_FAILED))
        firmware->end(req);
    dropFile(req);
    req->flags &= uint16_t(~REQ_F_MULTIPART);
}

} // namespace

void UploadSetSink(const UploadSink *s) { sink = s; }

void UploadSetFirmware(const UploadFirmware *f) { firmware = f; }

int ReqParseBoundary(HttpReq *req, const char *value)
{
    const char *b = strstr(value, "boundary=");
    if (!b)
        return REQ_STEP_DONE;
    b += 9;
    bool relayed = req->proxySlot >= 0 && req->deviceOpen == REQ_DEVICE_OPENED && req->rest == req->text;
    const char *start = b;
    size_t n = relayed ? strlen(b) : uploadBoundary(b, &start);
    if (n > MULTIPART_BOUNDARY_MAX) {
        LogStr("Bad boundary\n");
        req->status = HTTP_ST_BAD_REQUEST;
        req->resume = 0;
        return REQ_STEP_DONE;
    }
    if (relayed) {
        if (req->text[0] && httpHooks.relayBoundaryHead && httpHooks.relayBoundaryHead(req, b, n) == REQ_STEP_AGAIN)
            return REQ_STEP_AGAIN;
        if (req->status > HTTP_ST_POST)
            return REQ_STEP_DONE;
    } else if (req->page != PAGE_UPLOAD || n == 0) {
        return REQ_STEP_DONE;
    }
    memcpy(req->extra, "\r\n--", 4);
    memcpy(req->extra + 4, start, n);
    req->extra[4 + n] = 0;
    return REQ_STEP_DONE;
}

bool ReqRxTimeout(HttpReq *req, bool full)
{
    StrymHandle h = req->handle.load();
    if (full) {
        LogStr("Rx!\n");
        return false;
    }
    // A client that shut its sending side sends no more of the body.
    if (StrymPeerEnded(h))
        return false;
    if (!ReqPastDeadline(req))
        return true;
    LogPrintf("Tout:%02X/%04X;%04X\n", unsigned(req->mpState), unsigned(uint16_t(req->uploadFile)),
              unsigned(StrymRxAvail(h)));
    req->state = REQ_CLOSE;
    return false;
}

int ReqMultipartStep(HttpReq *req)
{
    for (;;) {
        StepResult rc;
        switch (req->mpState) {
        case MP_DATA:
            rc = stepData(req);
            break;
        case MP_HEADERS:
            rc = stepHeaders(req);
            break;
        case MP_HEADER_REST:
            rc = stepHeaderRest(req);
            break;
        default:
            rc = stepBoundary(req);
            break;
        }
        if (rc != STEP_NEXT)
            return reqStepOf(rc);
    }
}

void UploadInstallHttpHooks()
{
    httpHooks.parseBoundary = ReqParseBoundary;
    httpHooks.multipartStep = ReqMultipartStep;
    SpecialPageRegister(PAGE_UPLOAD, uploadPageBody, uploadReqEnd);
}
