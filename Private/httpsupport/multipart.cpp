#include "httpsupport/multipart.h"

#include "httpsupport/format.h"
#include "oslib/hub_limits.h"
#include "oslib/hublog.h"
#include "qhttpsrv/specialpages.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const UploadSink *sink = nullptr;
const UploadFirmware *firmware = nullptr;

// Names the answer of an upload that ends early lists as stored; more
// parts than this are only counted.
constexpr size_t STORED_NAMES_KEPT = 64;

// What a name scan found besides a name.
enum : int {
    NAME_ABSENT = -1,
    NAME_BAD = -2,     // too long, or a quote that the line does not close
    NAME_PENDING = -3, // the line goes on, and so may its name
};

// What a NUL inside a part header line is read as.
constexpr char CONTROL_STAND_IN = 0x01;

// Finds parameter "name" of a Content-Disposition value (after the colon)
// as its own parameter ("filename=" does not count), fed in pieces: a line
// too long to look at whole goes by in several, and its name may come
// anywhere in it.
struct NameScan {
    enum Phase : uint8_t { BETWEEN, KEY, OTHER, VALUE_START, QUOTED, BARE, FOUND } phase;
    uint8_t matched; // KEY: characters of "name=" matched
    bool inQuotes;   // OTHER: inside a quoted value
    bool tooLong;
    uint16_t length;
    char value[MULTIPART_NAME_MAX + 1];
};

void scanAdd(NameScan &s, char c)
{
    if (s.length >= MULTIPART_NAME_MAX) {
        s.tooLong = true;
        return;
    }
    s.value[s.length++] = c == 0 ? CONTROL_STAND_IN : c;
    s.value[s.length] = 0;
}

void scanFeed(NameScan &s, const char *p, size_t n)
{
    for (size_t i = 0; i < n && s.phase != NameScan::FOUND; i++) {
        char c = p[i];
        switch (s.phase) {
        case NameScan::BETWEEN:
            if (c == ' ' || c == '\t' || c == ';')
                break;
            s.phase = NameScan::KEY;
            s.matched = 0;
            [[fallthrough]];
        case NameScan::KEY:
            if (tolower(uint8_t(c)) == "name="[s.matched]) {
                if (++s.matched == 5)
                    s.phase = NameScan::VALUE_START;
                break;
            }
            s.phase = NameScan::OTHER;
            s.inQuotes = false;
            [[fallthrough]];
        case NameScan::OTHER:
            if (c == '"')
                s.inQuotes = !s.inQuotes;
            else if (c == ';' && !s.inQuotes)
                s.phase = NameScan::BETWEEN;
            break;
        case NameScan::VALUE_START:
            if (c == '"') {
                s.phase = NameScan::QUOTED;
                break;
            }
            s.phase = NameScan::BARE;
            [[fallthrough]];
        case NameScan::BARE:
            if (c == ';' || c == ' ' || c == '\t')
                s.phase = NameScan::FOUND;
            else
                scanAdd(s, c);
            break;
        case NameScan::QUOTED:
            if (c == '"')
                s.phase = NameScan::FOUND;
            else
                scanAdd(s, c);
            break;
        case NameScan::FOUND:
            break;
        }
    }
}

// The scan's result: the name's length, NAME_ABSENT, NAME_BAD (value then
// holds what the line has of it, cut to size), or, while more of the line
// is to come (!ended), NAME_PENDING when that may still change it.
int scanResult(NameScan &s, bool ended)
{
    if (s.phase == NameScan::FOUND)
        return s.tooLong ? NAME_BAD : int(s.length);
    if (s.phase == NameScan::VALUE_START || s.phase == NameScan::QUOTED || s.phase == NameScan::BARE) {
        if (!ended)
            return NAME_PENDING;
        return s.phase == NameScan::QUOTED || s.tooLong ? NAME_BAD : int(s.length);
    }
    return ended ? NAME_ABSENT : NAME_PENDING;
}

