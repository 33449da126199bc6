// The reader of a hub's notification stream, and the thread of an HTTP or
// secure HTTP hub that follows that stream through "GET /not.zqb".
#include "qapi/qhub.h"
#include "qapi/qlimits.h"

#include "platform/os_thread.h"
#include "qapi/qbytes.h"
#include "qapi/qstream_notify.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const TAG = "qapi";

constexpr uint16_t SHORT_LINE_MAX = 128; // with its LF
constexpr int LONG_TEXT_MAX = 68;        // after "QN01"
// Data bytes of a timed entry. The kind byte in e[0] comes on top of them, so a full entry has 18
// bytes.
constexpr int TIMED_MAX = 17;
constexpr int NOTIF_TAKE_MAX = 511;

qApiContext *ctx() { return qApiCtx.load(); }

// Turns the hub's own device number into an index for deviceSlots, or -1 while that number has no
// device. The mask keeps the lookup within the 256 map entries.
int mappedDevice(qHub *hub, int hubIndex)
{
    uint8_t d = hub->deviceMap[hubIndex & 0xFF].load();
    return d == Q_DEVICE_INDEX_UNKNOWN ? -1 : d;
}

// A followed device's log has news: its pull is pending, and the hub's
// thread is told that it has pulls to start.
void markLogPending(qHub *hub, int deviceIndex)
{
    qApiContext *c = ctx();
    if (!c || deviceIndex < 0)
        return;
    qLockGuard g(c->deviceSlotLock);
    qDeviceSlot &s = c->deviceSlots[deviceIndex];
    if (s.flags & Q_SLOT_LOG_WANTED) {
        // The slot is marked before logPullsDue is raised. The hub's thread clears that flag first
        // and reads the slots afterwards, so a raised flag leads it to a slot that is already
        // marked.
        s.flags |= Q_SLOT_LOG_PENDING;
        hub->logPullsDue.store(1);
    }
}

// One timed-report entry: e[0] the kind byte (0 'x', 1 'z', 2 'v'), then
// the entry's bytes, n in all.
void timedEntry(int device, int function, const uint8_t *e, int n)
{
    qApiContext *c = ctx();
    if (!c)
        return;
    // Function 15 carries the device's time reference: it is kept in the slot for the reports that
    // follow, and nothing is emitted for it.
    if (function == 15) {
        // The kind byte, four bytes of seconds and one byte of sub-seconds are the least a
        // reference needs.
        if (n < 6)
            return;
        uint32_t seconds = le32(e + 1);
        qLockGuard g(c->deviceSlotLock);
        qDeviceSlot &slot = c->deviceSlots[device];
        if (e[0] == 2) {
            // Here e[5] counts steps of 4 ms and the top two bits of e[6] add 0 to 3 ms. The low
            // 12 bits of e[6] and e[7] are the duration, in seconds when bit 0x10 is set. With
            // e[5] = 125, e[6] = 0x92 and e[7] = 0x58 the time gains 502 ms and the duration is
            // 0x258 = 600 s, stored as 600000.
            uint64_t ms = uint64_t(e[5]) * 4, duration = 0;
            if (n >= 8) {
                ms += uint64_t(e[6] >> 6);
                duration = uint64_t((e[6] & 0x0F) << 8 | e[7]);
                if (e[6] & 0x10)
                    duration *= 1000;
            }
            slot.timeRefMs = uint64_t(seconds) * 1000 + ms;
            slot.durationMs = duration;
        } else {
            // The version-1 reference, read as the USB decoder reads it.
            slot.timeRefMs = uint64_t(seconds) * 1000 + e[5];
        }
        return;
    }
    uint64_t ref, duration;
    qHashRef serial;
    {
        // The slot is copied under its lock, and the lock is released before the pages are
        // searched and the report is emitted.
        qLockGuard g(c->deviceSlotLock);
        ref = c->deviceSlots[device].timeRefMs;
        // Kinds 0 and 1 are reported with duration 0, even when the slot still holds one from a
        // kind 2 reference.
        duration = e[0] == 2 ? c->deviceSlots[device].durationMs : 0;
        serial = c->deviceSlots[device].serial;
    }
    qHashRef id = Q_REF_NONE;
    if (qYellowPagesGet(device, function, nullptr, nullptr, &id, nullptr, nullptr, nullptr) != 0 || id < 0)
        return;
    // The handle packs two 16-bit references: the serial in the low half, the function in the high
    // half. Serial 0x0012 and function 0x0034 make 0x00340012.
    qFunctionHandle handle = int(uint32_t(uint16_t(serial)) | uint32_t(uint16_t(id)) << 16);
    qApiEmitTimedReport(handle, ref, duration, e, n);
}

