/*
 * Turns device notifications, timed reports and the hub's own changes into short text lines in one
 * shared ring, and streams them to HTTP clients. Records enter through the raw callbacks, are
 * formatted on the stack and reach the ring in a single locked write, which also moves the running
 * byte total. Each client keeps an absolute position in that total; the serving step subtracts it
 * to find unread lines, and moves a client forward when its lines were overwritten. The hub's own
 * module builds the same records and sends them down the same path, driven by pending bits taken
 * in a fixed order.
 */
#include "qhub/notify.h"

#include "httpsupport/strym.h"
#include "qapi/qdigest.h"
#include "qapi/qhash.h"
#include "qapi/qstream_list.h"
#include "qhttpsrv/specialpages.h"
#include "qhub/callback.h"
#include "qhub/mqtt.h"

#include <cstdio>
#include <cstring>

// Every pointer starts null, and the code below tests each one before calling it, so hooks can be
// installed singly and in any order.
NotifyHooks notifyHooks = {};

namespace {

constexpr const char *TAG = "Private/qhub";

// The ring, its storage and the bytes ever written, which the ring's lock
// guards together.
struct NotificationRing {
    qFifo fifo;
    uint8_t buffer[NOTIF_RING_SIZE];
    uint32_t total = 0;
    bool ready = false;
};
NotificationRing ring;

void ensureRing()
{
    if (!ring.ready) {
        qFifoSetup(&ring.fifo, ring.buffer, NOTIF_RING_SIZE);
        ring.ready = true;
    }
}

// The whole line goes in with one put under the lock, so a reader holding the lock never sees half
// of a new line, or a total that disagrees with the contents.
void ringWrite(const char *line, int len)
{
    ensureRing();
    qLockEnter(&ring.fifo.lock);
    qFifoPutOverwrite(&ring.fifo, line, uint16_t(len), &ring.total);
    qLockLeave(&ring.fifo.lock);
}

char deviceChar(int d) { return char((d & 0x3F) + 'A'); }
// Bit 7 of the device index travels here because deviceChar keeps only the low six bits. Device
// 0x81 with function 3 gives 'B' and then 's' (0x30 + 3 + 0x40).
char functionChar(int d, int f) { return char('0' + (f & 0x0F) + ((d & 0x80) ? 0x40 : 0)); }

// A device's text, bounded by its field and with control bytes replaced,
// so that no device can split or end a line.
int putText(char *out, const void *field, size_t fieldSize)
{
    // The field may fill its whole size without a terminator, hence strnlen. No terminator is
    // written to out either: callers append at the returned count.
    const char *s = static_cast<const char *>(field);
    size_t n = strnlen(s, fieldSize);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out[i] = (c < 0x20 || c == 0x7F) ? '?' : char(c);
    }
    return int(n);
}

void markPending() { callbackStateFlags.fetch_or(CBF_PENDING, std::memory_order_relaxed); }

// Packs bytes 7 bits per character after a marker bit; bytes past count
// are filler (zero).
int pack7(char *out, const uint8_t *bytes16, int count, int marker)
{
    // i counts the bits of acc not yet sent, starting with the marker alone. Each byte loaded adds
    // eight and each character takes seven, so i grows by one until seven are left over, which go
    // out without a load.
    uint16_t acc = uint16_t(marker);
    int i = 1, c = count, pos = 0, n = 0;
    // Runs on past count until no bits are left over, reading filler bytes on the way. Counts 1 to
    // 6 give 7 characters; count 7 gives 15 and reads 13 bytes, which is why callers pass a zeroed
    // array of 16.
    while (c > 0 || i > 0) {
        if (i == 7)
            i = 0;
        else {
            acc = uint16_t((acc << 8) | bytes16[pos++]);
            i++;
            c--;
        }
        // Adding 32 keeps LF out of the packed text. A first byte of 0x41 after marker 1 makes acc
        // 0x141, and 0x141 >> 2 is 0x50, sent as 'p'; with marker 0 it is '0'. The marker thus
        // puts the first character at 96 or above.
        out[n++] = char(((acc >> i) & 0x7F) + 32);
    }
    return n;
}

// Counts the bytes after the type byte v[0]; compactLine adds one for the type itself. For types 7
// and 9 the first zero among v[1] to v[3] ends the value and is counted: 7, 5, 0 gives 2.
int kind2Length(const uint8_t *v)
{
    uint8_t t = v[0];
    if (t <= 5)
        return t;
    if (t == 7 || t == 9) {
        for (int k = 1; k <= 3; k++)
            if (v[k] == 0)
                return k;
        return 4;
    }
    if (t == 8)
        return 4;
    return 6;
}

