/*
 * Builds a udev rule as text and puts it in the rules folder, then has udev read it.
 * udevInstallRule drives the steps: choose the folder, check that it exists, replace the file, and
 * reload only when the folder is the system's own. Failures up to the rename end the call through
 * fileError; a reload problem comes back as text beside a return of 0.
 */
#include "host/udevrule.h"

#include "platform/os_error.h"
#include "platform/os_spawn.h"
#include "qapi/qutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The result may point into the environment, so the caller copies it into a string at once.
const char *rulesFolder(bool *isSystemFolder)
{
    const char *dir = getenv(UDEV_RULES_DIR_ENV);
    *isSystemFolder = !(dir && *dir);
    return *isSystemFolder ? UDEV_RULES_DIR : dir;
}

int fileError(char *errbuf, const char *what, const std::string &path, int err, int line)
{
    char sys[128];
    std::string text = std::string(what) + " " + path + ": " + osErrorText(err, sys, sizeof sys);
    return qApiFormatError(QERR_IO, errbuf, text.c_str(), "qapi", line);
}

// write may take only part of the text or be interrupted by a signal, so the loop goes on from the
// bytes already taken.
bool writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// A reader never sees half a rule: the text goes into a fresh file beside
// the rule, which then replaces it in one rename.
int writeRuleFile(const std::string &path, char *errbuf)
{
    // The temporary name does not end in ".rules", so udev passes over it.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return fileError(errbuf, "Unable to write", path, errno, __LINE__);
    // mkstemp creates the file with mode 0600, hence the fchmod. fsync comes before the rename, so
    // that a crash cannot leave the rule's name on unwritten data.
    bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, udevRuleText()) && fsync(fd) == 0;
    // Kept now, because close and unlink may overwrite errno.
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return fileError(errbuf, "Unable to write", path, err, __LINE__);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        unlink(tmp.c_str());
        return fileError(errbuf, "Unable to write", path, err, __LINE__);
    }
    return 0;
}

// An empty result means either reloaded or no udevadm found.
std::string reloadRules()
{
    const char *udevadm = nullptr;
    for (const char *candidate : {"/usr/bin/udevadm", "/bin/udevadm"}) {
        if (access(candidate, X_OK) == 0) {
            udevadm = candidate;
            break;
        }
    }
    if (!udevadm)
        return std::string();
    const char *argv[] = {udevadm, "control", "--reload-rules", nullptr};
    int status = 0;
    if (osRunProgram(argv, &status) != 0) {
        char sys[128];
        return std::string("cannot run ") + udevadm + ": " + osErrorText(errno, sys, sizeof sys);
    }
    if (status != 0)
        return std::string(udevadm) + " control --reload-rules ended with status " + std::to_string(status);
    return std::string();
}

} // namespace

std::string udevRuleText()
{
    char vendor[8];
    // udev compares idVendor as text, in four lower-case hex digits: an id of 0x1A must become
    // "001a".
    snprintf(vendor, sizeof vendor, "%04x", unsigned(NODEHARBOR_USB_VENDOR_ID) & 0xFFFF);
    return std::string("# Written by Nodeharbor --install_udev_rule: Tessaline USB devices for the\n"
                       "# console user and the plugdev group.\n"
                       "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"") +
           vendor + "\", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"\n";
}

int udevInstallRule(UdevRuleResult *result, char *errbuf)
{
    bool isSystemFolder;
    std::string dir = rulesFolder(&isSystemFolder);
    result->path = dir + "/" + UDEV_RULE_FILE_NAME;
    result->reloadProblem.clear();
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        return fileError(errbuf, "Unable to find", dir, errno, __LINE__);
    // A successful stat sets no errno, so ENOTDIR is given by hand.
    if (!S_ISDIR(st.st_mode))
        return fileError(errbuf, "Unable to use", dir, ENOTDIR, __LINE__);
    int rc = writeRuleFile(result->path, errbuf);
    if (rc < 0)
        return rc;
    if (isSystemFolder)
        result->reloadProblem = reloadRules();
    return 0;
}