// Handles a line of the form type, device letter, function character, data, with its LF already
// removed. It runs while qHubDecodeNotification holds the FIFO lock, and so do the notices and the
// callback it calls.
void shortLine(qHub *hub, const char *line, int len)
{
    if (len < 3)
        return;
    int f = line[2] - '0';
    // The letter gives the device number from 'A', and bit 0x40 of the function character adds
    // 128. "B3" is device 1, function 3; "Bs" is device 129, function 3, because 's' - '0' is
    // 0x43.
    int hubIndex = ((uint8_t(line[1]) - 'A') & 0xFF) + ((f & 0x40) ? 128 : 0);
    hubIndex &= 0xFF;
    int function = f & ~0x40;
    int device = mappedDevice(hub, hubIndex);
    if (device < 0)
        return;
    const char *data = line + 3;
    int dataLen = len - 3;
    qApiContext *c = ctx();
    switch (line[0]) {
    case 'y': {
        // The value is six raw bytes, zero-filled when shorter and with no terminator when full.
        uint8_t value[6] = {};
        memcpy(value, data, size_t(std::min(dataLen, 6)));
        qApiCompactValueNotice(device, uint8_t(function & 0x0F), value);
        break;
    }
    case 'u': {
        if (dataLen < 1)
            return;
        // The value is packed seven bits to a character, offset by 32. The first character gives
        // the kind in bit 6 and the first six value bits; 13 bits are there after the second,
        // hence the shift by 5, then 4, down to 0. In "!@" the first gives 1 and the second 32, so
        // acc is 160 and value[0] is 5.
        int c0 = uint8_t(data[0]) - 32;
        if (c0 < 0 || c0 > 127)
            return;
        int kind = (c0 & 0x40) ? 1 : 2;
        uint32_t acc = uint32_t(c0 & 0x3F);
        uint8_t value[6] = {};
        for (int j = 0; j < 6 && 1 + j < dataLen; j++) {
            int ch = uint8_t(data[1 + j]) - 32;
            // A zero byte ends the value early and leaves the rest zero. It must be tested before
            // the range check, which would drop the whole notice.
            if (data[1 + j] == 0)
                break;
            if (ch < 0 || ch > 127)
                return;
            acc = (acc * 128 + uint32_t(ch)) & 0xFFFF;
            value[j] = uint8_t(acc >> (5 - j));
        }
        qApiCompactValueNotice(device, uint8_t(kind << 4 | (function & 0x0F)), value);
        break;
    }
    case 'v':
    case 'x':
    case 'z': {
        uint8_t e[TIMED_MAX + 1];
        e[0] = uint8_t(line[0] == 'x' ? 0 : line[0] == 'z' ? 1 : 2);
        int n = 1;
        // Hex pairs are read until one is malformed or the buffer is full; a lone last digit is
        // ignored. What was read before a bad pair is still used.
        for (int i = 0; i + 1 < dataLen && n <= TIMED_MAX; i += 2) {
            int hi = qHexDigit(data[i]), lo = qHexDigit(data[i + 1]);
            if (hi < 0 || lo < 0)
                break;
            e[n++] = uint8_t(hi << 4 | lo);
        }
        if (n == 1)
            return;
        timedEntry(device, function & 0x0F, e, n);
        break;
    }
    case 'w':
        markLogPending(hub, device);
        break;
    case 's':
        if (c) {
            if (qDeviceCallback cb = c->onDeviceConfigChange.load()) {
                // The serial is copied under the slot lock, which is released before the callback
                // runs under deviceCallbackLock.
                qHashRef serial;
                {
                    qLockGuard g(c->deviceSlotLock);
                    serial = c->deviceSlots[device].serial;
                }
                qLockGuard g(c->deviceCallbackLock);
                cb(serial);
            }
        }
        break;
    default:
        break;
    }
}