void compactLine(const qNotificationRecord *r)
{
    int f = r->compact.head & 0x0F;
    int kind = (r->compact.head >> 4) & 7;
    int d = r->compact.deviceIndex;
    if (callbackGetState() == CB_MQTT_PUBLISH)
        mqttMarkChanged(d, f);
    // Raised before the kind is examined, so kinds 4 to 7 also mark work pending although they
    // write no line.
    markPending();
    char line[80];
    int n = 0;
    switch (kind) {
    case 0:
        line[n++] = 'y';
        line[n++] = deviceChar(d);
        line[n++] = functionChar(d, f);
        n += putText(line + n, r->compact.value, 6);
        break;
    case 1:
    case 2: {
        uint8_t bytes[16] = {};
        memcpy(bytes, r->compact.value, 6);
        line[n++] = 'u';
        line[n++] = deviceChar(d);
        line[n++] = functionChar(d, f);
        n += kind == 1 ? pack7(line + n, bytes, 6, 1) : pack7(line + n, bytes, kind2Length(bytes) + 1, 0);
        break;
    }
    case 3:
        line[n++] = 't';
        line[n++] = deviceChar(d);
        line[n++] = functionChar(d, f);
        break;
    default:
        return;
    }
    line[n++] = '\n';
    ringWrite(line, n);
}

void shortNotice(const qNotificationRecord *r, char letter)
{
    // The extra zero byte ends a serial that fills all 20 bytes of its field.
    char serial[21] = {};
    memcpy(serial, r->full.serial, 20);
    qHashRef ref = qHashLookupString(serial);
    // The line names the device only by its index, so a serial that has no white pages entry is
    // dropped, without raising the pending flag.
    int d = ref < 0 ? -1 : qWhitePagesIndexOf(ref);
    if (d < 0)
        return;
    markPending();
    char line[4] = {letter, deviceChar(d), functionChar(d, 0), '\n'};
    ringWrite(line, 4);
}

void fullLine(const qNotificationRecord *r)
{
    int type = r->full.type;
    if (type == 7 || type == 10) {
        shortNotice(r, type == 7 ? 'w' : 's');
        return;
    }
    // Other types leave no line. The hub's own kinds 1, 3 and 6 end here, although
    // hubNotifyOwnModule still returns 1 for them.
    if (type != 0 && type != 2 && type != 4 && type != 5 && type != 8 && type != 9)
        return;
    // The longest line is type 8: 5 + 20 + 1 + 19 + 1 + 20 + 8 + 1 = 75 bytes. The appends are not
    // checked against the buffer, so a longer field needs this sum done again.
    char line[96];
    int n = snprintf(line, sizeof line, "QN01%d", type);
    n += putText(line + n, r->full.serial, 20);
    line[n++] = ',';
    switch (type) {
    case 0:
    case 2:
        n += putText(line + n, r->full.text, 20);
        line[n++] = ',';
        line[n++] = r->full.data[0] ? '1' : '0';
        break;
    case 4:
        n += putText(line + n, r->full.text, 20);
        line[n++] = ',';
        n += putText(line + n, r->full.data, 20);
        break;
    case 5:
        n += putText(line + n, r->full.text, 20);
        line[n++] = ',';
        n += putText(line + n, r->full.data, 6);
        break;
    case 8:
        // Only 19 bytes are text here: text[19] carries the base type and is printed as the last
        // number.
        n += putText(line + n, r->full.text, 19);
        line[n++] = ',';
        n += putText(line + n, r->full.data, 20);
        n += snprintf(line + n, sizeof line - size_t(n), ",%u,%u", unsigned(r->full.functionIndex),
                      unsigned(uint8_t(r->full.text[19])));
        break;
    case 9:
        n += putText(line + n, r->full.text, 20);
        // The higher byte is printed first: data[8] = 0x34 and data[9] = 0x12 give ",1234".
        n += snprintf(line + n, sizeof line - size_t(n), ",%02X%02X", r->full.data[9], r->full.data[8]);
        break;
    }
    line[n++] = '\n';
    ringWrite(line, n);
}

