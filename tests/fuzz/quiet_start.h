// The start every in-process fuzz target makes once: the log quiet and the
// hub's serial set.
#pragma once

#include "oslib/hublog.h"
#include "qapi/qapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzrig {

// Once per process: standard output to /dev/null (the log writes there),
// the hub's serial, the log. True on the first call only, so that a target
// can do its own set-up after it.
inline bool quietStart()
{
    static bool done = false;
    if (done)
        return false;
    done = true;
    if (!freopen("/dev/null", "w", stdout))
        abort();
    strcpy(hubSerialNumber, "NODEHBR2-0123456789");
    LogInit();
    return true;
}

} // namespace fuzzrig
