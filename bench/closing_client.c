// A closing HTTP client for finding slow requests: N connections, each
// sends one GET, reads to the end of the stream, closes and connects
// again. Every request's connect, first byte and end are timestamped
// (CLOCK_MONOTONIC, ms, the clock `perf sched record -k CLOCK_MONOTONIC`
// uses), and a request slower than the threshold is printed with its
// phases, so that its interval can be laid over the server's threads
// (bench/slow_waits.py).
//
//   cc -O2 -o /tmp/closing_client bench/closing_client.c
//   closing_client PORT PATH CONNECTIONS SECONDS SLOW_MS [spare]
//
// With "spare", every reconnect first opens a connection and closes it at
// once, unused, as wrk does after a reply that ends with the connection
// (it reconnects at the reply's end, then again on the read error it
// counts): the server then accepts two connections per request.
//
// Run it inside the hub's namespace (nsenter --net=/proc/<hub>/ns/net).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { HIST_BINS = 2000, HIST_PER_MS = 10, MAX_EVENTS = 64 };

typedef struct {
    int fd;
    int sent;
    double start, connected, firstByte;
    int port;
    long bytes;
} Conn;

static int serverPort, epollFd, spare;
static char request[256];
static int requestLen;
static unsigned long done, hist[HIST_BINS];

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void start(Conn *c)
{
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)serverPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    c->start = nowMs();
    c->connected = c->firstByte = 0;
    c->bytes = 0;
    c->sent = 0;
    if (connect(c->fd, (struct sockaddr *)&a, sizeof a) != 0 && errno != EINPROGRESS) {
        perror("connect");
        exit(1);
    }
    struct epoll_event e = {.events = EPOLLOUT | EPOLLIN, .data.ptr = c};
    epoll_ctl(epollFd, EPOLL_CTL_ADD, c->fd, &e);
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    getsockname(c->fd, (struct sockaddr *)&local, &len);
    c->port = ntohs(local.sin_port);
}

static void finish(Conn *c, double slowMs, double *maxMs)
{
    double t = nowMs(), lat = t - c->start;
    int bin = (int)(lat * HIST_PER_MS);
    hist[bin < HIST_BINS ? bin : HIST_BINS - 1]++;
    done++;
    if (lat > *maxMs)
        *maxMs = lat;
    if (lat > slowMs)
        printf("SLOW %.3f ms port %d: connect %.3f, firstbyte +%.3f, eof +%.3f bytes %ld at %.3f\n", lat, c->port,
               c->connected - c->start, c->firstByte ? c->firstByte - c->connected : -1.0,
               t - (c->firstByte ? c->firstByte : c->connected), c->bytes, c->start);
    close(c->fd);
    if (spare) {
        struct sockaddr_in a = {0};
        a.sin_family = AF_INET;
        a.sin_port = htons((unsigned short)serverPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0 && errno != EINPROGRESS)
            perror("connect");
        close(fd);
    }
    start(c);
}

static double percentile(double share)
{
    unsigned long acc = 0;
    for (int b = 0; b < HIST_BINS; b++) {
        acc += hist[b];
        if (acc >= (unsigned long)((double)done * share))
            return (double)b / HIST_PER_MS;
    }
    return (double)HIST_BINS / HIST_PER_MS;
}

int main(int argc, char **argv)
{
    if (argc != 6 && !(argc == 7 && strcmp(argv[6], "spare") == 0)) {
        fprintf(stderr, "usage: %s PORT PATH CONNECTIONS SECONDS SLOW_MS [spare]\n", argv[0]);
        return 2;
    }
    serverPort = atoi(argv[1]);
    spare = argc == 7;
    int n = atoi(argv[3]);
    double seconds = atof(argv[4]), slowMs = atof(argv[5]), maxMs = 0;
    requestLen =
        snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", argv[2], serverPort);
    epollFd = epoll_create1(0);
    Conn *conns = calloc((size_t)n, sizeof(Conn));
    for (int i = 0; i < n; i++)
        start(&conns[i]);
    double end = nowMs() + seconds * 1e3;
    static char buf[65536];
    while (nowMs() < end) {
        struct epoll_event ev[MAX_EVENTS];
        int k = epoll_wait(epollFd, ev, MAX_EVENTS, 100);
        for (int i = 0; i < k; i++) {
            Conn *c = ev[i].data.ptr;
            if (!c->sent && (ev[i].events & EPOLLOUT)) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) {
                    fprintf(stderr, "connect failed: %s\n", strerror(err));
                    close(c->fd);
                    start(c);
                    continue;
                }
                c->connected = nowMs();
                send(c->fd, request, (size_t)requestLen, MSG_NOSIGNAL);
                c->sent = 1;
                struct epoll_event e = {.events = EPOLLIN, .data.ptr = c};
                epoll_ctl(epollFd, EPOLL_CTL_MOD, c->fd, &e);
                continue;
            }
            if (!(ev[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            for (;;) {
                ssize_t got = recv(c->fd, buf, sizeof buf, 0);
                if (got > 0) {
                    if (!c->firstByte)
                        c->firstByte = nowMs();
                    c->bytes += got;
                    continue;
                }
                if (got == 0 || errno != EAGAIN)
                    finish(c, slowMs, &maxMs);
                break;
            }
        }
    }
    printf("done %lu requests in %.0f s = %.0f/s, p50 %.1f p99 %.1f p99.9 %.1f max %.2f ms\n", done, seconds,
           (double)done / seconds, percentile(0.5), percentile(0.99), percentile(0.999), maxMs);
    free(conns);
    return 0;
}