// Walks entries made of a header byte and k value bytes, writing one line for each. The header's
// low nibble is the function. Its top bits give k - 1: four bits in v2, three otherwise, where bit
// 7 selects 'z' or 'x'. Header 0x93 means 10 bytes in v2, but a 'z' line with 2 bytes in the older
// form.
void timedReport(qDeviceHandle device, const uint8_t *data, int length, bool v2)
{
    if (length <= 0 || !data)
        return;
    int d = qWhitePagesIndexOf(qHashRef(device));
    if (d < 0)
        return;
    bool feed = v2 && notifyHooks.valueRingPush && callbackGetState() == CB_MQTT_PUBLISH;
    int at = 0;
    while (at < length) {
        uint8_t h = data[at];
        int k = v2 ? (h >> 4) + 1 : ((h >> 4) & 7) + 1;
        // A truncated entry ends the report: its bytes are not there.
        if (at + 1 + k > length)
            break;
        const uint8_t *bytes = data + at + 1;
        char line[8 + 2 * 16];
        int n = 0;
        line[n++] = v2 ? 'v' : ((h & 0x80) ? 'z' : 'x');
        line[n++] = deviceChar(d);
        line[n++] = functionChar(d, h & 0x0F);
        qHexEncode(line + n, bytes, size_t(k), false);
        n += 2 * k;
        line[n++] = '\n';
        // Function 15 still gets its line in the ring but is kept out of the value ring.
        if (feed && (h & 0x0F) != 15) {
            int f = h & 0x0F;
            // A header from 64 up means at least five bytes, the first of which packs three
            // lengths, two bits each and less one. 0x24 gives 1, 2 and 3, so the entry must hold 1
            // + 6 = 7 bytes. If it is shorter, nothing is fed and only the line is written.
            if (h >= 64) {
                uint8_t m = bytes[0];
                int l1 = (m & 3) + 1, l2 = ((m >> 2) & 3) + 1, l3 = ((m >> 4) & 3) + 1;
                if (1 + l1 + l2 + l3 <= k) {
                    uint32_t base = 0;
                    // This push must come first: it fills base, which the next two pass on.
                    notifyHooks.valueRingPush(d, f, 0, 0, bytes + 1, l1, &base);
                    notifyHooks.valueRingPush(d, f, 16, base, bytes + 1 + l1, l2, nullptr);
                    notifyHooks.valueRingPush(d, f, 32, base, bytes + 1 + l1 + l2, l3, nullptr);
                }
            } else {
                notifyHooks.valueRingPush(d, f, 0, 0, bytes, k, nullptr);
            }
        }
        ringWrite(line, n);
        at += k + 1;
    }
}

// Wraps after 256 ticks, so times are compared by their uint8_t difference: from 250 to 5 is 11
// ticks.
uint8_t tick1024() { return uint8_t(qTickMs() / 1024); }

// Copies at most max characters of s into a zero-filled field.
void copyField(void *dst, const char *s, size_t max)
{
    if (s)
        memcpy(dst, s, strnlen(s, max));
}

} // namespace

void hubNotifyInit()
{
    ensureRing();
    // Contents and total are reset under one lock. A client still holding an old nonzero position
    // then computes a huge unread count, which notifStreamWindow treats as overwritten and
    // repairs.
    qLockEnter(&ring.fifo.lock);
    qFifoClear(&ring.fifo);
    ring.total = 0;
    qLockLeave(&ring.fifo.lock);
}

qFifo *notificationRing()
{
    ensureRing();
    return &ring.fifo;
}

uint32_t notificationTotal()
{
    ensureRing();
    qLockEnter(&ring.fifo.lock);
    uint32_t t = ring.total;
    qLockLeave(&ring.fifo.lock);
    return t;
}

void hubRawNotificationCallback(const qNotificationRecord *record)
{
    if (!record)
        return;
    // The first byte selects the layout: 0x80 and up is compact, 0x40 to 0x7F is full, and
    // anything lower is logged and dropped.
    if (record->bytes[0] < 0x40) {
        dbglogf(TAG, __LINE__, "ASSERT FAILED:%s:%d\n", TAG, __LINE__);
        return;
    }
    if (record->bytes[0] >= 0x80)
        compactLine(record);
    else
        fullLine(record);
}

void hubTimedReportCallback(qDeviceHandle device, const uint8_t *data, int length)
{
    timedReport(device, data, length, false);
}

void hubTimedReportV2Callback(qDeviceHandle device, const uint8_t *data, int length)
{
    timedReport(device, data, length, true);
}

