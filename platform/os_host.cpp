/*
 * Looks up the machine's name and the user's settings folder, and creates folder chains. Both
 * lookups fill a caller's buffer and leave an empty text on failure if it has room for one.
 */
#include "platform/os_host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int osGetHostName(char *buf, size_t size)
{
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    if (gethostname(buf, size) != 0) {
        buf[0] = 0;
        return -1;
    }
    // A name that exactly fills or overflows the buffer may come back unterminated.
    buf[size - 1] = 0;
    return 0;
}

namespace {

const char *nonEmptyEnv(const char *name)
{
    const char *value = getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace

int osSettingsFolder(char *buf, size_t size)
{
    if (size == 0)
        return -1;
    buf[0] = 0;
    int n;
    if (const char *appData = nonEmptyEnv("APPDATA"))
        n = snprintf(buf, size, "%s", appData);
    else if (const char *xdg = nonEmptyEnv("XDG_CONFIG_HOME"))
        n = snprintf(buf, size, "%s", xdg);
    else if (const char *home = nonEmptyEnv("HOME"))
        n = snprintf(buf, size, "%s/.config", home);
    else
        return -1;
    // snprintf returns the length it wanted, so n equal to size already means a cut path.
    if (n < 0 || size_t(n) >= size) {
        buf[0] = 0;
        return -1;
    }
    return 0;
}

int osMakeFolders(const char *path)
{
    std::string p(path);
    // For "/a/b" this makes "/a" at i = 2 and "/a/b" at i = 4.
    for (size_t i = 1; i <= p.size(); i++) {
        if (i < p.size() && p[i] != '/')
            continue;
        std::string part = p.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
    }
    // EEXIST is also given for a plain file, so the end result is checked.
    struct stat st {};
    if (stat(path, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}