// What an upload keeps besides its slot's fields: the files it stored
// (an upload that ends early lists them), the scan of a part header line
// too long to look at whole, and the answer of an upload that ended early.
struct UploadRecord {
    std::vector<std::string> stored; // the first STORED_NAMES_KEPT, as shown
    size_t storedCount;
    NameScan scan;
    bool scanning;             // the rest of a Content-Disposition line is scanned for its name
    std::string unfinished;    // the part the early end cut, as shown (empty: none)
    const char *why;           // why the upload ended early
    size_t reported;           // lines of that answer written
    bool lookedAtTheWholeRest; // a step looked again once nothing more could come
    bool lineLost;             // a line of the answer found no room: it never says it is complete
};
UploadRecord records[HTTP_SLOT_COUNT];

UploadRecord &recordOf(HttpReq *req) { return records[ReqSlotIndex(req)]; }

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

// Notes a line of the answer that found no room: the answer then never
// gets its end mark, so that a client cannot take it for a whole one.
void noteLine(HttpReq *req, bool written)
{
    if (!written)
        recordOf(req).lineLost = true;
    StrymFlush(req->handle.load());
}

// Writes a short text to the client when there is room (the header went
// out already).
void answerText(HttpReq *req, const char *text) { noteLine(req, ReqPutStr(req, text) != REQ_NO_ROOM); }

