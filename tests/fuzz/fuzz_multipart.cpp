// The upload reader over any body: the first byte picks the piece size and
// whether the storage fills up; the body follows a fixed upload head with
// the boundary "xyz". Whatever arrives, no file is left open once the
// request has ended, a committed file holds exactly what was written to
// it, and no slot is left holding the connection.
#include "http_rig.h"
#include "httpsupport/multipart.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int SLOTS = 4;
bool slotOpen[SLOTS];
size_t capacity;
size_t written[SLOTS];

int create(const char *, uint16_t *place)
{
    // A name seen "already existing" every other time: a turn of removal.
    if (*place == 0 && (capacity & 1)) {
        *place = 1;
        return UPLOAD_SINK_AGAIN;
    }
    for (int i = 0; i < SLOTS; i++)
        if (!slotOpen[i]) {
            slotOpen[i] = true;
            written[i] = 0;
            return i;
        }
    return UPLOAD_SINK_REFUSED;
}

int write(int slot, const uint8_t *, uint16_t len, uint64_t)
{
    if (slot < 0 || slot >= SLOTS || !slotOpen[slot] || len == 0 || len > MULTIPART_PIECE)
        abort();
    if (written[slot] + len > capacity)
        return UPLOAD_SINK_REFUSED;
    written[slot] += len;
    return len;
}

UploadSinkResult commit(int slot)
{
    if (slot < 0 || slot >= SLOTS || !slotOpen[slot])
        abort();
    slotOpen[slot] = false;
    return UPLOAD_SINK_DONE;
}

void abortFile(int slot)
{
    if (slot < 0 || slot >= SLOTS || !slotOpen[slot])
        abort();
    slotOpen[slot] = false;
}

const UploadSink SINK = {create, write, commit, abortFile, nullptr};

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzzrig::quietStart();
}

int noBody(HttpReq *) { return 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    if (size == 0)
        return 0;
    NicChanInit();
    HttpServerInit();
    httpHooks = HttpServerHooks{};
    httpHooks.specialPageBody = noBody;
    UploadInstallHttpHooks();
    UploadSetSink(&SINK);
    memset(slotOpen, 0, sizeof slotOpen);
    size_t piece = (data[0] & 0x7F) + 1;
    capacity = (data[0] & 0x80) ? 300 + (data[0] & 1) : size_t(1) << 30;
    data++;
    size--;

    std::string input = "POST /upload.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xyz\r\n\r\n";
    input.append(reinterpret_cast<const char *>(data), size);
    fuzzrig::Client client = fuzzrig::openClient();
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(input.data());
    size_t fed = 0;
    for (int turn = 0; turn < 4000 && (fed < input.size() || turn < 200); turn++) {
        if (!fuzzrig::clientTurn(client, bytes, input.size(), &fed, piece, 0xFFFF, nullptr))
            break;
        HttpServerPoll();
    }
    fuzzrig::clientLeaves(client, 3);
    fuzzrig::requireSlotsFree();
    for (bool open : slotOpen)
        if (open)
            abort();
    close(client.peerFd);
    return 0;
}
