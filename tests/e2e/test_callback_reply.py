"""Commands in a callback server's reply, against the real binary: a
scripted HTTP server in the hub's namespace answers each callback with the
reply the case gives, and the test looks at the hub as a user would,
through testcb.txt (which starts the callback and shows its progress),
cbdata.txt, the /api and the files the hub serves.

One hub with one simulated device and one server for the module: the hub
makes no callback of its own (minimum and maximum delays of an hour), so each case's callback is
the one testcb.txt starts, and testcb.txt returns once it has ended."""
import re
import time

import pytest

import cbpeers
from cbpeers import RecordingServer
from hubtest import Hub, Sim

CLOSED = "\r\n[Connection closed]\r\n"
# A plain reply's body reaches the page after the line end of the empty
# line that closed its headers; a chunked one's after its first size line.
BODY = "\r\n"


def head(extra=b""):
    return b"HTTP/1.1 200 OK\r\nConnection: close\r\n" + extra + b"\r\n"


def plain(body):
    """A reply with a length, the server closing after it."""
    return [head(b"Content-Length: %d\r\n" % len(body)) + body]


def chunked(body, size):
    """A chunked reply cut into chunks of size bytes, each sent on its own."""
    pieces = [head(b"Transfer-Encoding: chunked\r\n")]
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        pieces.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
    pieces.append(b"0\r\n\r\n")
    return pieces


class ReplyServer(RecordingServer):
    """Answers each request with the next scripted reply (a list of pieces,
    each sent on its own), or "ok" when none is left; records every
    request."""

    def __init__(self, hub):
        super().__init__(hub, reply=self._next)
        self.replies = []

    def script(self, *replies):
        with self.cond:
            self.replies = list(replies)
            self.requests = []

    def _next(self, h, req):
        with self.cond:
            reply = self.replies.pop(0) if self.replies else plain(b"ok")
        for piece in reply:
            h.wfile.write(piece)


def run_callback(rig, *replies, max_time=20):
    """One callback answered with replies; the test page it showed."""
    hub, srv = rig
    srv.script(*replies)
    return cbpeers.curl(hub, path="/testcb.txt", timeout=max_time, check=True).text


DEVICE = "RELAYSIM-00001"


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    sim = Sim()
    hub = None
    try:
        assert sim.command(f"plug serial={DEVICE}") == "ok"
        hub = Hub(("-y",), env={"NODEHARBOR_USB_SIM": sim.folder}, workdir=str(tmp_path_factory.mktemp("replyhub")))
        hub.wait_serving()
        sim.wait_for(f"{DEVICE} clock ")
        srv = ReplyServer(hub)
        cbpeers.configure(hub, callbackEncoding="JSON", callbackMinDelay="3600", callbackMaxDelay="3600",
                          callbackUrl=srv.url())
        try:
            yield hub, srv
        finally:
            srv.close()
    finally:
        if hub:
            hub.stop()
        sim.close()


def multipart(name, content, boundary=b"B0undary"):
    return (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"" + name +
            b"\"; filename=\"" + name + b"\"\r\n\r\n" + content + b"\r\n--" + boundary + b"--\r\n")


def fetch(hub, name):
    r = cbpeers.curl(hub, "-o", "-", "-w", "\n%{http_code}", path="/" + name)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code), body


