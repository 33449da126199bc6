/*
 * Starts a child with posix_spawn, blocks until waitpid has reaped it, and folds its wait status
 * into one number.
 */
#include "platform/os_spawn.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

int osRunProgram(const char *const argv[], int *exitStatus)
{
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ);
    if (rc != 0) {
        // posix_spawn returns its error code, so it is copied for callers that read errno.
        errno = rc;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        *exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        *exitStatus = 128 + WTERMSIG(status);
    else
        *exitStatus = -1;
    return 0;
}
