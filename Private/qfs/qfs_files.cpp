// The "files.json" page of the flash filesystem: listing, status, deletion
// and formatting, resumable through the request's resume word.
#include "qfs/qfs.h"

#include "httpsupport/apitree.h"
#include "httpsupport/format.h"
#include "httpsupport/httpreq.h"
#include "oslib/qflash.h"
#include "qapi/qjson.h"

#include <cstring>

namespace {

// What one files.json request is doing, kept per request slot.
enum Phase : uint8_t {
    PHASE_START = 0,
    PHASE_DIR,
    PHASE_DELETE, // deletion steps under way
    PHASE_FORMAT,
    PHASE_KEEP,   // the flash work is done, the container's write under way
    PHASE_ANSWER, // the result text is waiting for room
};

// Longest reason told beside a change that is not kept.
constexpr size_t WHY_SIZE = 160;

struct FilesRequest {
    Phase phase;
    char action;
    char pattern[FS_LOADED_NAME_MAX + 1];
    int32_t next; // dir: next slot index (-1 before '['); delete/format: the step argument
    bool listedAny;
    const char *answer;
    uint64_t keepTicket; // PHASE_KEEP: the change handed to the keeper (UINT64_MAX: not yet)
    char why[WHY_SIZE];  // with a "not kept" answer: why, JSON-escaped
};
FilesRequest requests[HTTP_SLOT_COUNT];

constexpr uint64_t KEEP_NOT_STARTED = UINT64_MAX;

// JSON-safe copy of a listed name, cut to fit.
void escapeName(const char *name, char *out, size_t size)
{
    out[qJsonEscape(out, 0, size - 1, name, strlen(name), 0)] = 0;
}

int answer(HttpReq *req, FilesRequest &r, const char *text)
{
    r.phase = PHASE_ANSWER;
    r.answer = text;
    uint16_t rc = r.why[0] ? ReqPrintf(req, "{\"%s\":\"%s\",\"why\":\"%s\"}", "res", text, r.why)
                           : ReqPrintf(req, "{\"%s\":\"%s\"}", "res", text);
    return rc == REQ_NO_ROOM ? REQ_STEP_AGAIN : REQ_STEP_DONE;
}

// The flash work of a deletion or a format is done: the answer waits for
// the container, and says when a restart would undo the change (as an
// upload's answer does).
int keepStep(HttpReq *req, FilesRequest &r)
{
    r.phase = PHASE_KEEP;
    if (!filesKeeper)
        return answer(req, r, "ok");
    if (r.keepTicket == KEEP_NOT_STARTED)
        r.keepTicket = filesKeeper->start(r.action, r.pattern);
    const char *notKept = nullptr;
    if (!filesKeeper->done(r.keepTicket, &notKept))
        return REQ_STEP_AGAIN;
    if (!notKept)
        return answer(req, r, "ok");
    r.why[qJsonEscape(r.why, 0, sizeof r.why - 1, notKept, strlen(notKept), 0)] = 0;
    return answer(req, r,
                  r.action == 'f' ? "formatted but not kept: the User container file cannot be written"
                                  : "deleted but not kept: the User container file cannot be written");
}

int listStep(HttpReq *req, FilesRequest &r)
{
    while (true) {
        char buffer[FS_LOADED_NAME_MAX + 1];
        const char *name;
        FsFileInfo info;
        int index = r.next < 0 ? 0 : r.next;
        int next = FsNextFile(index, buffer, r.pattern, &name, &info);
        if (!name) {
            if (ReqPutStr(req, r.listedAny ? "]" : "[]") == REQ_NO_ROOM)
                return REQ_STEP_AGAIN;
            return REQ_STEP_DONE;
        }
        char safe[2 * FS_LOADED_NAME_MAX + 1];
        escapeName(name, safe, sizeof safe);
        char separator = r.listedAny ? ',' : '[';
        if (ReqPrintf(req, "%c{\"name\":\"%s\",\"size\":%D,\"crc\":%D}\n", separator, safe, int32_t(info.size),
                      int32_t(info.crc)) == REQ_NO_ROOM)
            return REQ_STEP_AGAIN; // the same file again next time
        r.listedAny = true;
        r.next = next;
    }
}

int statAnswer(HttpReq *req, FilesRequest &r)
{
    uint8_t h = FsOpen(r.pattern);
    const char *state = "absent";
    uint32_t size = 0, crc = 0;
    if (h != FS_NO_HANDLE) {
        state = "present";
        size = FsSize(h);
        crc = FsState.handles[h].crc;
        for (int w = FS_FIRST_USER_HANDLE; w <= FS_LAST_USER_HANDLE; w++)
            if (FsState.handles[w].mode == FS_MODE_WRITE && FsState.handles[w].entry == FsState.handles[h].entry) {
                state = "writing";
                size = FsState.handles[w].count;
                crc = ~FsState.handles[w].crc;
            }
        FsClose(h);
    }
    if (ReqPrintf(req, "{\"%s\":\"%s\",\"size\":%D,\"crc\":%D}", "stat", state, int32_t(size), int32_t(crc)) ==
        REQ_NO_ROOM)
        return REQ_STEP_AGAIN;
    return REQ_STEP_DONE;
}

int deleteStart(HttpReq *req, FilesRequest &r)
{
    // Stored names are canonical: another spelling names the same file.
    FsCanonicalName(r.pattern);
    uint8_t h = FsOpen(r.pattern);
    if (h == FS_NO_HANDLE)
        return answer(req, r, "not found");
    FsHandle f = FsState.handles[h];
    FsClose(h);
    if (f.mode != FS_MODE_READ || f.entry < FsState.imageFiles)
        return answer(req, r, "read-only");
    if (FsEntryBeingWritten(f.entry))
        return answer(req, r, "busy");
    if (FsState.filesCount > 0)
        FsState.filesCount--;
    FilesRefreshValue();
    // The first erase now: from here on the flash's busy time paces the
    // main loop until the chain is gone.
    r.phase = PHASE_DELETE;
    r.next = FsDeleteStep(uint16_t(FsState.readOnlyPages + 1 + (f.entry - FsState.imageFiles)));
    return r.next == 0 ? keepStep(req, r) : REQ_STEP_AGAIN;
}

} // namespace

