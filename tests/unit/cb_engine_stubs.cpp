// Stand-ins for the callback engine's seams while the engine itself is
// not in this branch: weak, so the engine's own definitions win once they
// are linked.
#include "qhub/callback.h"
#include "qhub/lo0client.h"
#include "qhub/cbring.h"

namespace {
// Filled by callbackSetEncoder and read by callbackGetEncoder; static storage starts it zeroed, so
// an encoding nobody registered reads as null.
const CallbackEncoder *stubEncoders[CB_ENCODING_COUNT];
}

__attribute__((weak)) CallbackBodyBuffer callbackBody;
__attribute__((weak)) CallbackState cbState;
__attribute__((weak)) CallbackReplyHooks callbackReplyHooks;
__attribute__((weak)) CallbackMqttHooks callbackMqttHooks;

__attribute__((weak)) void callbackSetEncoder(int encoding, const CallbackEncoder *encoder)
{
    // An encoding outside 0 to CB_ENCODING_COUNT - 1 is dropped silently, which keeps the write
    // inside the array.
    if (encoding >= 0 && encoding < CB_ENCODING_COUNT)
        stubEncoders[encoding] = encoder;
}
__attribute__((weak)) const CallbackEncoder *callbackGetEncoder(int encoding)
{
    // Null stands both for an encoding out of range and for one with no encoder set.
    return encoding >= 0 && encoding < CB_ENCODING_COUNT ? stubEncoders[encoding] : nullptr;
}

__attribute__((weak)) void callbackSetState(int state) { notifCallbackState = state; }
// Sets notifCallbackState directly instead of calling callbackSetState, and ignores both flags.
__attribute__((weak)) void callbackFail(const char *text, bool, bool)
{
    cbState.errorText = text;
    notifCallbackState = CB_ERROR;
}
__attribute__((weak)) uint16_t callbackWatcherPut(const char *, uint16_t) { return 0; }
__attribute__((weak)) uint16_t callbackWatcherRoom() { return 0xFFFF; }
__attribute__((weak)) int callbackReadChunkSize(uint32_t *) { return 0; }
// Opening fails every time with -1 and a fixed text; error is written unconditionally and so must
// not be null.
__attribute__((weak)) int lo0Open(uint16_t *, const char **error)
{
    *error = "lo0 busy";
    return -1;
}
__attribute__((weak)) int lo0IsDone() { return 1; }
__attribute__((weak)) void lo0Close() {}
__attribute__((weak)) uint16_t lo0Write(const void *, uint16_t) { return 0; }
__attribute__((weak)) uint16_t lo0WriteRoom() { return 0; }
__attribute__((weak)) uint16_t lo0Read(void *, uint16_t) { return 0; }
__attribute__((weak)) void callbackLogConnected() {}
__attribute__((weak)) int valueRingTake(ValueRecord *) { return 0; }
__attribute__((weak)) void valueRingReset() {}
__attribute__((weak)) uint16_t bodyRoom() { return 0; }
__attribute__((weak)) void bodyWrite(const void *, uint16_t) {}
__attribute__((weak)) void bodyFlush() {}