// Splits "a,b,c" in place into at most max fields; the count.
int splitFields(char *text, char **fields, int max)
{
    // There is always at least one field, and empty ones are kept. Once max is reached the rest
    // stays in the last field: "a,b,c" with max 2 gives "a" and "b,c".
    int n = 0;
    fields[n++] = text;
    for (char *p = text; *p && n < max; p++) {
        if (*p == ',') {
            *p = 0;
            fields[n++] = p + 1;
        }
    }
    return n;
}

// Handles the text after "QN01": a type character, the serial up to the first comma, then up to
// five fields. A line with no comma is ignored, and a case whose fields are missing does nothing.
void longLine(qHub *hub, char *text)
{
    char type = text[0];
    char *comma = strchr(text + 1, ',');
    if (!comma)
        return;
    *comma = 0;
    char serial[20];
    qStrCopyN(serial, sizeof serial, text + 1, strlen(text + 1));
    char *fields[5] = {};
    int n = splitFields(comma + 1, fields, 5);
    // Devices the pages do not know yet are learnt from the enumeration.
    qHashRef known = qHashLookupString(serial);
    if (type != '2' && (known < 0 || qWhitePagesIndexOf(known) < 0))
        return;
    switch (type) {
    case '0':
        if (n >= 2)
            qHubNameBeaconNotice(hub, serial, fields[0], fields[1][0] == '1' ? 1 : 0);
        break;
    case '2':
        // Type '2' is let through for unknown serials because it reports a change in the device
        // list. It zeroes nextEnumeration, as a fresh connection does, and a second field of "0"
        // also forgets the child named in the first.
        hub->nextEnumeration.store(0);
        if (n >= 2 && strcmp(fields[1], "0") == 0) {
            qHashRef child = qHashLookupString(fields[0]);
            if (child >= 0)
                qApiForgetDevice(child);
        }
        break;
    case '4':
        // Type '4' brings a name but no value, type '5' a value but no name. Both pass 0xFF where
        // type '8' passes its base and index.
        if (n >= 2)
            qApiFunctionNotice(serial, fields[0], fields[1], 0xFF, 0xFF, nullptr);
        break;
    case '5':
        if (n >= 2) {
            uint8_t value[6] = {};
            memcpy(value, fields[1], std::min<size_t>(strlen(fields[1]), 6));
            qApiFunctionNotice(serial, fields[0], nullptr, 0xFF, 0xFF, value);
        }
        break;
    case '7': {
        qHashRef ref = qHashLookupString(serial);
        if (ref >= 0)
            markLogPending(hub, qWhitePagesIndexOf(ref));
        break;
    }
    case '8':
        if (n >= 3) {
            int index = atoi(fields[2]);
            int base = n >= 4 ? atoi(fields[3]) : 0;
            qApiFunctionNotice(serial, fields[0], fields[1], base, index & 0x0F, nullptr);
        }
        break;
    default:
        break;
    }
}

} // namespace

