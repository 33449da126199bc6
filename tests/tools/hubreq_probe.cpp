// Runs the library's hub request objects against a hub over plain HTTP:
// each path is asked for in turn on one request object, with "&. " (the
// short keep-alive form), and each exchange prints one line
//   reply <n> <the reply's bytes, \r and \n written out> conn=<connection number>
// where the connection number grows only when a new TCP connection was
// made. Usage: hubreq_probe <host:port> <path>...
#include "qapi/qhub.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: hubreq_probe <host:port> <path>...\n");
        return 2;
    }
    char err[Q_ERRMSG_SIZE] = {};
    if (qApiStartup(0, err) != 0) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    std::string url = std::string("http://") + argv[1];
    auto *hub = new qHub{};
    hub->location = qHashParseUrl(url.c_str(), 0, err);
    hub->protocol = Q_PROTO_HTTP;
    qHashDecodeUrl(hub->location, nullptr, &hub->port, nullptr, nullptr, nullptr, nullptr);
    hub->wakeup[0] = hub->wakeup[1] = Q_INVALID_SOCKET;
    qLockCreate(&hub->lock);
    qHubRequest *req = qHubRequestCreate(hub);
    int connections = 0;
    qSocket *last = nullptr;
    for (int i = 2; i < argc; i++) {
        std::string line = std::string("GET ") + argv[i] + "&. ";
        if (qHubRequestBegin(req, 5000, reinterpret_cast<const uint8_t *>(line.data()), int(line.size()), 10000,
                             nullptr, nullptr, err) < 0) {
            fprintf(stderr, "begin: %s\n", err);
            return 1;
        }
        if (req->socket != last)
            connections++;
        std::string reply;
        int status = 0;
        while (status == 0) {
            qHubRequest *one[1] = {req};
            if (req->socket && qTcpMultiSelectReq(one, 1, nullptr, err) < 0)
                break;
            uint8_t buf[512];
            int n;
            while ((n = qHubRequestTakeReply(req, buf, sizeof buf)) > 0)
                reply.append(reinterpret_cast<char *>(buf), size_t(n));
            status = qHubRequestStatus(req, err);
        }
        uint8_t buf[512];
        int n;
        while ((n = qHubRequestTakeReply(req, buf, sizeof buf)) > 0)
            reply.append(reinterpret_cast<char *>(buf), size_t(n));
        last = req->keptSocket;
        // Keep the connection for the next exchange: only the open flag goes.
        req->flags &= ~Q_HREQ_OPEN;
        std::string shown;
        for (char c : reply)
            shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        printf("reply %d %s conn=%d status=%d\n", int(reply.size()), shown.c_str(), connections, status);
        fflush(stdout);
    }
    qHubRequestDestroy(req);
    qLockDelete(&hub->lock);
    delete hub;
    qApiTeardown();
    return 0;
}
