/*
 * Builds the bodies of the two callback pages in steps: a writer that must wait returns
 * REQ_STEP_AGAIN and is called again, with req->resume holding its place in between. The test page
 * starts or aborts a callback through the engine, stays pending while the request is its watcher,
 * then closes with a text chosen from the engine's state. The data page copies the cbdata list out
 * in small pieces, as transmit room allows. callbackPagesInstall must run before the dispatcher
 * can reach either page.
 */
#include "qhub/cbpages.h"

#include "httpsupport/format.h"
#include "httpsupport/parsers.h"
#include "qhttpsrv/specialpages.h"
#include "qhub/callback.h"
#include "qhub/cbreply.h"

namespace {

// The page's place in req->resume: 0 at the first call.
enum TestStep : uint64_t { TEST_FIRST = 0, TEST_WATCHING = 1, TEST_ENDING = 2 };
constexpr uint16_t DATA_PIECE = 32;

uint16_t room(HttpReq *req) { return StrymTxFree(req->handle.load()); }

// "testcb.txt?sent=1": the page also sees what each request sent.
bool wantsSent(const HttpReq *req) { return ReqQueryValue(req->text, "sent") != nullptr; }

int testFirst(HttpReq *req)
{
    int state = callbackGetState();
    if (state == CB_START || state == CB_IDLE) {
        switch (callbackStartWatched(req, wantsSent(req))) {
        case 1:
            return ReqPutOrWait(req, "Bad URL");
        case 2:
            return ReqPutOrWait(req, "No net");
        case 0:
            req->resume = TEST_WATCHING;
            return REQ_STEP_AGAIN;
        default:
            return REQ_STEP_AGAIN; // the engine moved meanwhile: ask again
        }
    }
    // resume stays TEST_FIRST in these two states, so the next call reads the state afresh and can
    // still start or abort.
    if (state == CB_JZON_PREPASS || state == CB_ERROR)
        return REQ_STEP_AGAIN;
    callbackAbortFor(req, wantsSent(req));
    req->resume = TEST_WATCHING;
    return REQ_STEP_AGAIN;
}

int testEnding(HttpReq *req)
{
    int state = callbackGetState();
    if (state == CB_WS_ACTIVE)
        return ReqPutOrWait(req, "Connected to WebSocket");
    if (state == CB_MQTT_PUBLISH)
        return ReqPutOrWait(req, "Connected to MQTT Broker");
    return ReqPutOrWait(req, "\r\n[Connection closed]\r\n");
}

// For plain JSON, n=2 selects the brackets, while n=0 or no n keeps the other form.
bool arrayForm(uint8_t enc, const HttpReq *req)
{
    if (enc == CB_ENC_JSON_ARRAY || callbackIsApiEncoding(enc))
        return true;
    const char *n = ReqQueryValue(req->text, "n");
    return enc == CB_ENC_JSON && n && ParseUint(n) > 0;
}

} // namespace

int callbackTestPage(HttpReq *req)
{
    if (req->text[0] == 'w') {
        callbackDeferTest();
        return REQ_STEP_DONE;
    }
    switch (req->resume) {
    case TEST_FIRST:
        return testFirst(req);
    case TEST_WATCHING:
        if (callbackIsWatching(req))
            return REQ_STEP_AGAIN;
        req->resume = TEST_ENDING;
        return testEnding(req);
    default:
        return testEnding(req);
    }
}

void callbackTestPageEnd(HttpReq *req) { callbackReleaseWatcher(req); }

int callbackDataPage(HttpReq *req)
{
    uint8_t enc = networkAttrs.p.callbackEncoding;
    bool array = arrayForm(enc, req);
    uint16_t length = cbDataLength();
    // resume stays 0 here, so a call repeated for lack of room comes back to this line.
    if (length == 0 && req->resume == 0)
        return array ? ReqPutOrWait(req, "[]") : enc == CB_ENC_JSON ? ReqPutOrWait(req, "{}") : REQ_STEP_DONE;
    // resume: 0 first call, then 1 + bytes of the list written.
    if (req->resume == 0) {
        // resume moves to 1 only once the bracket is written; otherwise a retry would skip it or
        // write it twice.
        if (array && ReqPutOrWait(req, "[") == REQ_STEP_AGAIN)
            return REQ_STEP_AGAIN;
        req->resume = 1;
    }
    for (;;) {
        // After a first piece of 32 bytes resume is 33, so the next copy starts at offset 32.
        uint16_t done = uint16_t(req->resume - 1);
        char piece[DATA_PIECE];
        uint16_t want = room(req) < DATA_PIECE ? room(req) : DATA_PIECE;
        // Tested before the room, so a finished list goes on to its closing text even when the
        // buffer is full.
        if (done >= length)
            break;
        if (want == 0)
            return REQ_STEP_AGAIN;
        uint16_t n = cbDataCopy(done, piece, want);
        // Nothing copied ends the list early; looping on would never advance resume.
        if (n == 0)
            break;
        StrymWrite(req->handle.load(), piece, n);
        req->resume += n;
    }
    if (array)
        return ReqPutOrWait(req, "]\r\n");
    return enc == CB_ENC_JSON ? ReqPutOrWait(req, "\r\n") : REQ_STEP_DONE;
}

void callbackPagesInstall()
{
    SpecialPageRegister(PAGE_TESTCB, callbackTestPage, callbackTestPageEnd);
    SpecialPageRegister(PAGE_CBDATA, callbackDataPage, nullptr);
}
