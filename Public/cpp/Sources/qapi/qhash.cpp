// The string hash table, the block allocator that shares its overflow
// entries, and hub URL records.
#include "qapi/qhash.h"

#include "qapi/testseams.h"

#include <algorithm>
#include <cstring>

namespace {

// Stores short texts once each in a fixed table and names them by index, so equal texts can be
// compared by comparing references. A text hashes to a bucket entry, and collisions chain through
// overflow entries taken from a counter that only moves up while the hub runs. The same overflow
// entries can be split into two blocks, which are recycled through a free list. URLs build on the
// texts: their parts are interned first, then the record of those references is interned as a text
// itself. qHashSetup must run before the rest, since it creates the locks and empties the buckets.
constexpr const char *TAG = "qhash";
// Ends a chain. It differs from 0, which in a bucket's next field means that the bucket holds no
// text yet.
constexpr uint16_t CHAIN_END = 0xFFFF;
// Marks an absent part in a URL record. It is also what a failed reference of -1 becomes when
// narrowed to 16 bits.
constexpr uint16_t NONE16 = 0xFFFF;

// One table entry seen either as a text or as two blocks. Entries and
// blocks are reached only through this union, so the two views never alias
// behind the compiler's back.
union HashCell {
    qHashEntry entry;
    qBlock block[2];
};
static_assert(sizeof(HashCell) == 32);

HashCell table[Q_HASH_ENTRIES];

struct HashState {
    // When both locks are needed, blockLock is taken first and hashLock inside it, as
    // qHashAllocBlock does. Taking them the other way round elsewhere could deadlock.
    qLock hashLock;                                  // chains and nextEntry
    qLock blockLock;                                 // the free-block list
    std::atomic<uint16_t> nextEntry{Q_HASH_BUCKETS}; // next unused overflow entry
    qBlockRef freeHead;                              // free-block list, 0 empty
    bool setUp;
    std::atomic<bool> fullReported;
};
HashState hs;

// `next` is read without the hash lock by the validity check while an
// insertion may extend the same chain, so every store and that read are
// atomic.
uint16_t loadNext(const qHashEntry &e)
{
    return std::atomic_ref<uint16_t>(const_cast<uint16_t &>(e.next)).load(std::memory_order_acquire);
}

void storeNext(qHashEntry &e, uint16_t value)
{
    std::atomic_ref<uint16_t>(e.next).store(value, std::memory_order_release);
}

void reportFull(int line)
{
    // Entries are never given back, so once full every later insertion
    // fails as well: one line is enough.
    if (!hs.fullReported.exchange(true))
        dbglogf(TAG, line, "ASSERT FAILED:%s:%d\n", TAG, line);
}

// Takes the next overflow entry; -1 when none is left. Under the hash lock.
int takeEntry()
{
    uint16_t i = hs.nextEntry.load(std::memory_order_relaxed);
    if (i >= Q_HASH_ENTRIES) {
        reportFull(__LINE__);
        return -1;
    }
    hs.nextEntry.store(uint16_t(i + 1), std::memory_order_release);
    return i;
}

// Clears the whole text field first, because entryMatches and the length functions rely on zeros
// after the last character.
void fillEntry(qHashEntry &e, uint16_t key, const uint8_t *text, int n)
{
    e.key = key;
    memset(e.text, 0, sizeof e.text);
    if (n > 0)
        memcpy(e.text, text, size_t(n));
}

// The stored length is not kept, so equality means the same key, the same first n bytes and zeros
// in the rest. Without the last loop "Mod" could match a longer text that begins with it.
bool entryMatches(const qHashEntry &e, uint16_t key, const uint8_t *text, int n)
{
    if (e.key != key)
        return false;
    if (n > 0 && memcmp(e.text, text, size_t(n)) != 0)
        return false;
    for (int i = n; i < Q_HASH_TEXT_MAX; i++)
        if (e.text[i] != 0)
            return false;
    return true;
}

// Lets a bad reference be logged with the line of the calling function and turned into -1, so
// callers can fall back instead of indexing the table with it.
qHashRef checkedRef(qHashRef ref, int line)
{
    if (qHashRefValid(ref))
        return ref;
    dbglogf(TAG, line, "ASSERT FAILED:%s:%d\n", TAG, line);
    return -1;
}

// Stands in for the text of an invalid reference, so readers that take up to Q_HASH_TEXT_MAX bytes
// still have that many zeros to read.
const char zeroText[Q_HASH_TEXT_MAX] = {};

// Records are interned and compared by their bytes, so each field needs a defined value before a
// parser fills in the parts it finds.
void setAllNone(qUrlFields &rec)
{
    rec.host = rec.domain = rec.port = rec.protocol = NONE16;
    rec.user = rec.password = rec.subdomain = NONE16;
    for (uint16_t &part : rec.path)
        part = NONE16;
}

qHashedUrl internRecord(const qUrlFields &rec, int lookupOnly)
{
    return qHashInternBytes(&rec, int(sizeof rec), lookupOnly);
}

} // namespace