// Consumes at most one line and returns 1, whether the line was used or dropped; returns 0 when
// more bytes are needed. Callers repeat it until it returns 0. The FIFO lock is held for the whole
// call.
int qHubDecodeNotification(qHub *hub)
{
    qFifo *f = &hub->notifFifo;
    qLockGuard g(f->lock);
    for (;;) {
        uint16_t used = qFifoUsedBytes(f);
        // The shortest useful line is three characters and its LF, so fewer bytes wait for more.
        if (used < 4)
            return 0;
        uint8_t first;
        qFifoPeek(f, &first, 1, 0);
        if (first != '\n')
            break;
        // Empty lines are passed over without being counted in streamPosition.
        qFifoTake(f, nullptr, 1);
    }
    uint16_t lf = qFifoFind(f, "\n", 1, 0, 0, false);
    if (lf == Q_FIFO_NOT_FOUND) {
        // A full FIFO without an LF can never complete its line, since no more bytes can enter.
        // Clearing it lets the reader start again at a later line.
        if (qFifoFreeSpace(f) == 0) {
            dbglogf(TAG, __LINE__, "Too many invalid notifications, clearing buffer\n");
            qFifoClear(f);
            return 1;
        }
        return 0;
    }
    uint16_t len = uint16_t(lf + 1);
    // A line that holds an ESC byte is discarded whole, before its type is looked at.
    if (qFifoFind(f, "\x1b", 1, 0, len, false) != Q_FIFO_NOT_FOUND) {
        qFifoTake(f, nullptr, len);
        return 1;
    }
    uint8_t first;
    qFifoPeek(f, &first, 1, 0);
    char line[Q_HUB_LINE_SIZE + 1];
    if (first >= 's' && first <= 'z') {
        // The position counts the bytes of the line with its LF, used or not, because
        // startNotifications sends it back to the hub to resume the stream.
        hub->streamPosition += len;
        if (len > SHORT_LINE_MAX) {
            dbglogf(TAG, __LINE__, "Drop invalid short notification (too long :%d)\n", int(len));
            qFifoTake(f, nullptr, len);
            return 1;
        }
        qFifoTake(f, line, len);
        // The LF gives its place to the terminator, so the text is one byte shorter than the line.
        line[len - 1] = 0;
        shortLine(hub, line, len - 1);
        return 1;
    }
    uint8_t head[4];
    qFifoPeek(f, head, 4, 0);
    // The five bytes beyond the text are "QN01" and the LF.
    if (len < 5 || memcmp(head, "QN01", 4) != 0 || len - 5 > LONG_TEXT_MAX) {
        // Unknown or oversized: dropped and counted, and the next line is
        // read at once rather than at the next arrival of bytes.
        hub->streamPosition += len;
        qFifoTake(f, nullptr, len);
        return 1;
    }
    qFifoTake(f, nullptr, 4);
    qFifoTake(f, line, uint16_t(len - 4));
    // Overwrites the LF. For "QN01@1234\n" len is 10, six bytes are taken and the zero goes to
    // line[5].
    line[len - 5] = 0;
    if (line[0] == '@') {
        // A '@' line states the absolute position, so its own length is not added.
        hub->streamPosition = uint32_t(strtoul(line + 1, nullptr, 10));
        uint8_t next;
        // An empty line right after a '@' line is the hub's keep-alive. Having seen one,
        // takeNotifications may treat a long silence as a lost connection.
        if (qFifoPeek(f, &next, 1, 0) == 1 && next == '\n')
            hub->keepAliveSeen.store(1);
        return 1;
    }
    hub->streamPosition += len;
    longLine(hub, line);
    return 1;
}

// Records a new logical name and beacon state for a device the white pages already know; others
// are ignored.
void qHubNameBeaconNotice(qHub *hub, const char *serial, const char *logicalName, int beacon)
{
    qHashRef ref = qHashLookupString(serial);
    if (ref < 0 || qWhitePagesIndexOf(ref) < 0)
        return;
    qHashedUrl location = hub->location;
    // The hub's own module answers at the hub's location, while a device behind it is reached
    // through its bySerial path.
    if (ref != hub->ownSerial.load()) {
        char path[64];
        qStrFormat(path, sizeof path, "/bySerial/%s/api", serial);
        location = qHashSubUrl(hub->location, path);
    }
    char name[20];
    qStrCopyN(name, sizeof name, logicalName, strlen(logicalName));
    // Looks the device up backwards in the map, to pass on the number the hub uses for it. A
    // device not mapped yet is reported with the unknown index.
    int index = -1;
    for (int i = 0; i < 256; i++)
        if (hub->deviceMap[i].load() == uint8_t(qWhitePagesIndexOf(ref)))
            index = i;
    qApiDeviceUpdated(hub, index < 0 ? Q_DEVICE_INDEX_UNKNOWN : index, ref, qHashInternString(name), location, beacon);
}