// The texts that repeat a part's name go into an HTML answer (the
// firmware part's result is a page): any web page can make a browser post
// a form here, so the name is escaped and can only ever show as text.
// Written when there is room, like answerText.
template <typename... Args> void answerNamed(HttpReq *req, ReqFmt<Args...> format, const Args &...args)
{
    noteLine(req, ReqPrintf(req, format, args...) != REQ_NO_ROOM);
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

// The part's file gave up its room to files written at the same time:
// when the room ran out, it had the most still to come of them.
void refuseForRoom(HttpReq *req)
{
    LogPrintf("Upload of %s refused: there was not room for it beside the uploads with less still to come\n",
              req->text);
    answerNamed(req, "Upload of %q refused: there was not room for it beside the uploads with less still to come\n",
                static_cast<const char *>(req->text));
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
    if (rc == UPLOAD_SINK_DONE || rc == UPLOAD_SINK_NOT_KEPT) {
        UploadRecord &u = recordOf(req);
        if (u.stored.size() < STORED_NAMES_KEPT)
            u.stored.push_back(req->text);
        u.storedCount++;
    }
    if (rc == UPLOAD_SINK_NOT_KEPT) {
        LogPrintf("Upload of %s is stored but not kept: the User container file cannot be written\n", req->text);
        answerNamed(req, "Upload of %q is stored but not kept: the User container file cannot be written\n",
                    static_cast<const char *>(req->text));
    } else if (rc == UPLOAD_SINK_NO_ROOM) {
        refuseForRoom(req);
    } else if (rc != UPLOAD_SINK_DONE) {
        LogPrintf("Upload of %s failed\n", req->text);
        answerNamed(req, "Upload of %q failed\n", static_cast<const char *>(req->text));
    }
    req->uploadFile = -1;
    req->uploadPage = 0;
    return true;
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

// A name as the answers repeat it: its first 60 bytes, those that cannot
// be shown as '_', "..." when it goes on.
std::string shownName(const char *name)
{
    std::string shown;
    size_t n = 0;
    for (; name[n] && n < REFUSED_NAME_SHOWN; n++)
        shown += uint8_t(name[n]) < 0x20 || uint8_t(name[n]) >= 0x7F ? '_' : name[n];
    if (name[n])
        shown += "...";
    return shown;
}

// A part that cannot be stored: the client is told (with what the sink
// said of it, when it did), and the log, with why, unless null; the part
// is read and dropped.
void refusePart(HttpReq *req, const char *name, const char *why, const char *detail = nullptr)
{
    std::string shown = shownName(name);
    if (why)
        LogPrintf("Upload of %s refused: %s\n", shown.c_str(), why);
    if (detail)
        answerNamed(req, "Upload of %q refused: cannot be stored (%s)\n", shown.c_str(), detail);
    else
        answerNamed(req, "Upload of %q refused: cannot be stored\n", shown.c_str());
    req->text[0] = 0;
    req->flags &= uint16_t(~REQ_F_MULTIPART);
}

// A part whose file, once stored, a request for its name would never
// get: refused before anything of it is stored, in the sink's words.
bool refuseServedAhead(HttpReq *req, const char *name)
{
    const char *why = sink->servedAhead ? sink->servedAhead(name) : nullptr;
    if (!why)
        return false;
    std::string shown = shownName(name);
    LogPrintf("Upload of %s refused: %s\n", shown.c_str(), why);
    answerNamed(req, "Upload of %q refused: %s\n", shown.c_str(), why);
    req->text[0] = 0;
    req->flags &= uint16_t(~REQ_F_MULTIPART);
    return true;
}

// ---- the answer's end

// Words that end the answer of an HTTP/1.0 client, which reads no chunks.
constexpr char ANSWER_END_LINE[] = "End of the upload's answer\n";

// The upload's outcome is known and its answer written: its end mark
// comes next (STEP_NEXT).
StepResult endAnswer(HttpReq *req)
{
    req->deadline = HttpNow() + REPORT_WAIT_MS;
    req->mpState = MP_END;
    return STEP_NEXT;
}

// Writes the end mark that no hub which died on the way can give: the
// last chunk, or for an HTTP/1.0 client the closing line. An answer that
// lost a line for want of room ends without it (the client reads it as
// cut off, not as whole).
StepResult stepEnd(HttpReq *req)
{
    StrymHandle h = req->handle.load();
    if (recordOf(req).lineLost) {
        LogStr("Upload answer left without its end: a line of it found no room\n");
        return STEP_DONE;
    }
    int rc = 0;
    if (req->chunked)
        rc = ReqPutLastChunk(req);
    else if ((req->flags & REQ_F_HTTP10) && StrymChannelIsTcp(StrymChannel(h)) && StrymIsPlain(h))
        rc = ReqPutStr(req, ANSWER_END_LINE) == REQ_NO_ROOM ? -1 : 0;
    StrymFlush(h);
    if (rc < 0 && !ReqPastDeadline(req))
        return STEP_WAIT;
    return STEP_DONE;
}

// ---- an upload that ends early

// The upload ends before its closing boundary (why): its answer says
// which files it stored and that no other part was, so that a client
// never takes an upload cut short for a whole one. The report state
// writes it.
void stopUpload(HttpReq *req, const char *why)
{
    UploadRecord &u = recordOf(req);
    u.why = why;
    u.reported = 0;
    u.unfinished.clear();
    if ((req->flags & REQ_F_MULTIPART) && req->partKind == MP_PART_FILE && req->text[0])
        u.unfinished = shownName(req->text);
    LogPrintf("Upload ended before its closing boundary: %s\n", why);
    req->deadline = HttpNow() + REPORT_WAIT_MS;
    req->mpState = MP_REPORT;
}

// Writes the lines of an early end's answer that fit, in order: each
// stored file, the count of those not named, the part cut off, why.
StepResult stepReport(HttpReq *req)
{
    UploadRecord &u = recordOf(req);
    size_t named = u.stored.size();
    bool more = u.storedCount > named;
    for (;;) {
        size_t k = u.reported;
        uint16_t rc;
        if (k < named) {
            rc = ReqPrintf(req, "Upload of %q stored\n", u.stored[k].c_str());
        } else if (k == named && more) {
            rc = ReqPrintf(req, "Upload of %U more files stored\n", uint32_t(u.storedCount - named));
        } else if (k == named + 1 && !u.unfinished.empty()) {
            rc = ReqPrintf(req, "Upload of %q not stored: the upload ended before this part did\n",
                           u.unfinished.c_str());
        } else if (k == named + 2) {
            rc =
                ReqPrintf(req, "Upload ended before its closing boundary: %s. %s\n", u.why,
                          u.storedCount ? "No part other than those said stored above is stored" : "Nothing is stored");
        } else if (k > named + 2) {
            return endAnswer(req);
        } else {
            u.reported++;
            continue;
        }
        if (rc == REQ_NO_ROOM) {
            StrymFlush(req->handle.load());
            return ReqPastDeadline(req) ? STEP_DONE : STEP_WAIT;
        }
        u.reported++;
    }
}

// What a step that cannot go on does next.
enum RxVerdict { RX_WAIT, RX_LOOK_AGAIN, RX_STOP };

// Whether a step that cannot go on should wait, look again, or stop: the
// deadline passed (logged "Tout:" with the reader's place), the receive
// buffer is full (logged "Rx!"), or the client will send nothing more.
// full is ReqRxFull taken before the step looked at the bytes: bytes that
// complete what the step looked for and fill the buffer at once must not
// count as a full buffer that holds too little. Likewise the network
// thread may have brought the rest of the body, or the client's end, after
// the step looked: the first time nothing more can come, the step looks
// again before it is taken to have waited for a body that ended early.
// Each is read once here, so that what is decided is what was seen.
RxVerdict rxVerdict(HttpReq *req, bool full)
{
    StrymHandle h = req->handle.load();
    if (full) {
        LogStr("Rx!\n");
        stopUpload(req, "a part header line or boundary is longer than the hub can read");
        return RX_STOP;
    }
    bool bodyIn = req->bodyLeft != REQ_BODY_UNKNOWN && StrymRxAvail(h) >= req->bodyLeft;
    bool peerEnded = !bodyIn && StrymPeerEnded(h);
    UploadRecord &u = recordOf(req);
    if ((bodyIn || peerEnded) && !u.lookedAtTheWholeRest) {
        u.lookedAtTheWholeRest = true;
        return RX_LOOK_AGAIN;
    }
    // The rest of the body is here, or none will come: what the step
    // waits for never does.
    if (bodyIn) {
        stopUpload(req, "the request's body ended");
        return RX_STOP;
    }
    if (peerEnded) {
        stopUpload(req, "the client ended the request's body");
        return RX_STOP;
    }
    if (!ReqPastDeadline(req))
        return RX_WAIT;
    LogPrintf("Tout:%02X/%04X;%04X\n", unsigned(req->mpState), unsigned(uint16_t(req->uploadFile)),
              unsigned(StrymRxAvail(h)));
    stopUpload(req, "nothing came from the client for 45 s");
    return RX_STOP;
}

// A step that cannot go on: wait, look again at once (STEP_NEXT runs the
// same state), or the upload is over (ended early, its answer next, or the
// request given up).
StepResult waitOrStop(HttpReq *req, bool full)
{
    switch (rxVerdict(req, full)) {
    case RX_WAIT:
        return STEP_WAIT;
    case RX_LOOK_AGAIN:
        return STEP_NEXT;
    case RX_STOP:
        break;
    }
    return req->mpState == MP_REPORT ? STEP_NEXT : STEP_DONE;
}

// ---- state 2: the boundary line

StepResult stepBoundary(HttpReq *req)
{
    StrymHandle h = req->handle.load();
    const char *dashes = req->extra + 2; // "--" and the boundary
    uint16_t len = uint16_t(strlen(dashes));
    bool full = ReqRxFull(h);
    if (StrymRxAvail(h) < len + 2)
        return waitOrStop(req, full);
    char seen[4 + MULTIPART_BOUNDARY_MAX + 2];
    StrymPeek(h, seen, uint16_t(len + 2), 0);
    if (memcmp(seen, dashes, len) != 0) {
        LogStr("MP?\n");
        stopUpload(req, "the body does not begin with the boundary that its Content-Type names");
        return STEP_NEXT;
    }
    req->flags &= uint16_t(~REQ_F_MULTIPART);
    bodyRead(req, h, nullptr, len);
    ReqRenewDeadline(req);
    if (seen[len] == '-' && seen[len + 1] == '-')
        return endAnswer(req); // the closing boundary
    bodyRead(req, h, nullptr, 2);
    req->resume = 0;
    req->mpState = MP_HEADERS;
    return STEP_NEXT;
}

// ---- state 3: part headers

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
            return endAnswer(req);
        }
        int rc = firmware->start(req);
        if (rc == REQ_STEP_AGAIN)
            return STEP_WAIT;
        if (rc < 0) {
            req->text[0] = 0;
            req->flags &= uint16_t(~REQ_F_MULTIPART);
            answerText(req, "Firmware upload refused: a firmware upload or programming is under way\n");
            return endAnswer(req);
        }
        return STEP_NEXT;
    }
    if (strcmp(name, "firmwareConf") == 0) {
        // Refused in words: an answer that says nothing reads as success.
        LogStr("fw !rdy\n");
        answerText(req, "Upload of firmwareConf refused: the hub takes no firmware configuration\n");
        return endAnswer(req);
    }
    if (strcmp(name, "logs.txt") == 0) {
        req->partKind = MP_PART_LOG;
        return STEP_NEXT;
    }
    req->partKind = MP_PART_FILE;
    if (!sink) {
        LogPrintf("Upload of %s refused: no file storage\n", name);
        answerText(req, "File upload is not available on this hub\n");
        return endAnswer(req);
    }
    if (refuseServedAhead(req, name))
        return STEP_NEXT;
    int slot = sink->create(name, &req->uploadPage);
    if (slot == UPLOAD_SINK_AGAIN)
        return STEP_WAIT;
    req->uploadPage = 0;
    if (slot < 0) {
        // Cannot be stored (the filesystem logged why).
        refusePart(req, name, nullptr, sink->refusal ? sink->refusal(name) : nullptr);
        return STEP_NEXT;
    }
    req->uploadFile = int16_t(slot);
    return STEP_NEXT;
}