// Set-up of the pages, in the pages' own file: clears their tables (after
// giving a previous run's blocks back when again), creates their two locks
// and the "Module" category.
void qPagesSetup(bool again);
void qPagesFreeLocks();
// Also the holds and a pending purge, which a restart keeps.
void qPagesResetForTest();

std::atomic<qHashRef> qHubSerialRef{-1};

// ---------------------------------------------------------------- set-up

void qHashSetup()
{
    // The locks are created only when missing, and before the first interning below, which already
    // takes hashLock.
    if (!hs.blockLock)
        qLockCreate(&hs.blockLock);
    if (!hs.hashLock)
        qLockCreate(&hs.hashLock);
    bool again = hs.setUp;
    if (!again) {
        // A restart must not reset the buckets: every reference other
        // modules still hold would then name some other text. The texts
        // stay; only the pages begin again.
        for (int i = 0; i < Q_HASH_BUCKETS; i++)
            table[i].entry = qHashEntry{};
        hs.nextEntry.store(Q_HASH_BUCKETS);
        hs.freeHead = 0;
        hs.fullReported = false;
        hs.setUp = true;
    }
    // On a restart these are found again in the kept table and take no new entries.
    static const char *const fixedTexts[] = {"", "Module", "module", "HubPort", "Sensor"};
    for (const char *t : fixedTexts)
        qHashInternString(t);
    qHubSerialRef = qHashInternBytes(hubSerialNumber, int(strnlen(hubSerialNumber, sizeof hubSerialNumber)), 0);
    qPagesSetup(again);
}

void qHashFreeLocks()
{
    qPagesFreeLocks();
    qLockDelete(&hs.blockLock);
    qLockDelete(&hs.hashLock);
}

// Clearing setUp makes the next qHashSetup take its first-run path, which resets the overflow
// counter and the free list. Until then those two still describe the old table.
void qHashResetForTest()
{
    memset(table, 0, sizeof table);
    hs.setUp = false;
    qHubSerialRef.store(-1);
    qPagesResetForTest();
}

// ---------------------------------------------------------------- hashing

uint16_t qHashKey(const void *text, int n)
{
    const uint8_t *t = static_cast<const uint8_t *>(text);
    n = std::clamp(n, 0, Q_HASH_TEXT_MAX);
    uint16_t b = 255;
    // The length takes part in the start value, so the same characters passed with a trailing zero
    // counted in give another key: "a" with length 2 hashes to 0x61A4, not 0x61A5. Callers must
    // therefore pass lengths consistently.
    uint16_t c = uint16_t(255 - n);
    auto fold = [](uint16_t v) { return uint16_t((v >> 8) + (v & 0xFF)); };
    for (int i = 0; i < n;) {
        // At most 21 bytes are summed between folds so that c stays within 16 bits: 21 bytes of
        // 255 bring it to 64494, and a 22nd would overflow.
        int end = std::min(i + 21, n);
        for (; i < end; i++) {
            b = uint16_t(b + t[i]);
            c = uint16_t(c + b);
        }
        b = fold(b);
        c = fold(c);
    }
    // The zero padding up to 28 bytes counts too, in blocks of its own.
    for (int p = Q_HASH_TEXT_MAX - n; p > 0;) {
        int m = std::min(p, 21);
        // A zero byte leaves b unchanged and adds it to c once, so m padding bytes amount to b * m
        // in one step.
        c = fold(uint16_t(c + b * m));
        p -= m;
    }
    uint16_t bucket = uint16_t((c + (c >> 8)) & 0xFF);
    return uint16_t((fold(b) & 0xFF) << 8 | bucket);
}

