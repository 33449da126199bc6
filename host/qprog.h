// The blocking firmware update of one device in firmware-update mode, used
// by the command line's -f: no HTTP server, one call that runs to its end.
#pragma once

#include <cstdint>

typedef void (*qprogProgressCallback)(void *user, int percent, const char *message);

struct qprogUpdateRequest {
    const char *deviceName; // null: the device is chosen by serial
    const char *serial;
    const uint8_t *image; // the firmware file in memory
    uint32_t size;
    qprogProgressCallback progress; // null: no progress reports
    void *progressUser;
};

// Updates the device. Returns 0, or a negative code with its text in
// errbuf (Q_ERRMSG_SIZE bytes); QERR_NO_DEVICE when the serial is not
// present in firmware-update mode.
int qprogUpdateDevice(const qprogUpdateRequest *request, char *errbuf);