uint16_t notifStreamWindow(HttpReq *client, uint16_t n, uint16_t *offset)
{
    uint16_t used = qFifoUsedBytes(&ring.fifo);
    // Unsigned subtraction stays right when the total wraps: position 0xFFFFFFF0 and total 0x10
    // give 32 unread bytes. More unread than the ring holds means that some were overwritten.
    uint32_t avail = ring.total - client->notifPosition;
    uint16_t s;
    if (avail > used) {
        client->notifFlags &= uint8_t(~NOTIF_F_GREETED);
        uint16_t from = used > NOTIF_RESYNC_BYTES ? uint16_t(used - NOTIF_RESYNC_BYTES) : 0;
        // Starting after an LF skips a line that may be cut at its front, even when the search
        // begins at the oldest byte.
        uint16_t lf = qFifoFindUnlocked(&ring.fifo, "\n", 1, from, 0, false);
        s = lf == Q_FIFO_NOT_FOUND ? 0 : uint16_t(lf + 1);
        client->notifPosition = ring.total - used + s;
        avail = uint32_t(used - s);
    } else {
        // With 100 bytes in the ring, total 1000 and position 970, 30 are unread and reading
        // starts at offset 70.
        s = uint16_t(used - avail);
    }
    uint16_t count = uint16_t(avail < n ? avail : n);
    // Shrinks the count back to the last LF, so a line is never sent in part: "abc\nde" yields 4.
    // The result is 0 when no whole line fits in n.
    while (count > 0) {
        uint8_t b = 0;
        qFifoPeek(&ring.fifo, &b, 1, uint16_t(s + count - 1));
        if (b == '\n')
            break;
        count--;
    }
    if (offset)
        *offset = s;
    return count;
}

uint16_t notifStreamWindowLocked(HttpReq *client, uint16_t n)
{
    ensureRing();
    qLockEnter(&ring.fifo.lock);
    uint16_t c = notifStreamWindow(client, n, nullptr);
    qLockLeave(&ring.fifo.lock);
    return c;
}

namespace {

// A client waits for each line as it comes: the main thread sends it
// itself where the channel allows, rather than handing it to the network
// thread (a wake-up byte and that thread's turn in between). Lines the
// channel had no room for bring the next turn once it has.
int flushClient(HttpReq *client)
{
    StrymFlushNow(client->streamHandle.load(), client->notifPosition != notificationTotal());
    return REQ_STEP_AGAIN;
}

// Length of the first line in the ring at offset, with its LF (0: none).
uint16_t nextLineLength(uint16_t offset)
{
    // The search result counts from the start of the ring, not from offset: an LF at 12 seen from
    // 10 is a line of 3 bytes. The caller must hold the ring lock.
    uint16_t lf = qFifoFindUnlocked(&ring.fifo, "\n", 1, offset, 0, false);
    return lf == Q_FIFO_NOT_FOUND ? 0 : uint16_t(lf - offset + 1);
}

} // namespace