// Finds the text or, unless lookupOnly is set, adds it. Search and insertion happen under one hold
// of the lock, so two threads interning the same text get the same reference. Returns -1 for bad
// arguments, for a lookup that finds nothing and when no overflow entry is left.
qHashRef qHashInternBytes(const void *text, int length, int lookupOnly)
{
    if (length < 0 || length > Q_HASH_TEXT_MAX || (!text && length > 0)) {
        QASSERT(TAG, false);
        return -1;
    }
    const uint8_t *t = static_cast<const uint8_t *>(text);
    uint16_t key = qHashKey(t, length);
    int bucket = key & 0xFF;

    qLockGuard g(hs.hashLock);
    qHashEntry &head = table[bucket].entry;
    // Overflow indices start at Q_HASH_BUCKETS, so no chain link is ever 0 and the value is free
    // to mean an unused bucket.
    if (head.next == 0) {
        if (lookupOnly)
            return -1;
        fillEntry(head, key, t, length);
        // Stored after the text: a nonzero next is what makes a bucket reference valid to readers
        // that do not hold the lock.
        storeNext(head, CHAIN_END);
        return qHashRef(bucket);
    }
    int i = bucket;
    int steps = 0;
    for (;;) {
        qHashEntry &e = table[i].entry;
        if (entryMatches(e, key, t, length))
            return qHashRef(i);
        // Besides the normal end, an out-of-range link or more steps than there are entries stops
        // the walk, so a damaged chain cannot loop forever. After the break, i is the last entry
        // reached, where a new one gets linked.
        if (e.next == CHAIN_END || e.next >= Q_HASH_ENTRIES || ++steps > Q_HASH_ENTRIES)
            break;
        i = e.next;
    }
    if (lookupOnly)
        return -1;
    int fresh = takeEntry();
    if (fresh < 0)
        return -1;
    qHashEntry &e = table[fresh].entry;
    fillEntry(e, key, t, length);
    storeNext(e, CHAIN_END);
    // The new entry is linked last, when its text and its own end mark are in place, so the chain
    // never leads to a half-filled entry.
    storeNext(table[i].entry, uint16_t(fresh));
    return qHashRef(fresh);
}

qHashRef qHashInternString(const char *text)
{
    if (!text)
        return -1;
    // Longer strings are cut to Q_HASH_TEXT_MAX characters, so two strings that differ only after
    // that point share one reference. qHashLookupString cuts the same way and finds them.
    return qHashInternBytes(text, int(strnlen(text, Q_HASH_TEXT_MAX)), 0);
}

qHashRef qHashLookupString(const char *text)
{
    if (!text)
        return -1;
    return qHashInternBytes(text, int(strnlen(text, Q_HASH_TEXT_MAX)), 1);
}

// ---------------------------------------------------------------- texts

bool qHashRefValid(qHashRef ref)
{
    if (ref < 0 || ref >= hs.nextEntry.load(std::memory_order_acquire))
        return false;
    // An overflow index counts as valid once the counter has passed it; a bucket index only once
    // its head has been filled.
    return ref >= Q_HASH_BUCKETS || loadNext(table[ref].entry) != 0;
}

// Copies at most Q_HASH_TEXT_MAX bytes and adds no terminator: a text cut by length, or one that
// fills its field, ends without a NUL.
void qHashCopyText(qHashRef ref, char *buf, size_t length)
{
    if (!buf || length == 0)
        return;
    size_t n = std::min(length, size_t(Q_HASH_TEXT_MAX));
    memcpy(buf, qHashTextPointer(ref), n);
}

void qHashCopyTextZ(qHashRef ref, char *buf, size_t length)
{
    if (!buf || length == 0)
        return;
    qHashCopyText(ref, buf, length);
    // The last byte of buf is given up for the NUL, so a size of 16 leaves room for 15 characters.
    buf[length - 1] = 0;
}

int qHashTextLength(qHashRef ref) { return int(strnlen(qHashTextPointer(ref), Q_HASH_TEXT_MAX)); }

// A text of full length has no NUL after it, so read the result together with qHashTextLength or a
// bounded copy.
const char *qHashTextPointer(qHashRef ref)
{
    if (checkedRef(ref, __LINE__) < 0)
        return zeroText;
    return table[ref].entry.text;
}

// ---------------------------------------------------------------- blocks

qBlock *qHashBlock(qBlockRef ref)
{
    // A block reference is twice the entry index plus the half: entry 300 holds blocks 600 and
    // 601. References into the bucket range are refused, which also keeps 0 free to mean "no
    // block".
    int entry = ref >> 1;
    if (entry < Q_HASH_BUCKETS || entry >= hs.nextEntry.load(std::memory_order_acquire))
        return nullptr;
    return &table[entry].block[ref & 1];
}

