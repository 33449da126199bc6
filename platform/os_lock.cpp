#include "platform/os_lock.h"

#include <mutex>

struct OsCritSec {
    std::recursive_mutex mutex;
};

OsCritSec *osCritSecNew() { return new OsCritSec; }

void osCritSecDelete(OsCritSec *cs) { delete cs; }

void osCritSecEnter(OsCritSec *cs) { cs->mutex.lock(); }

bool osCritSecTryEnter(OsCritSec *cs) { return cs->mutex.try_lock(); }

void osCritSecLeave(OsCritSec *cs) { cs->mutex.unlock(); }
