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
    PHASE_ANSWER, // the result text is waiting for room
};

struct FilesRequest {
    Phase phase;
    char action;
    char pattern[FS_LOADED_NAME_MAX + 1];
    int32_t next; // dir: next slot index (-1 before '['); delete/format: the step argument
    bool listedAny;
    const char *answer;
};
FilesRequest requests[HTTP_SLOT_COUNT];

// JSON-safe copy of a listed name, cut to fit.
void escapeName(const char *name, char *out, size_t size)
{
    out[qJsonEscape(out, 0, size - 1, name, strlen(name), 0)] = 0;
}

int answer(HttpReq *req, FilesRequest &r, const char *text)
{
    r.phase = PHASE_ANSWER;
    r.answer = text;
    if (ReqPrintf(req, "{\"%s\":\"%s\"}", "res", text) == REQ_NO_ROOM)
        return REQ_STEP_AGAIN;
    return REQ_STEP_DONE;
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
    r.phase = PHASE_DELETE;
    r.next = FsState.readOnlyPages + 1 + (f.entry - FsState.imageFiles);
    return REQ_STEP_AGAIN;
}

} // namespace

bool FilesJsonStepPending()
{
    for (int slot = 0; slot < HTTP_SLOT_COUNT; slot++) {
        const HttpReq &req = httpReqs[slot];
        Phase phase = requests[slot].phase;
        // A request that ended midway (its client left) leaves its phase
        // behind: only a slot still answering it counts.
        if ((phase == PHASE_DELETE || phase == PHASE_FORMAT) && req.page == PAGE_FILES && req.state == REQ_BODY &&
            req.handle.load() != STRYM_NONE)
            return true;
    }
    return false;
}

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
        r = FilesRequest{PHASE_START, q.action, {}, -1, false, nullptr};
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
            r.next = FS_FORMAT_START;
            return REQ_STEP_AGAIN;
        default:
            r.phase = PHASE_DIR;
            return listStep(req, r);
        }
    case PHASE_DIR:
        return listStep(req, r);
    case PHASE_DELETE:
        r.next = FsDeleteStep(uint16_t(r.next));
        return r.next == 0 ? answer(req, r, "ok") : REQ_STEP_AGAIN;
    case PHASE_FORMAT:
        r.next = FsFormat(uint16_t(r.next));
        return r.next == 0 ? answer(req, r, "ok") : REQ_STEP_AGAIN;
    case PHASE_ANSWER:
        return answer(req, r, r.answer);
    }
    return REQ_STEP_DONE;
}
