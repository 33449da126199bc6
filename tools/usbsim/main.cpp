// usbsim: simulated devices for the hub. Start the hub with
// NODEHARBOR_USB_SIM set to the folder printed on the first line, then
// drive the devices with line commands on standard input (see README.md).
#include "sim_control.h"
#include "sim_hub.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

std::mutex outputLock;
std::atomic<bool> stopSignal{false};
// A plain bool is enough: it is set only while options are parsed, before the hub and its log
// callback exist.
bool quiet = false;

void say(const std::string &text)
{
    std::lock_guard<std::mutex> g(outputLock);
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void onSignal(int) { stopSignal = true; }

void usage()
{
    fputs("usage: usbsim [-d FOLDER] [-s SCRIPT] [-t FILE] [-q]\n"
          "  -d FOLDER  where the device sockets go (default: a new folder under /tmp)\n"
          "  -s SCRIPT  run the commands in SCRIPT first\n"
          "  -t FILE    write every report the links carried to FILE at the end\n"
          "  -q         do not log packets, only events and replies\n",
          stderr);
}

// Runs one line; false when the program is to end.
bool runLine(usbsim::Hub &hub, const std::string &line)
{
    // The reply is printed in every case, "bye" included; only that exact reply ends the program.
    std::string reply = usbsim::runCommand(hub, line);
    say(reply);
    return reply != "bye";
}

} // namespace

int main(int argc, char **argv)
{
    std::string folder, script, tracePath;
    int opt;
    while ((opt = getopt(argc, argv, "d:s:t:qh")) != -1) {
        switch (opt) {
        case 'd':
            folder = optarg;
            break;
        case 's':
            script = optarg;
            break;
        case 't':
            tracePath = optarg;
            break;
        case 'q':
            quiet = true;
            break;
        // Both -h and an unknown option, for which getopt returns '?', end here; only the exit
        // status differs.
        default:
            usage();
            return opt == 'h' ? 0 : 1;
        }
    }
    bool madeFolder = false;
    if (folder.empty()) {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/usbsim.XXXXXX";
        if (!mkdtemp(tmpl)) {
            fprintf(stderr, "usbsim: mkdtemp: %s\n", strerror(errno));
            return 1;
        }
        folder = tmpl;
        madeFolder = true;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    usbsim::Hub hub(folder, [](const std::string &line) {
        // Packet lines are recognised by " rx " or " tx " with the spaces around them; other lines
        // pass even when quiet.
        if (quiet && (line.find(" rx ") != std::string::npos || line.find(" tx ") != std::string::npos))
            return;
        say(line);
    });
    // Switched on before the start, so that the first reports are traced too.
    if (!tracePath.empty())
        hub.traceReports(true);
    std::string err;
    if (!hub.start(&err)) {
        fprintf(stderr, "usbsim: %s\n", err.c_str());
        return 1;
    }
    say("usbsim ready folder=" + folder);

    bool running = true;
    if (!script.empty()) {
        FILE *f = fopen(script.c_str(), "r");
        if (!f) {
            fprintf(stderr, "usbsim: %s: %s\n", script.c_str(), strerror(errno));
            // Skips the command loop but still goes through the stop and the folder removal below.
            running = false;
        } else {
            char line[4096];
            while (running && fgets(line, sizeof line, f)) {
                // Cuts at the first CR or LF; a last line without either stays whole.
                line[strcspn(line, "\r\n")] = 0;
                running = runLine(hub, line);
            }
            fclose(f);
        }
    }
    std::string pending;
    while (running && !stopSignal) {
        pollfd in = {0, POLLIN, 0};
        // The timeout bounds how long a stop signal can go unnoticed when it arrives just before
        // poll: 200 ms. One that interrupts poll gives EINTR, and the loop condition then sees the
        // flag.
        int n = poll(&in, 1, 200);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        char buf[4096];
        ssize_t got = read(0, buf, sizeof buf);
        if (got <= 0)
            break; // end of input ends the simulation
        // Reads need not end at line ends: after "a\nb" the command "a" runs and "b" waits for the
        // rest of its line.
        pending.append(buf, size_t(got));
        size_t nl;
        // Testing running here keeps commands that follow a "bye" in the same read from being run.
        while (running && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            running = runLine(hub, line);
        }
    }
    hub.stop();
    if (!tracePath.empty() && !hub.writeTrace(tracePath))
        fprintf(stderr, "usbsim: %s: %s\n", tracePath.c_str(), strerror(errno));
    // Only a folder created here is removed, never one given with -d. rmdir takes only an empty
    // folder, so it has to follow hub.stop().
    if (madeFolder)
        rmdir(folder.c_str());
    return 0;
}
