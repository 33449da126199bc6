/*
 * Tracks which persistent bytes of the own functions' blocks have changed, logs the changed words
 * in memory and reloads the blocks from that log. The blocks lie end to end in one byte range,
 * which the copy, the bitmap and the log in PersistedSettings describe in 16-bit words. A commit
 * runs from compare to log to settings file, a restore from log to copy to blocks. SettingsInit
 * has to come first, since it sets the block offsets that both directions use.
 */
#include "httpsupport/settings.h"

#include "httpsupport/apitree.h"
#include "httpsupport/attrs.h"
#include "httpsupport/settingsfile.h"

#include <cstring>

PersistedSettingsRecord PersistedSettings;

namespace {

uint8_t *copyBytes() { return reinterpret_cast<uint8_t *>(PersistedSettings.copy); }

// Ones in bits 16-23 mark an entry as free. Zeroed memory would not do: each entry would read as
// word 0 with value 0.
void clearLog() { memset(PersistedSettings.log, 0xFF, sizeof PersistedSettings.log); }

// The lock and an empty log, for a use before SettingsInit.
void ensureReady()
{
    if (PersistedSettings.lock)
        return;
    qLockCreate(&PersistedSettings.lock);
    clearLog();
}

// Word indexes end at 213, so a used entry never carries 255 in these bits.
bool entryFree(uint32_t e) { return ((e >> 16) & 0xFF) == SETTINGS_LOG_FREE; }

// Appends one word; false when all entries are used.
bool logWord(int index)
{
    qLockEnter(&PersistedSettings.lock);
    bool done = false;
    for (int i = 0; i < SETTINGS_LOG_ENTRIES; i++) {
        if (entryFree(PersistedSettings.log[i])) {
            // Word 5 with value 0x0012 becomes 0x00050012. The value is taken from the copy, so
            // SettingsCompare(0) must have refreshed it before.
            PersistedSettings.log[i] = uint32_t(index) << 16 | PersistedSettings.copy[index];
            done = true;
            break;
        }
    }
    qLockLeave(&PersistedSettings.lock);
    return done;
}

// Logs every changed word; a full log is compacted (the copy cleared, so
// that the next pass logs every word that is not zero) and the pass runs
// again.
void commitWords()
{
    SettingsCompare(0);
    for (int i = 0; i < SETTINGS_WORDS; i++) {
        if (!(PersistedSettings.bitmap[i / 16] & (1u << (i % 16))))
            continue;
        // The repeated pass needs at most 214 of the 512 emptied entries, so the recursion ends
        // after one level. Words that are zero by then need no entry, because a restore starts
        // from a zeroed copy.
        if (!logWord(i)) {
            qLockEnter(&PersistedSettings.lock);
            memset(PersistedSettings.copy, 0, sizeof PersistedSettings.copy);
            clearLog();
            qLockLeave(&PersistedSettings.lock);
            commitWords();
            return;
        }
    }
}

} // namespace

void SettingsInit()
{
    ensureReady();
    persistHooks = {SettingsCompare, SettingsCommit, SettingsRestore};
    memset(PersistedSettings.copy, 0, sizeof PersistedSettings.copy);
    memset(PersistedSettings.bitmap, 0, sizeof PersistedSettings.bitmap);
    clearLog();
    uint16_t offset = 0;
    // Offsets count bytes: blocks with 100 and 60 persistent bytes get offsets 0 and 100.
    for (ApiNode *n = ApiOwnFunctions(); n; n = n->nextOwn) {
        n->block->offset = offset;
        offset = uint16_t(offset + ApiPersistCount(n));
    }
    SettingsRestore();
}

int SettingsCompare(int update)
{
    ensureReady();
    memset(PersistedSettings.bitmap, 0, sizeof PersistedSettings.bitmap);
    int any = 0;
    uint8_t *copy = copyBytes();
    for (ApiNode *n = ApiOwnFunctions(); n; n = n->nextOwn) {
        const uint8_t *bytes = AttrBlockBytes(n->block);
        uint16_t count = ApiPersistCount(n);
        for (uint16_t b = 0; b < count; b++) {
            size_t p = size_t(n->block->offset) + b;
            if (p >= sizeof PersistedSettings.copy || bytes[b] == copy[p])
                continue;
            // Byte 70 belongs to word 35, which is bit 3 of bitmap[2]; both bytes of a word set
            // the same bit.
            PersistedSettings.bitmap[p / 32] |= uint16_t(1u << ((p / 2) % 16));
            any = 1;
            if (update == 0)
                copy[p] = bytes[b];
        }
    }
    return any;
}

// commitWords holds the settings lock only for short steps and gives it back before the save,
// which takes the stream lock first and the settings lock second.
void SettingsCommit()
{
    commitWords();
    SettingsFileSave();
}

void SettingsRestore()
{
    ensureReady();
    memset(PersistedSettings.copy, 0, sizeof PersistedSettings.copy);
    moduleAttrs.hdr.classId = ATTR_CLASS_MODULE;
    osControlAttrs.hdr.classId = ATTR_CLASS_OSCONTROL;
    networkAttrs.hdr.classId = ATTR_CLASS_NETWORK;
    filesAttrs.hdr.classId = ATTR_CLASS_FILES;
    whitePageEntryBlock.classId = ATTR_CLASS_WHITE_PAGE;
    yellowPageEntryBlock.classId = ATTR_CLASS_YELLOW_PAGE;
    qLockEnter(&PersistedSettings.lock);
    // Entries are replayed oldest first, so the latest value of a word wins. logWord fills without
    // gaps, hence the first free entry ends the log.
    for (int i = 0; i < SETTINGS_LOG_ENTRIES; i++) {
        uint32_t e = PersistedSettings.log[i];
        if (entryFree(e))
            break;
        uint32_t index = (e >> 16) & 0xFF;
        if (index < SETTINGS_WORDS)
            PersistedSettings.copy[index] = uint16_t(e);
    }
    qLockLeave(&PersistedSettings.lock);
    const uint8_t *copy = copyBytes();
    CallbackSettingsGuard guard;
    for (ApiNode *n = ApiOwnFunctions(); n; n = n->nextOwn) {
        uint16_t count = ApiPersistCount(n);
        // A block that would reach past the copy's 428 bytes is not loaded at all.
        if (size_t(n->block->offset) + count <= sizeof PersistedSettings.copy)
            memcpy(AttrBlockBytes(n->block), copy + n->block->offset, count);
    }
    AttrsAfterRestore();
}

int SettingsLogUsed()
{
    ensureReady();
    int n = 0;
    while (n < SETTINGS_LOG_ENTRIES && !entryFree(PersistedSettings.log[n]))
        n++;
    return n;
}

void SettingsLockEnter()
{
    ensureReady();
    qLockEnter(&PersistedSettings.lock);
}

void SettingsLockLeave() { qLockLeave(&PersistedSettings.lock); }