int notifStreamServe(HttpReq *client)
{
    ensureRing();
    StrymHandle h = client->streamHandle.load();
    bool limited = client->notifFlags & NOTIF_F_LIMITED;
    qApiContext *ctx = qApiCtx.load();
    // Only tries the lock, so a stream turn does not wait for another holder. Lines this servicing
    // adds to the ring can still go out in the same turn, since positions are compared below.
    if (ctx && qLockTryEnter(&ctx->eventLock)) {
        qUSBServiceDevices();
        qLockLeave(&ctx->eventLock);
    }
    if (!(client->notifFlags & NOTIF_F_GREETED)) {
        if (StrymTxFree(h) < NOTIF_GREETING_ROOM)
            return REQ_STEP_AGAIN;
        char g[24];
        int n = snprintf(g, sizeof g, "QN01@%u\n\n", unsigned(client->notifPosition));
        // A limited stream may send only its announced number of bytes, so even the greeting is
        // cut to the budget and charged to it.
        if (limited && n > client->notifBudget)
            n = client->notifBudget;
        StrymWrite(h, g, uint16_t(n));
        if (limited)
            client->notifBudget = uint16_t(client->notifBudget - n);
        client->notifFlags |= NOTIF_F_GREETED;
        client->notifLastSend = tick1024();
        // With lines waiting, the greeting is not flushed here but leaves together with them
        // below.
        if (client->notifPosition == notificationTotal())
            return flushClient(client);
    }
    if (client->notifPosition == notificationTotal()) {
        // A limited stream gets no keep-alive line; it ends once its budget is spent.
        if (limited)
            return client->notifBudget == 0 ? REQ_STEP_DONE : REQ_STEP_AGAIN;
        // A quiet stream gets an empty line (NOTIF_KEEPALIVE_TICKS).
        if (uint8_t(tick1024() - client->notifLastSend) >= NOTIF_KEEPALIVE_TICKS && StrymTxFree(h) > 0) {
            StrymWrite(h, "\n", 1);
            client->notifLastSend = tick1024();
            return flushClient(client);
        }
        return REQ_STEP_AGAIN;
    }
    uint16_t room = StrymTxFree(h);
    if (room > NOTIF_TURN_MAX)
        room = NOTIF_TURN_MAX;
    if (limited && room > client->notifBudget)
        room = client->notifBudget;
    bool padNow = false;
    qLockEnter(&ring.fifo.lock);
    uint16_t offset = 0;
    uint16_t count = notifStreamWindow(client, room, &offset);
    if (!(client->notifFlags & NOTIF_F_GREETED)) {
        // Moved forward past lost lines: greet again with the new position
        // before anything else.
        qLockLeave(&ring.fifo.lock);
        // The lock is released first because the nested call takes it again.
        return notifStreamServe(client);
    }
    uint16_t done = 0;
    // The lock is held while copying so that a writer cannot overwrite bytes between two chunks.
    // The count is already within the room measured above.
    while (done < count) {
        uint8_t chunk[512];
        uint16_t want = uint16_t(count - done < int(sizeof chunk) ? count - done : int(sizeof chunk));
        uint16_t got = qFifoPeek(&ring.fifo, chunk, want, uint16_t(offset + done));
        if (got == 0)
            break;
        StrymWrite(h, chunk, got);
        done = uint16_t(done + got);
    }
    // Advances only by what was really copied, so bytes a short peek left behind are still unread
    // on the next turn.
    client->notifPosition += done;
    if (limited) {
        client->notifBudget = uint16_t(client->notifBudget - done);
        // A budget too small for the next whole line would never be used
        // up: pad it now so the announced length completes.
        uint16_t next = nextLineLength(uint16_t(offset + done));
        if (client->notifBudget > 0 && (client->notifBudget <= 68 || (next && next > client->notifBudget)))
            padNow = true;
    }
    qLockLeave(&ring.fifo.lock);
    client->notifLastSend = tick1024();
    if (limited) {
        if (padNow) {
            static const char PAD[16] = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                                         '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
            uint16_t free = StrymTxFree(h);
            // Padding is bounded by the channel's free room too; what does not fit stays in the
            // budget.
            uint16_t pad = client->notifBudget < free ? client->notifBudget : free;
            while (pad > 0) {
                uint16_t step = pad < 16 ? pad : 16;
                StrymWrite(h, PAD, step);
                pad = uint16_t(pad - step);
                client->notifBudget = uint16_t(client->notifBudget - step);
            }
        }
        if (client->notifBudget == 0) {
            StrymFlushNow(h, false);
            return REQ_STEP_DONE;
        }
    }
    return flushClient(client);
}

int hubNotifyOwnModule(int kind)
{
    // Returning 0 means refused: hubPushOwnNotifications then stops its pass and keeps the bit.
    if (kind > 10 || kind < 0 || kind == 2 || kind == 4 || kind == 5 || kind == 8)
        return 0;
    qNotificationRecord r = {};
    copyField(r.full.serial, hubSerialNumber, 19);
    r.full.type = uint8_t(kind);
    auto text = [&r](const char *s) {
        if (s)
            copyField(r.full.text, s, 19);
    };
    switch (kind) {
    case 0: {
        const char *name = notifyHooks.ownModule.logicalName ? notifyHooks.ownModule.logicalName() : "";
        int beacon = notifyHooks.ownModule.beacon ? notifyHooks.ownModule.beacon() : 0;
        text(name);
        r.full.data[0] = uint8_t(beacon ? 1 : 0);
        // Registers the hub in the white pages. The short notices of kinds 7 and 10 look the
        // serial up there and are dropped without an entry.
        qHashRef serial = qHashInternString(hubSerialNumber);
        if (serial >= 0)
            qWhitePagesRegister(0, serial, qHashInternString(name ? name : ""), Q_REF_NONE, 0,
                                qHashLocalUrl(uint16_t(serial)), beacon ? 1 : 0);
        if (serial >= 0)
            qYellowPagesRegister(Q_REF_MODULE_CLASS, serial, Q_REF_MODULE_ID, qHashInternString(name ? name : ""), 0,
                                 -1, nullptr);
        break;
    }
    case 1:
    case 9:
        text("Nodeharbor");
        break;
    case 3:
        text(notifyHooks.ownModule.firmware ? notifyHooks.ownModule.firmware() : "");
        break;
    case 6:
        r.full.text[0] = char(0x60);
        break;
    case 7:
        r.full.text[0] = char(0x70);
        break;
    case 10:
        r.full.text[0] = char(0xA0);
        break;
    }
    hubRawNotificationCallback(&r);
    return 1;
}