// Reuses the head of the free list, or else splits a new overflow entry, returning its first half
// and leaving the second as the whole free list. The block comes back unlinked and still typed
// Q_BLOCK_FREE, so the caller sets its type. Returns 0 when the table is full.
qBlockRef qHashAllocBlock()
{
    qLockGuard g(hs.blockLock);
    qBlockRef ref = hs.freeHead;
    if (ref) {
        hs.freeHead = table[ref >> 1].block[ref & 1].next;
    } else {
        int entry;
        {
            // Texts and blocks draw on the same counter, so taking an entry needs the hash lock as
            // well; it is held only for that step.
            qLockGuard h(hs.hashLock);
            entry = takeEntry();
        }
        if (entry < 0)
            return 0;
        ref = qBlockRef(2 * entry);
        qBlock &spare = table[entry].block[1];
        spare.type = Q_BLOCK_FREE;
        spare.next = 0;
        hs.freeHead = qBlockRef(ref + 1);
    }
    qBlock &b = table[ref >> 1].block[ref & 1];
    b.type = Q_BLOCK_FREE;
    b.next = 0;
    return ref;
}

// Pushes the block onto the free list. Each block must be given back only once: freeing the
// current head again would make it point to itself.
void qHashFreeBlock(qBlockRef ref)
{
    qBlock *b = qHashBlock(ref);
    if (!b) {
        QASSERT(TAG, false);
        return;
    }
    qLockGuard g(hs.blockLock);
    b->info = 0;
    b->type = Q_BLOCK_FREE;
    b->next = hs.freeHead;
    hs.freeHead = ref;
}

// Follows next links without a lock, so the caller must keep the list from changing meanwhile.
// Returns 0 when the list ends before count steps, and ref itself for a count of 0.
qBlockRef qHashBlockAdvance(qBlockRef ref, int count)
{
    for (int i = 0; i < count && ref; i++) {
        qBlock *b = qHashBlock(ref);
        if (!b)
            return 0;
        ref = b->next;
    }
    return ref;
}

// Counts overflow entries never taken so far; blocks waiting on the free list are not included.
int qHashFreeEntries() { return Q_HASH_ENTRIES - hs.nextEntry.load(std::memory_order_acquire); }

// ---------------------------------------------------------------- URL records

namespace {

struct Span {
    const char *p;
    size_t n;
};

const char *findIn(Span s, char ch) { return static_cast<const char *>(memchr(s.p, ch, s.n)); }

// The output is written even on failure, where it becomes NONE16. Callers check the span's length
// beforehand, since an oversized one would trip the assertion in qHashInternBytes.
bool internSpan(Span s, int lookupOnly, uint16_t *out)
{
    qHashRef r = qHashInternBytes(s.p, int(s.n), lookupOnly);
    *out = uint16_t(r);
    return r >= 0;
}

qHashedUrl urlError(char *errbuf, const char *text)
{
    // These texts go to the caller as they stand, without a location.
    qApiFormatError(-1, errbuf, text, nullptr, 0);
    return -1;
}

// Accepts one to three digits with a value from 1 to 255: "192" passes, "0", "256" and "hub" do
// not.
bool isIpv4FirstLabel(Span label)
{
    if (label.n < 1 || label.n > 3)
        return false;
    int v = 0;
    for (size_t i = 0; i < label.n; i++) {
        if (label.p[i] < '0' || label.p[i] > '9')
            return false;
        v = v * 10 + (label.p[i] - '0');
    }
    return v >= 1 && v <= 255;
}

} // namespace