void qHubStartLogPulls(qHub *hub)
{
    qApiContext *c = ctx();
    // Called on every frame of a busy stream: nothing to do costs one load.
    if (!c || !hub->logPullsDue.exchange(0))
        return;
    // The flag was cleared before this scan, so a notice that arrives during it raises the flag
    // again and is met on the next turn.
    bool left = false;
    for (auto &entry : hub->deviceMap) {
        uint8_t device = entry.load();
        if (device == Q_DEVICE_INDEX_UNKNOWN)
            continue;
        uint32_t flags;
        qHashRef serial;
        {
            qLockGuard g(c->deviceSlotLock);
            flags = c->deviceSlots[device].flags;
            serial = c->deviceSlots[device].serial;
        }
        // A pull starts for a slot that is wanted and pending but not already running. The flags
        // are a copy, so the slot lock is free when qDeviceLogPull is called.
        if ((flags & (Q_SLOT_LOG_WANTED | Q_SLOT_LOG_PENDING | Q_SLOT_LOG_RUNNING)) !=
            (Q_SLOT_LOG_WANTED | Q_SLOT_LOG_PENDING))
            continue;
        // A map entry outlives the device it was made for: the index may
        // belong to a USB device or another hub's by now, whose pulls are
        // not this thread's to start.
        uint16_t location = serial >= 0 ? qWhitePagesLocationOf(serial) : 0xFFFF;
        if (location == 0xFFFF || !qHashUrlsShareHost(qHashRef(location), hub->location))
            continue;
        // One that cannot start now (its request object busy, the hub not
        // ready) stays pending: it is tried again on the next turn.
        if (qDeviceLogPull(device) < 0)
            left = true;
    }
    if (left)
        hub->logPullsDue.store(1);
}

// Returns once the hub's thread no longer holds the request pointers it collected in the pass
// under way. On that thread itself it returns at once, since it would wait for its own progress.
void qHubWaitWatchPass(qHub *hub)
{
    if ((hub->protocol != Q_PROTO_HTTP && hub->protocol != Q_PROTO_HTTPS) || qHubOnOwnThread(hub))
        return;
    uint32_t pass = hub->watchPass.load();
    // watchPass is odd during a pass and even between passes.
    if (!(pass & 1))
        return;
    qWakeUpSocketSignal(hub->wakeup, 1, nullptr);
    // Waits for the value to change, not for an even one: a later pass has collected its pointers
    // anew and need not be waited for.
    while (hub->watchPass.load() == pass)
        osSleepMs(1);
}

// ---------------------------------------------------------------- HTTP hub thread