// A name that a scan found in the rest of a line too long to look at
// whole: any name there is refused, as a name too long is, once the scan
// knows it (ended: the line has ended).
void resolveLateName(HttpReq *req, UploadRecord &u, bool ended)
{
    int len = scanResult(u.scan, ended);
    if (len == NAME_PENDING)
        return;
    u.scanning = false;
    if (len == NAME_ABSENT)
        return;
    dropFile(req);
    req->partKind = MP_PART_FILE;
    refusePart(req, u.scan.value,
               len == NAME_BAD ? "bad name" : "its name comes after the first 576 bytes of its header line");
}

// Looks at one part header line (n bytes, without its LF): a
// Content-Disposition starts the part it names. more: the line goes on
// beyond these bytes (a name not complete in them is scanned for in the
// rest, and the line's record then says so). STEP_NEXT when the line is
// done with, else what startPart answered (the line is looked at again on
// STEP_WAIT).
StepResult examineHeaderLine(HttpReq *req, char *line, uint16_t n, bool more)
{
    UploadRecord &u = recordOf(req);
    u.scanning = false;
    // Only the line's own CR ends it; a NUL inside must not end the
    // name early, so it stays a control byte that refuses the name.
    if (!more && n > 0 && line[n - 1] == '\r')
        n--;
    for (uint16_t i = 0; i < n; i++)
        if (line[i] == 0)
            line[i] = CONTROL_STAND_IN;
    line[n] = 0;
    const char *colon = static_cast<const char *>(memchr(line, ':', n));
    if (!colon || colon - line != 19 || strncasecmp(line, "content-disposition", 19) != 0)
        return STEP_NEXT;
    u.scan = NameScan{};
    scanFeed(u.scan, colon + 1, size_t(line + n - (colon + 1)));
    int len = scanResult(u.scan, !more);
    if (len == NAME_PENDING) {
        u.scanning = true;
        return STEP_NEXT;
    }
    const char *name = u.scan.value;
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
    UploadRecord &u = recordOf(req);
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
                return waitOrStop(req, false);
            if (req->bodyLeft < n)
                n = uint16_t(req->bodyLeft);
            if (n == 0)
                return waitOrStop(req, false);
            if (memchr(line, '\n', n))
                continue; // its end came meanwhile
            // Nothing of the line can follow these bytes.
            bool last = req->bodyLeft <= n || (ended && StrymRxAvail(h) <= n);
            StepResult rc = examineHeaderLine(req, line, n, !last);
            if (rc != STEP_NEXT || req->mpState == MP_END)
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
        if (rc != STEP_NEXT || req->mpState == MP_END)
            return rc; // the part's line ended the upload: its answer's end next
        if (u.scanning) {
            // Its name goes on beyond what was looked at: the rest is scanned.
            bodyRead(req, h, nullptr, n);
            req->resume += n;
            req->mpState = MP_HEADER_REST;
            return STEP_NEXT;
        }
        bodyRead(req, h, nullptr, uint16_t(at + 1));
        req->resume += uint64_t(at) + 1;
    }
}

