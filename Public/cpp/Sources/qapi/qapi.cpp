#include "qapi.h"

std::atomic<qApiContext *> qApiCtx{nullptr};
char hubSerialNumber[20];