namespace {

bool asked(qHub *hub) { return hub->thread.state.load() == Q_THREAD_RUNNING; }

void startNotifications(qHub *hub, bool first)
{
    if (!hub->notifRequest)
        hub->notifRequest = qHubRequestCreate(hub);
    // After a failure the next attempt waits until the delay has passed. The state stays
    // disconnected, so the thread's loop comes back here.
    if (hub->reconnectCount > 0 && qTickMs() - hub->lastAttempt <= hub->reconnectDelay)
        return;
    // Part of a line from the old connection must not be joined to the new reply.
    qFifoClear(&hub->notifFifo);
    char request[64];
    // The first request names no position; later ones resume at streamPosition. Even with a
    // ten-digit position the text is 40 characters long.
    if (first)
        qStrCopy(request, sizeof request, "GET /not.zqb HTTP/1.1\r\n\r\n");
    else
        qStrFormat(request, sizeof request, "GET /not.zqb?abs=%u HTTP/1.1\r\n\r\n", hub->streamPosition);
    char err[Q_ERRMSG_SIZE] = {};
    int rc = qHubRequestBegin(hub->notifRequest, NOTIF_WAIT_LIMIT_MS, reinterpret_cast<const uint8_t *>(request),
                              int(strlen(request)), 0, nullptr, nullptr, err);
    hub->lastAttempt = qTickMs();
    if (rc < 0) {
        qHubBackOff(hub);
        qHubSetError(hub, rc, err);
        return;
    }
    hub->state.store(Q_HUB_CONNECTING);
    hub->reconnectCount = 0;
    hub->reconnectDelay = 500;
    hub->lastNotifData = qTickMs();
    hub->keepAliveSeen.store(0);
}

// Moves reply bytes into the FIFO and decodes them.
void takeNotifications(qHub *hub)
{
    qHubRequest *req = hub->notifRequest;
    for (;;) {
        uint16_t room = qFifoFreeSpace(&hub->notifFifo);
        if (room == 0)
            break;
        uint8_t buf[NOTIF_TAKE_MAX];
        int n = qHubRequestTakeReply(req, buf, std::min<int>(NOTIF_TAKE_MAX, room));
        if (n <= 0) {
            // Without a keep-alive seen on this connection, silence proves nothing and the stream
            // is left open. Otherwise it is closed here, and the thread's loop opens a new one.
            if (hub->keepAliveSeen.load() && qTickMs() - hub->lastNotifData > Q_HUB_SILENCE_MS) {
                qHubRequestEnd(req);
                hub->state.store(Q_HUB_DISCONNECTED);
            }
            break;
        }
        hub->lastNotifData = qTickMs();
        qFifoPut(&hub->notifFifo, buf, uint16_t(n));
        // The reply's head passes through the same FIFO and must be removed before decoding, or it
        // would be read as notification lines.
        if (hub->state.load() == Q_HUB_CONNECTING) {
            uint16_t end = qFifoFind(&hub->notifFifo, "\r\n\r\n", 4, 0, 0, false);
            if (end == Q_FIFO_NOT_FOUND)
                continue;
            char head[12];
            qFifoPeek(&hub->notifFifo, head, 12, 0);
            if (memcmp(head, "HTTP/1.1 200", 12) == 0) {
                // Removes the head and its blank line; what came in the same read after them is
                // already notifications.
                qFifoTake(&hub->notifFifo, nullptr, uint16_t(end + 4));
                hub->state.store(Q_HUB_CONNECTED);
                hub->nextEnumeration.store(0);
            } else {
                char host[Q_URL_HOST_SIZE] = {};
                qHashDecodeUrl(hub->location, host, nullptr, nullptr, nullptr, nullptr, nullptr);
                dbglogf(TAG, __LINE__, "Network hub %s cannot provide notifications\n", host);
                qHubSetError(hub, QERR_UNSUPPORTED, "cannot provide notifications");
                // Another status than 200 ends the thread instead of being tried again.
                hub->state.store(Q_HUB_STOP_REQUESTED);
                return;
            }
        }
        // Emptying the FIFO of whole lines here makes room for the next read of this loop.
        if (hub->state.load() == Q_HUB_CONNECTED)
            while (qHubDecodeNotification(hub) == 1) {
            }
    }
}

void checkNotifStatus(qHub *hub)
{
    qHubRequest *req = hub->notifRequest;
    char err[Q_ERRMSG_SIZE] = {};
    int st = qHubRequestStatus(req, err);
    if (st == 0)
        return;
    // Status 0 is a stream still open and 1 an end by the hub, which asks for no back-off here. A
    // refused access stops the thread, since the same request would be refused again; other errors
    // back off and reconnect.
    if (st == 1) {
        qStrCopy(err, sizeof err, "Connection closed by remote host");
        dbglogf(TAG, __LINE__, "Disconnected from network hub %s (%s)\n", hub->urlRedacted, err);
        qHubSetError(hub, QERR_END_OF_DATA, err);
    } else if (st == QERR_DENIED) {
        dbglogf(TAG, __LINE__, "Disconnected from network hub %s (%s)\n", hub->urlRedacted, err);
        qHubSetError(hub, st, err);
    } else {
        qHubBackOff(hub);
        qHubSetError(hub, st, err);
    }
    qHubRequestEnd(req);
    hub->state.store(st == QERR_DENIED ? Q_HUB_STOP_REQUESTED : Q_HUB_DISCONNECTED);
}

} // namespace

