// A started library and one WebSocket hub record (no thread, no socket)
// for the hub client's fuzz targets.
#pragma once

#include "qapi/qhub.h"

#include <cstring>

namespace hubrig {

inline qHub *makeHub()
{
    char err[Q_ERRMSG_SIZE];
    if (qApiStartup(0, err) != 0)
        __builtin_trap();
    auto *hub = new qHub{};
    hub->location = qHashParseUrl("ws://10.9.0.1:4444", 0, err);
    for (auto &m : hub->deviceMap)
        m.store(Q_DEVICE_INDEX_UNKNOWN);
    hub->wakeup[0] = hub->wakeup[1] = Q_INVALID_SOCKET;
    hub->urlText = new char[32];
    strcpy(hub->urlText, "ws://10.9.0.1:4444");
    hub->urlRedacted = new char[32];
    strcpy(hub->urlRedacted, "ws://10.9.0.1:4444");
    hub->ownSerial = Q_REF_NONE;
    qFifoSetup(&hub->notifFifo, hub->notifBuffer, Q_HUB_NOTIF_FIFO_SIZE);
    qLockCreate(&hub->lock);
    return hub;
}

} // namespace hubrig
