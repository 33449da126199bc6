#include "qhub/lo0client.h"

#include "oslib/nic_os.h"

int lo0Open(uint16_t *handle, const char **error)
{
    // Answers on lo0 show stored secrets masked: the callback client sends
    // what it reads to an outside server.
    if (NicLoopOpen(NIC_LO0, 0) != 0) {
        if (error)
            *error = "lo0 busy";
        return -1;
    }
    if (handle)
        *handle = uint16_t(NIC_LO0);
    return 0;
}

int lo0IsIdle()
{
    LoopChan *l = NicLoop(NIC_LO0);
    uint32_t st = l->state.load();
    return st == LOOP_FREE || st == LOOP_COMPLETE || st == LOOP_CONSUMED;
}

int lo0IsDone() { return NicLoopIsDone(NIC_LO0); }

void lo0Close() { NicLoopClientClose(NIC_LO0); }

uint16_t lo0Write(const void *data, uint16_t len)
{
    // Only the callback thread writes the request FIFO: the room seen here
    // stays.
    if (lo0WriteRoom() < len)
        return 0;
    return NicLoopClientWrite(NIC_LO0, data, len);
}

uint16_t lo0WriteRoom() { return qFifoFreeSpace(&NicLoop(NIC_LO0)->requestFifo); }

uint16_t lo0Read(void *dst, uint16_t len) { return NicLoopClientRead(NIC_LO0, dst, len); }

uint16_t lo0Available() { return qFifoUsedBytes(&NicLoop(NIC_LO0)->replyFifo); }