int hubNotifyOwnFunctions()
{
    if (!notifyHooks.ownModule.function)
        return 0;
    OwnFunctionView v;
    for (int index = 0; index < 256; index++) {
        // Cleared on each turn so that a field the hook leaves unset does not carry over from the
        // previous function.
        v = {};
        if (!notifyHooks.ownModule.function(index, &v))
            break;
        if (!v.functionId || !*v.functionId)
            continue;
        if (v.flags & OWN_DESCRIPTION_CHANGED) {
            qNotificationRecord r = {};
            copyField(r.full.serial, hubSerialNumber, 19);
            r.full.type = 8;
            copyField(r.full.text, v.functionId, 19);
            // The copy above stops at 19 characters and leaves this byte free for the base type,
            // where fullLine reads it.
            r.full.text[19] = char(v.flags & OWN_BASE_TYPE);
            if (v.logicalName)
                copyField(r.full.data, v.logicalName, 19);
            r.full.functionIndex = uint8_t(index);
            hubRawNotificationCallback(&r);
            if (notifyHooks.ownModule.clearFlags)
                notifyHooks.ownModule.clearFlags(index, OWN_DESCRIPTION_CHANGED);
            if (notifyHooks.ownModule.registerFunction)
                notifyHooks.ownModule.registerFunction(index);
        }
        if (v.flags & OWN_VALUE_CHANGED) {
            int kind = (v.flags & OWN_BINARY_VALUE) ? (v.binaryKind1 ? 1 : 2) : 0;
            qNotificationRecord r = {};
            // Builds the head compactLine takes apart: kind 1 and index 3 give 0x93, and the line
            // starts with 'u', 'A', '3'.
            r.compact.head = uint8_t(0x80 + kind * 16 + (index & 0x0F));
            r.compact.deviceIndex = 0;
            // Text stops at its terminator, leaving the rest zero; binary values may contain zero
            // bytes, so all six are copied.
            if (kind == 0)
                copyField(r.compact.value, reinterpret_cast<const char *>(v.value), 6);
            else
                memcpy(r.compact.value, v.value, 6);
            hubRawNotificationCallback(&r);
            qYellowPagesUpdateValue(0, r.compact.head & 0x7F, r.compact.value, nullptr);
            if (notifyHooks.ownModule.clearFlags)
                notifyHooks.ownModule.clearFlags(index, OWN_VALUE_CHANGED);
        }
    }
    return 0;
}

void hubPushOwnNotifications(int (*push)(int kind))
{
    static const struct {
        uint8_t bit;
        int kind; // -1: the function walk
    } ORDER[] = {{0x01, 0}, {0x02, 1}, {0x08, 3}, {0x04, 9}, {0x20, -1}, {0x10, 7}, {0x80, 10}};
    if (!push)
        push = hubNotifyOwnModule;
    for (const auto &o : ORDER) {
        // The bits are loaded again for each entry, so one raised during the pass is still served
        // if its place in the order has not gone by.
        if (!(pendingOwnNotifications.load(std::memory_order_relaxed) & o.bit))
            continue;
        // The walk returns 0 even on success, so its result must not be read as a refusal.
        if (o.kind < 0)
            hubNotifyOwnFunctions();
        else if (push(o.kind) == 0)
            return;
        pendingOwnNotifications.fetch_and(uint8_t(~o.bit), std::memory_order_relaxed);
    }
}

void hubNotifyInstallHttpHooks()
{
    ensureRing();
    httpHooks.notifStreamServe = notifStreamServe;
    httpHooks.notifTotal = notificationTotal;
    // The locking variant is installed because notifStreamWindow itself expects its caller to hold
    // the ring lock.
    httpHooks.notifWindow = notifStreamWindowLocked;
    // The stream step serves not.zqb's body; the special pages' dispatcher
    // answers "call again" for it meanwhile.
    SpecialPagesInstall();
}