const FilesKeeper *filesKeeper = nullptr;

void FilesJsonParseQuery(const char *text, FilesJsonQuery *out)
{
    out->action = 'd';
    strcpy(out->name, "*");
    size_t at = 0;
    for (ReqQueryItem q; ReqQueryNext(text, HTTP_TEXT_SIZE, &at, &q);) {
        const char *item = q.name, *value = q.value;
        if (strcmp(item, "a") == 0) {
            if (strcmp(value, "dir") == 0)
                out->action = 'd';
            else if (strcmp(value, "stat") == 0)
                out->action = 's';
            else if (strcmp(value, "del") == 0)
                out->action = 'x';
            else if (strcmp(value, "format") == 0)
                out->action = 'f';
            else if (strcmp(value, "kept") == 0)
                out->action = 'k';
        } else if (strcmp(item, "f") == 0 && *value) {
            strncpy(out->name, value, FS_LOADED_NAME_MAX);
            out->name[FS_LOADED_NAME_MAX] = 0;
        }
    }
}

int FilesJsonBody(HttpReq *req)
{
    int slot = ReqSlotIndex(req);
    if (slot < 0 || slot >= HTTP_SLOT_COUNT)
        return REQ_STEP_DONE;
    FilesRequest &r = requests[slot];
    if (req->resume == 0) {
        FilesJsonQuery q;
        FilesJsonParseQuery(req->text, &q);
        r = FilesRequest{PHASE_START, q.action, {}, -1, false, nullptr, KEEP_NOT_STARTED, {}};
        memcpy(r.pattern, q.name, sizeof r.pattern);
        req->resume = 1;
    }
    if (!Flash_ready())
        return REQ_STEP_AGAIN;
    switch (r.phase) {
    case PHASE_START:
        switch (r.action) {
        case 's':
            return statAnswer(req, r);
        case 'x':
            return deleteStart(req, r);
        case 'f':
            r.phase = PHASE_FORMAT;
            r.next = FsFormat(FS_FORMAT_START);
            return r.next == 0 ? keepStep(req, r) : REQ_STEP_AGAIN;
        default:
            r.phase = PHASE_DIR;
            return listStep(req, r);
        }
    case PHASE_DIR:
        return listStep(req, r);
    case PHASE_DELETE:
        r.next = FsDeleteStep(uint16_t(r.next));
        return r.next == 0 ? keepStep(req, r) : REQ_STEP_AGAIN;
    case PHASE_FORMAT:
        r.next = FsFormat(uint16_t(r.next));
        return r.next == 0 ? keepStep(req, r) : REQ_STEP_AGAIN;
    case PHASE_KEEP:
        return keepStep(req, r);
    case PHASE_ANSWER:
        return answer(req, r, r.answer);
    }
    return REQ_STEP_DONE;
}