qHashedUrl qHashParseUrl(const char *url, int lookupOnly, char *errbuf)
{
    qUrlFields rec;
    setAllNone(rec);
    rec.protocol = Q_PROTO_NONE;
    if (!url || !*url)
        return internRecord(rec, lookupOnly);

    const char *p = url;
    static const struct {
        const char *prefix;
        uint16_t protocol;
    } schemes[] = {
        {"auto://", Q_PROTO_AUTO},   {"http://", Q_PROTO_HTTP}, {"ws://", Q_PROTO_WS},
        {"https://", Q_PROTO_HTTPS}, {"wss://", Q_PROTO_WSS},
    };
    for (const auto &s : schemes) {
        size_t n = strlen(s.prefix);
        if (strncmp(p, s.prefix, n) == 0) {
            rec.protocol = s.protocol;
            p += n;
            break;
        }
    }

    // Everything is checked before anything is interned, so a URL that
    // fails leaves no texts behind.
    Span user{nullptr, 0}, password{nullptr, 0};
    bool credentials = false;
    // The search for "@" stops at the first slash, so one in the path is not taken for
    // credentials.
    Span authority{p, strcspn(p, "/")};
    if (const char *at = findIn(authority, '@')) {
        Span before{p, size_t(at - p)};
        // The first colon separates, so a password may contain more of them: "u:a:b@" gives user
        // "u" and password "a:b".
        const char *colon = findIn(before, ':');
        if (!colon)
            return urlError(errbuf, "missing authentication parameter");
        user = {p, size_t(colon - p)};
        password = {colon + 1, size_t(at - colon - 1)};
        if (user.n > Q_HASH_TEXT_MAX)
            return urlError(errbuf, "username too long");
        if (password.n > Q_HASH_TEXT_MAX)
            return urlError(errbuf, "password too long");
        credentials = true;
        p = at + 1;
    }

    Span hostPart{p, strcspn(p, "/")};
    Span subdomain{nullptr, 0};
    if (hostPart.p[hostPart.n] == '/') {
        const char *seg = hostPart.p + hostPart.n + 1;
        subdomain = {seg, strcspn(seg, "/")};
        if (subdomain.n > Q_HASH_TEXT_MAX)
            return urlError(errbuf, "subdomain too long");
    }

    if (const char *colon = findIn(hostPart, ':')) {
        Span digits{colon + 1, size_t(hostPart.p + hostPart.n - colon - 1)};
        // Seven digits at most keep the sum below 10,000,000, so it cannot overflow 32 bits before
        // the range check.
        if (digits.n > 7)
            return urlError(errbuf, "invalid port");
        uint32_t port = 0;
        for (size_t i = 0; i < digits.n && digits.p[i] >= '0' && digits.p[i] <= '9'; i++)
            port = port * 10 + uint32_t(digits.p[i] - '0');
        // A port above 65535 would wrap to some other, valid-looking port.
        if (port > 0xFFFF)
            return urlError(errbuf, "invalid port");
        rec.port = uint16_t(port);
        // Cuts the port off, so that the label and domain split below sees only the name.
        hostPart.n = size_t(colon - hostPart.p);
    } else {
        rec.port = (rec.protocol == Q_PROTO_HTTPS || rec.protocol == Q_PROTO_WSS) ? 4443 : 4444;
    }

    // A name without a dot is stored as the domain alone: "localhost" leaves host absent.
    Span hostLabel{nullptr, 0}, domain = hostPart;
    bool ipv4 = false;
    if (const char *dot = findIn(hostPart, '.')) {
        hostLabel = {hostPart.p, size_t(dot - hostPart.p)};
        if (hostLabel.n > Q_HASH_TEXT_MAX)
            return urlError(errbuf, "hostname too long");
        ipv4 = isIpv4FirstLabel(hostLabel) && hostPart.n < 16;
        domain = {dot + 1, hostPart.n - hostLabel.n - 1};
    }
    if (!ipv4 && domain.n > Q_HASH_TEXT_MAX)
        return urlError(errbuf, "domain name too long");
    // An IPv4 literal fits the 28 characters of one text: it is below 16.

    if (credentials && (!internSpan(user, lookupOnly, &rec.user) || !internSpan(password, lookupOnly, &rec.password)))
        return -1;
    if (subdomain.n > 0 && !internSpan(subdomain, lookupOnly, &rec.subdomain))
        return -1;
    // An address goes whole into host and leaves domain absent, which is how qHashDecodeUrl tells
    // it from a name.
    if (ipv4) {
        if (!internSpan(hostPart, lookupOnly, &rec.host))
            return -1;
    } else {
        if (!internSpan(domain, lookupOnly, &rec.domain))
            return -1;
        if (hostLabel.n > 0 && !internSpan(hostLabel, lookupOnly, &rec.host))
            return -1;
    }
    return internRecord(rec, lookupOnly);
}

