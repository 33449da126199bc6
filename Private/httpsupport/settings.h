// The persistent settings of the hub's own functions, kept the way the
// maker's devices keep theirs in flash: a saved copy of the persistent
// bytes of every function block, a bitmap of the 16-bit words that differ
// from it, and an append-only log of changed words that rebuilds the copy.
// The log lives for the life of the process; what survives a restart is
// the settings file, rewritten on every commit.
//
// Threads: main thread; the settings lock guards the log and the writing
// of the settings file (it is recursive: a commit may re-enter it).
#pragma once

#include "qapi/qutil.h"

#include <cstdint>

constexpr int SETTINGS_WORDS = 214; // 428 persistent bytes with all four functions
constexpr int SETTINGS_BITMAP_WORDS = 14;
constexpr int SETTINGS_LOG_ENTRIES = 512; // the first 2048 bytes of the log area
constexpr int SETTINGS_LOG_AREA = 8192;
constexpr uint32_t SETTINGS_LOG_FREE = 0xFF; // bits 16-23 of a free entry

struct PersistedSettingsRecord {
    uint16_t copy[SETTINGS_WORDS];
    uint16_t bitmap[SETTINGS_BITMAP_WORDS];
    // SettingsLogEntry: word index in bits 16-23, value in bits 0-15.
    uint32_t log[SETTINGS_LOG_AREA / 4];
    qLock lock;
};
extern PersistedSettingsRecord PersistedSettings;

// Start-up of the settings (once, before the hub initialisation): the
// settings lock, an empty copy and log, the block offsets along the chain
// of own functions as it stands, then SettingsRestore.
void SettingsInit();

// Recomputes the change bitmap; with update 0 it also brings the copy up
// to date. Returns 1 when any word differs (before the update), else 0.
int SettingsCompare(int update);
// Saves the changed words in the log and rewrites the settings file.
void SettingsCommit();
// Rebuilds the copy from the log and loads it into the blocks.
void SettingsRestore();
// The settings lock (recursive), also held across a settings-file save.
void SettingsLockEnter();
void SettingsLockLeave();
// Entries of the log in use (for tests and diagnostics).
int SettingsLogUsed();