def test_commands_steer_the_hub(rig):
    hub, srv = rig
    module = cbpeers.curl(hub, path="/api/module.json", check=True).text
    serial = re.search(r'"serialNumber":"([^"]+)"', module).group(1).encode()

    keys = (b"taken\n@TessaAPI:#neverSeenKey/x\n@TessaAPI:#" + serial + b"/1.2.3\n"
            b"@TessaAPI:GET /api/module.json?userVar=42\nrest of the reply\n")
    cbdata = b"@TessaAPI:+/api/files.json\n@TessaAPI:+/logs.txt\r\n@TessaAPI:+/api/files.json\n"
    file1 = b"first file, forwarded from a plain reply\n" * 3
    post1 = multipart(b"reply1.txt", file1)
    file2 = bytes(range(256)) * 4
    post2 = multipart(b"reply2.bin", file2)
    post_line2 = b"@TessaAPI:POST /upload.html %d:B0undary\n" % len(post2)
    post3 = multipart(b"reply3.txt", b"z" * 3000)
    cases = [
        # A request command runs on the hub's own server; the key/value
        # lines around it neither stop nor disturb the parse.
        ("request and keys", [plain(keys)], BODY + keys.decode() + CLOSED,
         lambda: cbpeers.curl(hub, path="/api/module/userVar.json", check=True).text == "42"),
        # ... also one for a device, relayed to it as a client's would be.
        ("request to a device", [plain(b"@TessaAPI:GET /bySerial/%s/api/module.json?logicalName=fromReply\n"
                                        % DEVICE.encode())],
         BODY + f"@TessaAPI:GET /bySerial/{DEVICE}/api/module.json?logicalName=fromReply\n" + CLOSED,
         lambda: cbpeers.curl(hub, path=f"/bySerial/{DEVICE}/api/module/logicalName", check=True).text == "fromReply"),
        # A POST command without a body part is a request of its own.
        ("post without a body", [plain(b"@TessaAPI:POST /api/module.json?userVar=7\nend\n")],
         BODY + "@TessaAPI:POST /api/module.json?userVar=7\nend\n" + CLOSED,
         lambda: cbpeers.curl(hub, path="/api/module/userVar.json", check=True).text == "7"),
        # Texts collected once each, in their order; JSON shows them bare,
        # ?n=1 in brackets.
        ("cbdata list", [plain(cbdata)], BODY + cbdata.decode() + CLOSED,
         lambda: (cbpeers.curl(hub, path="/cbdata.txt", check=True).text,
                  cbpeers.curl(hub, path="/cbdata.txt?n=1", check=True).text) ==
         ('"/api/files.json","/logs.txt\r"\r\n', '["/api/files.json","/logs.txt\r"]\r\n')),
        # The next successful reply starts the list again.
        ("list emptied by a 2xx", [plain(b"nothing to collect\n")], BODY + "nothing to collect\n" + CLOSED,
         lambda: cbpeers.curl(hub, path="/cbdata.txt", check=True).text == "{}"),
        # "#!" ends the exchange; the callback it asks for waits for the
        # minimum delay (an hour here), and the page ends with the first.
        ("rerun", [plain(b"@TessaAPI:#!\nnever read\n"), plain(b"second\n")],
         BODY + "@TessaAPI:#!\n" + CLOSED, lambda: time.sleep(1.5) or len(srv.requests) == 1),
        # A POST command forwards the bytes after its line as the body of an
        # upload; the reply goes on after them.
        ("post forwarded", [plain(b"@TessaAPI:POST /upload.html %d:B0undary\n" % len(post1) + post1 + b"after\n")],
         BODY + "@TessaAPI:POST /upload.html %d:B0undary\nafter\n" % len(post1) + CLOSED,
         lambda: fetch(hub, "reply1.txt") == (200, file1)),
        # The same across chunks that cut the command, the body and the
        # boundary anywhere.
        ("post forwarded across chunks", [chunked(post_line2 + post2 + b"after\n", 7)],
         post_line2.decode() + "after\n" + CLOSED, lambda: fetch(hub, "reply2.bin") == (200, file2)),
        # A reply that ends inside the announced body ends the callback at
        # once, and the half upload leaves no file behind.
        ("post cut short", [plain(b"@TessaAPI:POST /upload.html 5000:B0undary\n" + post3[:100])],
         BODY + "@TessaAPI:POST /upload.html 5000:B0undary\n\r\nERROR: reply ended in a command's body\r\n" + CLOSED,
         lambda: fetch(hub, "reply3.txt")[0] != 200),
        # A request that cannot go to the hub's server ends the callback
        # with its text, and the next one runs as usual.
        ("too long", [plain(b"@TessaAPI:GET /" + b"p" * 200 + b"\n")],
         BODY + "@TessaAPI:GET /" + "p" * 200 + "\n\r\nERROR: reply command too long\r\n" + CLOSED,
         # The line reaches standard output after the page: the callback
         # thread may have logged it under a channel lock.
         lambda: hub.wait_for(r"Callback: reply command too long", timeout=10)),
        ("next after an error", [plain(b"fine\n")], BODY + "fine\n" + CLOSED, lambda: True),
    ]
    for name, replies, page, check in cases:
        assert run_callback(rig, *replies) == page, name
        assert check(), (name, srv.requests, hub.stdout[-1500:])


def test_a_command_the_hub_never_completes_ends_in_its_time(rig):
    hub, srv = rig
    # The notification stream never ends: the command gives up on it.
    started = time.monotonic()
    page = run_callback(rig, plain(b"@TessaAPI:GET /not.zqb\n"), max_time=60)
    assert page == BODY + "@TessaAPI:GET /not.zqb\n\r\nERROR: localhost timeout\r\n" + CLOSED
    assert time.monotonic() - started < 40
    hub.wait_for(r"Callback: localhost timeout")
    assert run_callback(rig, plain(b"fine\n")) == BODY + "fine\n" + CLOSED