// Replaces the record's path with up to seven interned segments, ignoring repeated slashes and the
// words "bySerial" and "api". "/bySerial/ABC/api/relay1" stores "ABC" and "relay1". A null path
// just clears it. On -1 the record may be partly filled.
int qHashUrlPath(qUrlFields *record, const char *path, int lookupOnly)
{
    if (!record)
        return -1;
    for (uint16_t &part : record->path)
        part = NONE16;
    if (!path)
        return 0;
    const char *p = path;
    while (*p == '/')
        p++;
    int stored = 0;
    while (*p && stored < 7) {
        size_t n = strcspn(p, "/");
        bool skipped = (n == 8 && memcmp(p, "bySerial", 8) == 0) || (n == 3 && memcmp(p, "api", 3) == 0);
        if (!skipped) {
            // Longer segments are cut like every other text.
            qHashRef r = qHashInternBytes(p, int(std::min(n, size_t(Q_HASH_TEXT_MAX))), lookupOnly);
            if (r < 0)
                return -1;
            record->path[stored++] = uint16_t(r);
        }
        p += n;
        while (*p == '/')
            p++;
    }
    // Segments beyond the seventh are dropped when interning, but a lookup fails instead of
    // matching a shortened path.
    if (*p && lookupOnly)
        return -1;
    return 0;
}

bool qHashUrlFields(qHashedUrl url, qUrlFields *out)
{
    if (!out)
        return false;
    // Checks only that the reference is valid, not that its text is a URL record, so callers must
    // pass a reference made from one. On failure out holds no parts at all.
    if (checkedRef(url, __LINE__) < 0) {
        setAllNone(*out);
        return false;
    }
    memcpy(out, qHashTextPointer(url), sizeof *out);
    return true;
}

// Builds a new record with the same host and credentials; path replaces the old path and is not
// appended. The record behind url stays as it is, since interned texts are shared.
qHashedUrl qHashSubUrl(qHashedUrl url, const char *path)
{
    qUrlFields rec;
    if (!qHashUrlFields(url, &rec))
        return -1;
    if (qHashUrlPath(&rec, path, 0) < 0)
        return -1;
    return internRecord(rec, 0);
}

// Null output pointers are skipped. The buffer for host must hold Q_URL_HOST_SIZE bytes, as the
// kind of URL is known only afterwards. Protocol, user, password and subdomain are written even
// when there is no host.
qUrlKind qHashDecodeUrl(qHashedUrl url, char *host, uint16_t *port, int *protocol, qHashRef *user, qHashRef *password,
                        qHashRef *subdomain)
{
    qUrlFields rec;
    if (!qHashUrlFields(url, &rec))
        return Q_URL_INVALID;
    if (protocol)
        *protocol = rec.protocol;
    if (user)
        *user = qHashRef(rec.user);
    if (password)
        *password = qHashRef(rec.password);
    if (subdomain)
        *subdomain = qHashRef(rec.subdomain);
    if (rec.host == NONE16 && rec.domain == NONE16) {
        if (host)
            host[0] = 0;
        if (port)
            *port = 0;
        return Q_URL_NO_HOST;
    }
    if (port)
        *port = rec.port;
    if (rec.domain == NONE16) {
        if (host)
            qHashCopyTextZ(qHashRef(rec.host), host, 16);
        return Q_URL_IPV4;
    }
    if (host) {
        // Joins label, dot and domain, each cut so that one byte remains for the NUL: "hub" and
        // "lan" put the dot at 3, the domain at 4 and the NUL at 7.
        size_t pos = 0;
        if (rec.host != NONE16) {
            size_t n = std::min(size_t(qHashTextLength(qHashRef(rec.host))), Q_URL_HOST_SIZE - 1);
            memcpy(host, qHashTextPointer(qHashRef(rec.host)), n);
            pos = n;
            if (pos < Q_URL_HOST_SIZE - 1)
                host[pos++] = '.';
        }
        size_t n = std::min(size_t(qHashTextLength(qHashRef(rec.domain))), Q_URL_HOST_SIZE - 1 - pos);
        memcpy(host + pos, qHashTextPointer(qHashRef(rec.domain)), n);
        host[pos + n] = 0;
    }
    return Q_URL_HOST_NAME;
}

int qHashUrlsShareHost(qHashedUrl a, qHashedUrl b)
{
    qUrlFields ra, rb;
    if (!qHashUrlFields(a, &ra) || !qHashUrlFields(b, &rb))
        return 0;
    return ra.domain == rb.domain && ra.host == rb.host && ra.port == rb.port;
}

// Carries key in the port field of a record with no host. qHashDecodeUrl reports port 0 for it, so
// the key is read back through qHashUrlFields.
qHashedUrl qHashLocalUrl(uint16_t key)
{
    qUrlFields rec;
    setAllNone(rec);
    rec.port = key;
    rec.protocol = Q_PROTO_NONE;
    return internRecord(rec, 0);
}