// The rest of a part header line too long to look at whole: passed over
// through its LF, in whatever pieces arrive, and scanned for the name of
// a Content-Disposition whose start did not hold it whole.
StepResult stepHeaderRest(HttpReq *req)
{
    StrymHandle h = req->handle.load();
    UploadRecord &u = recordOf(req);
    for (;;) {
        char piece[MULTIPART_LINE_MAX];
        // Peeked first: bytes that arrive after a search could hold the
        // LF, and the next header line must not be dropped with them.
        uint16_t n = StrymPeek(h, piece, sizeof piece, 0);
        const char *lf = static_cast<const char *>(memchr(piece, '\n', n));
        if (lf) {
            uint16_t k = uint16_t(lf - piece + 1);
            if (u.scanning) {
                size_t upTo = size_t(lf - piece);
                if (upTo > 0 && piece[upTo - 1] == '\r')
                    upTo--;
                scanFeed(u.scan, piece, upTo);
                resolveLateName(req, u, true);
            }
            bodyRead(req, h, nullptr, k);
            req->resume += k;
            ReqRenewDeadline(req);
            req->mpState = MP_HEADERS;
            return STEP_NEXT;
        }
        if (req->bodyLeft < n)
            n = uint16_t(req->bodyLeft);
        // The whole announced body is read: no end of the line can come.
        if (req->bodyLeft == 0) {
            if (u.scanning)
                resolveLateName(req, u, true);
            stopUpload(req, "the request's body ended inside a part's header line");
            return STEP_NEXT;
        }
        if (n == 0)
            return waitOrStop(req, false);
        if (u.scanning) {
            scanFeed(u.scan, piece, n);
            resolveLateName(req, u, false);
        }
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
            if (rc == UPLOAD_SINK_NO_ROOM) {
                refuseForRoom(req);
            } else {
                const char *lost = rc == UPLOAD_SINK_LOST_OLD ? ", the older file of that name is deleted" : "";
                LogPrintf("Upload of %s failed (FS full?)%s\n", req->text, lost);
                answerNamed(req, "Upload of %q failed (FS full?)%s\n", static_cast<const char *>(req->text), lost);
            }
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
    return waitOrStop(req, ReqRxFull(req->handle.load()));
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
            return waitOrStop(req, full);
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
            noteLine(req, firmware->report(req) == REQ_STEP_DONE);
            return endAnswer(req);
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
        // Nothing was taken of what was there (a single byte that may not
        // go alone): bytes that came after the look are looked at now.
        // Without them the buffer is as it was looked at, a full one still
        // full; its state now would take bytes that came meanwhile and
        // filled it for a buffer that holds too little.
        if (taken == 0) {
            if (StrymRxAvail(h) > avail)
                continue;
            return waitOrStop(req, full);
        }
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
    // A Content-Length header marked bodyLeft as known.
    req->bodyLeft = req->bodyLeft != REQ_BODY_UNKNOWN ? req->resume : REQ_BODY_UNKNOWN;
    req->resume = 0;
    req->flags &= uint16_t(~REQ_F_MULTIPART);
    req->text[0] = 0;
    recordOf(req) = UploadRecord{};
    ReqRenewDeadline(req);
    req->state = REQ_MULTIPART;
    // Said at once: no part can come.
    if (req->bodyLeft == 0)
        stopUpload(req, "the request has no body (Content-Length: 0)");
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
    recordOf(req) = UploadRecord{};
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
        case MP_REPORT:
            rc = stepReport(req);
            break;
        case MP_END:
            rc = stepEnd(req);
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
