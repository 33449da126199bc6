// A keep-alive HTTP client for finding slow relayed requests: one
// connection, one GET at a time, each answer read to the end of its
// Content-Length before the next request goes out. Every request's send,
// first byte and end are timestamped (CLOCK_MONOTONIC, ms, the clock
// `perf sched record -k CLOCK_MONOTONIC` uses); a request slower than the
// threshold is printed with its phases in the form bench/slow_waits.py
// reads, and the end gives the latency percentiles.
//
//   cc -O2 -o /tmp/kept_client bench/kept_client.c
//   kept_client PORT PATH SECONDS SLOW_MS [BUSY]
//
// BUSY 1 spins on a non-blocking socket instead of sleeping in poll, so
// that the client's own wake-up is not part of what is measured (to tell
// the hub's hand-offs from the client's). Run it inside the hub's
// namespace (nsenter --net=/proc/<hub>/ns/net).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { HIST_BINS = 20000, HIST_PER_MS = 100 };

static unsigned long done, hist[HIST_BINS];

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double percentile(const unsigned long *h, unsigned long total, double share)
{
    unsigned long acc = 0;
    for (int b = 0; b < HIST_BINS; b++) {
        acc += h[b];
        if (acc >= (unsigned long)((double)total * share))
            return (double)b / HIST_PER_MS;
    }
    return (double)HIST_BINS / HIST_PER_MS;
}

// The histogram as wrk 4 corrects it for coordinated omission: every
// request of n at least twice the mean interval e between requests counts
// again at n - e, n - 2e, ... down to above e. Returns the new total.
static unsigned long wrkRule(unsigned long *out, double seconds)
{
    memcpy(out, hist, sizeof hist);
    unsigned long total = done;
    int e = done ? (int)(seconds * 1e3 * HIST_PER_MS / (double)done) : 1;
    if (e < 1)
        e = 1;
    for (int b = 2 * e; b < HIST_BINS; b++)
        for (int m = b - e; m > e; m -= e) {
            out[m] += hist[b];
            total += hist[b];
        }
    return total;
}

// The length of the head (to the blank line) and its Content-Length, or
// 0 while the head is not complete.
static long headEnd(const char *buf, long used, long *contentLength)
{
    const char *end = memmem(buf, (size_t)used, "\r\n\r\n", 4);
    if (!end)
        return 0;
    *contentLength = -1;
    for (const char *p = buf; p < end; p++) {
        if ((p == buf || p[-1] == '\n') && strncasecmp(p, "Content-Length:", 15) == 0)
            *contentLength = atol(p + 15);
    }
    return end - buf + 4;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s PORT PATH SECONDS SLOW_MS [BUSY]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    double seconds = atof(argv[3]), slowMs = atof(argv[4]), maxMs = 0;
    int busy = argc > 5 && atoi(argv[5]) != 0;
    char request[512];
    int requestLen = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", argv[2], port);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        perror("connect");
        return 1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static char buf[65536];
    double end = nowMs() + seconds * 1e3;
    while (nowMs() < end) {
        double t0 = nowMs(), first = 0;
        if (send(fd, request, (size_t)requestLen, MSG_NOSIGNAL) != requestLen) {
            perror("send");
            return 1;
        }
        long used = 0, head = 0, length = -1;
        for (;;) {
            if (busy) {
                ssize_t got = recv(fd, buf + used, sizeof buf - (size_t)used, MSG_DONTWAIT);
                if (got < 0 && errno == EAGAIN)
                    continue;
                if (got <= 0) {
                    fprintf(stderr, "connection ended after %lu requests\n", done);
                    return 1;
                }
                used += got;
            } else {
                ssize_t got = recv(fd, buf + used, sizeof buf - (size_t)used, 0);
                if (got <= 0) {
                    fprintf(stderr, "connection ended after %lu requests\n", done);
                    return 1;
                }
                used += got;
            }
            if (!first)
                first = nowMs();
            if (!head)
                head = headEnd(buf, used, &length);
            if (head && length < 0) {
                fprintf(stderr, "answer without Content-Length\n");
                return 1;
            }
            if (head && used >= head + length)
                break;
        }
        double t = nowMs(), lat = t - t0;
        int bin = (int)(lat * HIST_PER_MS);
        hist[bin < HIST_BINS ? bin : HIST_BINS - 1]++;
        done++;
        if (lat > maxMs)
            maxMs = lat;
        if (lat > slowMs)
            printf("SLOW %.3f ms: firstbyte +%.3f, end +%.3f at %.3f\n", lat, first - t0, t - first, t0);
    }
    static unsigned long corrected[HIST_BINS];
    unsigned long total = wrkRule(corrected, seconds);
    printf("done %lu requests in %.0f s = %.0f/s, p50 %.2f p99 %.2f p99.9 %.2f max %.2f ms; wrk rule p50 %.2f p99 "
           "%.2f\n",
           done, seconds, (double)done / seconds, percentile(hist, done, 0.5), percentile(hist, done, 0.99),
           percentile(hist, done, 0.999), maxMs, percentile(corrected, total, 0.5), percentile(corrected, total, 0.99));
    return 0;
}
