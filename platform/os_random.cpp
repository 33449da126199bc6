/*
 * Loops over getrandom, which may return fewer bytes than asked or be interrupted by a signal
 * before giving any.
 */
#include "platform/os_random.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

int osRandomBytes(void *buf, size_t len)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        len -= size_t(n);
    }
    return 0;
}