void qHubHttpThread(qThreadRecord *record)
{
    auto *hub = static_cast<qHub *>(record->data);
    // Set before the start is signalled, so whoever waited for the signal finds the thread number
    // in place.
    hub->ioThread.store(osThreadNumber());
    qThreadSignalStarted(record);
    bool first = true;
    while (asked(hub)) {
        int state = hub->state.load();
        if (state >= Q_HUB_STOP_REQUESTED)
            break;
        // A hub that is not connected refuses every pull at once: they
        // stay pending until it is.
        if (state == Q_HUB_CONNECTED)
            qHubStartLogPulls(hub);
        if (state == Q_HUB_DISCONNECTED) {
            startNotifications(hub, first);
            // The position is sent from the second request on, counting those that could be
            // started.
            if (hub->state.load() == Q_HUB_CONNECTING)
                first = false;
        }
        // From here to the end of the reads the thread holds pointers to
        // device requests it did not make: forgetting one waits for this.
        hub->watchPass.fetch_add(1);
        // One place of the poll set is left for the wake-up socket.
        qHubRequest *watched[OS_POLL_MAX - 1];
        int count = 0;
        int now = hub->state.load();
        if ((now == Q_HUB_CONNECTING || now == Q_HUB_CONNECTED) && hub->notifRequest) {
            qLockGuard g(hub->notifRequest->lock);
            if (hub->notifRequest->socket)
                watched[count++] = hub->notifRequest;
        }
        // The open requests with a completion (device requests and log
        // pulls) are read here too: their completion runs when they end.
        if (qApiContext *c = ctx()) {
            // requestLock is taken before a request's own lock; keep that order.
            qLockGuard g(c->requestLock);
            for (qHubRequest *r : c->hubRequests) {
                if (!r || r->hub != hub || count >= OS_POLL_MAX - 1)
                    continue;
                qLockGuard rg(r->lock);
                if ((r->flags & Q_HREQ_OPEN) && r->completion && r->socket)
                    watched[count++] = r;
            }
        }
        char err[Q_ERRMSG_SIZE] = {};
        int rc = count > 0 ? qTcpMultiSelectReq(watched, count, &hub->wakeup[0], err) : 0;
        hub->watchPass.fetch_add(1); // the pass is over: nothing collected is used again
        if (count == 0) {
            // Nothing to read until the next attempt is due.
            OsPollSet set;
            osPollClear(&set);
            osPollAdd(&set, hub->wakeup[0], OS_POLL_READ);
            if (osPollWait(&set, 100) > 0)
                qWakeUpSocketDrain(hub->wakeup, nullptr);
        } else if (rc < 0) {
            dbglogf(TAG, __LINE__, "qTcpMultiSelectReq failed (%s)\n", err);
            // Keeps a lasting failure from turning the loop into a busy one.
            osSleepMs(1000);
        }
        // The state may have changed during the wait, and takeNotifications may close the request
        // or ask for a stop. It is therefore read again before each step that needs the stream.
        now = hub->state.load();
        if ((now == Q_HUB_CONNECTING || now == Q_HUB_CONNECTED) && hub->notifRequest) {
            takeNotifications(hub);
            now = hub->state.load();
            if (now == Q_HUB_CONNECTING || now == Q_HUB_CONNECTED)
                checkNotifStatus(hub);
        }
    }
    if (hub->notifRequest)
        qHubRequestEnd(hub->notifRequest);
    // The hub is marked stopped before the thread is marked ended, so whoever sees the thread
    // ended finds the hub stopped.
    hub->state.store(Q_HUB_STOPPED);
    record->state.store(Q_THREAD_ENDED);
}
