"""VXI-11 and the portmapper, spoken by a client written here from the ONC-RPC
record marking and call/reply layouts (RFC 1057/1831) and the VXI-11 core
procedures: port lookup, links to a simulated device, SCPI-like writes that
read and set its attributes, and the refusals of bad calls; and by the real
peers, pyvisa (with its pure-Python backend) and rpcinfo."""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from hubtest import REQUEST_TIMEOUT_S, SHORT_REQUEST_TIMEOUT, read_to_end

SERIAL = "VXISIM-00042"
CORE_PROG, CORE_VERS = 395183, 1
PMAP_PROG, PMAP_VERS, PMAP_GETPORT = 100000, 2, 3
CREATE_LINK, DEVICE_WRITE, DEVICE_READ, DESTROY_LINK = 10, 11, 12, 23
REQCNT, CHR, END = 1, 2, 4
INVALID_LINK, PARAMETER, OUT_OF_RESOURCES, IO_TIMEOUT, IO_ERROR = 4, 5, 9, 15, 17
WRITE_END = 8


def xdr_opaque(data):
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def call_record(xid, prog, vers, proc, args=b"", cred=(0, b""), rpcvers=2, mtype=0):
    body = struct.pack(">IIIIII", xid, mtype, rpcvers, prog, vers, proc)
    body += struct.pack(">I", cred[0]) + xdr_opaque(cred[1]) + struct.pack(">II", 0, 0) + args
    return struct.pack(">I", 0x80000000 | len(body)) + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError(f"connection ended after {data!r}")
        data += chunk
    return data


def read_reply(sock, xid):
    """The result words and bytes after an accepted, successful reply header."""
    mark, = struct.unpack(">I", recv_exact(sock, 4))
    assert mark & 0x80000000
    body = recv_exact(sock, mark & 0x7FFFFFFF)
    rxid, mtype, stat, vflavor, vlen, accept = struct.unpack(">IIIIII", body[:24])
    assert (rxid, mtype, stat, vflavor, vlen, accept) == (xid, 1, 0, 0, 0, 0)
    return body[24:]


class Client:
    def __init__(self, sock):
        self.sock = sock
        self.xid = 0x1000

    def call(self, prog, vers, proc, args=b""):
        self.xid += 1
        self.sock.sendall(call_record(self.xid, prog, vers, proc, args))
        return read_reply(self.sock, self.xid)

    def getport(self, prog=CORE_PROG, vers=CORE_VERS, proto=6):
        return struct.unpack(">I", self.call(PMAP_PROG, PMAP_VERS, PMAP_GETPORT,
                                             struct.pack(">IIII", prog, vers, proto, 0)))[0]

    def create_link(self, name, client_id=7):
        args = struct.pack(">iii", client_id, 0, 0) + xdr_opaque(name.encode())
        return struct.unpack(">iIII", self.call(CORE_PROG, CORE_VERS, CREATE_LINK, args))

    def write(self, link, data, flags=WRITE_END):
        args = struct.pack(">IIII", link, 1000, 0, flags) + xdr_opaque(data)
        return struct.unpack(">iI", self.call(CORE_PROG, CORE_VERS, DEVICE_WRITE, args))

    def read(self, link, size=128, io_timeout=10000):
        res = self.call(CORE_PROG, CORE_VERS, DEVICE_READ, struct.pack(">IIIIII", link, size, io_timeout, 0, 0, 0))
        error, reason, n = struct.unpack(">iII", res[:12])
        assert len(res) == 12 + n + (-n % 4)
        return error, reason, res[12:12 + n]

    def read_all(self, link, size=128):
        """Reads until END; the pieces' reasons and the whole answer."""
        reasons, data = [], b""
        while not reasons or not reasons[-1] & END:
            error, reason, piece = self.read(link, size)
            assert error == 0, (error, reasons, data)
            reasons.append(reason)
            data += piece
        return reasons, data

    def destroy(self, link):
        return struct.unpack(">i", self.call(CORE_PROG, CORE_VERS, DESTROY_LINK, struct.pack(">I", link)))[0]


def start_vxi(hub_factory, sim, env=None):
    """A hub with one simulated device named "bench", its VXI-11 server up."""
    assert sim.command(f"plug serial={SERIAL} name=bench") == "ok"
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder, **(env or {})})
    hub.wait_for(rf"Device {SERIAL} plugged\n")
    hub.wait_for(r"VXI-11 server is listening port 4445\n")
    sim.wait_for(f"{SERIAL} clock ")
    return hub


@pytest.fixture
def vxi(hub_factory, sim):
    return start_vxi(hub_factory, sim)


def test_portmapper_and_a_whole_session(vxi):
    with vxi.connect(111) as s:
        pm = Client(s)
        assert pm.getport() == 4445
    with vxi.connect(4445) as s:
        c = Client(s)
        error, link, abort_port, max_recv = c.create_link("inst" + SERIAL)
        assert (error, abort_port, max_recv) == (0, 4445, 1024)
        assert c.write(link, b"*IDN?\r\n") == (0, 7)
        assert c.read(link) == (0, 4, SERIAL.encode())
        # By logical name, on the same connection.
        error, link2, _, _ = c.create_link("instNamedbench", client_id=9)
        assert error == 0 and link2 != link
        # A write sets the attribute on the device; the query reads it back.
        assert c.write(link, b"module:logicalName lab2\n") == (0, 24)
        c.read(link)
        assert c.write(link, b"module:logicalName?") == (0, 19)
        assert c.read(link) == (0, 4, b"lab2")
        # An answer longer than the size asked for comes in pieces, END
        # with the last.
        assert c.write(link, b"*IDN?") == (0, 5)
        assert c.read(link, size=4) == (0, REQCNT, SERIAL[:4].encode())
        assert c.read(link, size=4) == (0, REQCNT, SERIAL[4:8].encode())
        assert c.read(link, size=8) == (0, END, SERIAL[8:].encode())
        assert c.destroy(link) == 0
        error, _, _, _ = c.create_link("instNOSUCH-00001")
        assert error == 21


def test_a_failed_request_is_an_error_of_its_read_never_data(vxi, sim):
    """The device's refusal of an unknown function is an I/O error (17) of
    the read, and a device unplugged after create_link fails the link (4):
    no status line ever comes as the instrument's answer, and every byte on
    the connection belongs to a whole reply record."""
    with vxi.connect(4445) as s:
        s.settimeout(20)
        c = Client(s)
        error, link, _, _ = c.create_link("inst" + SERIAL)
        assert error == 0
        for query in (b"nosuch:currentValue?\n", b"module:nosuchAttribute?"):
            assert c.write(link, query) == (0, len(query))
            assert c.read(link) == (IO_ERROR, 0, b"")
        vxi.wait_for(r"VXI-11 answer of inst\d+ failed \(.*\): its read gets error 17")
        # The connection goes on as it was.
        assert c.write(link, b"*IDN?") == (0, 5)
        assert c.read(link) == (0, END, SERIAL.encode())
        # Written before the hub's next look at the device list (once a
        # second) has seen the device go, the request finds it gone.
        assert sim.command(f"unplug serial={SERIAL}") == "ok"
        error, size = c.write(link, b"module:logicalName?")
        if error == 0:
            # The request ran as the device went: its read fails, with "I/O
            # error" when the hub has not yet seen the device go.
            assert size == 19
            error, reason, data = c.read(link)
            assert error in (INVALID_LINK, IO_ERROR) and (reason, data) == (0, b"")
        else:
            assert (error, size) == (INVALID_LINK, 0)
        assert c.destroy(link) == 0
        # Nothing stray is left behind the last reply.
        s.settimeout(0.5)
        with pytest.raises(socket.timeout):
            s.recv(1)


# Calls the hub cannot read: (record bytes, the text logged or None).
BAD_CALLS = [
    (call_record(7, CORE_PROG, CORE_VERS, CREATE_LINK, cred=(1, b"\0" * 20)), "Unsupported RPC authentication:"),
    (call_record(8, CORE_PROG, CORE_VERS, CREATE_LINK, rpcvers=3), "Invalid RPCv2 packet:"),
    (call_record(9, CORE_PROG, CORE_VERS, DEVICE_WRITE, struct.pack(">IIIII", 0, 0, 0, 0, 200)),
     "Invalid VXI-11 argument length:"),
    (call_record(10, CORE_PROG, CORE_VERS, CREATE_LINK, b"\0" * 228), None),  # longer than 260 bytes
]


def wait_logged_once_more(hub, text, before):
    # Several calls share a text: wait for this call's own line and dump,
    # not an earlier one's.
    deadline = time.monotonic() + 15
    while hub.stdout.count(text) < before + 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    hub.wait_for(rf"{text}\n.*\) ( [0-9a-f]{{8}}){{4}}\n")
    assert hub.stdout.count(text) == before + 1


def test_bad_calls_are_logged_and_end_the_connection(vxi):
    for record, text in BAD_CALLS:
        before = vxi.stdout.count(text) if text else 0
        with vxi.connect(4445) as s:
            s.settimeout(10)
            s.sendall(record)
            assert read_to_end(s) == b""
        if text:
            wait_logged_once_more(vxi, text, before)
    # Garbage after a valid call: the call is answered, the garbage refused.
    with vxi.connect(4445) as s:
        s.settimeout(10)
        s.sendall(call_record(11, PMAP_PROG, PMAP_VERS, PMAP_GETPORT, struct.pack(">IIII", CORE_PROG, 1, 6, 0))
                  + b"\x80" + os.urandom(63))
        assert struct.unpack(">I", read_reply(s, 11))[0] == 4445
        assert read_to_end(s) == b""
    # A device_write before any link: an error in the reply.
    with vxi.connect(4445) as s:
        c = Client(s)
        assert c.write(99 << 16, b"module:logicalName?") == (4, 0)
    # The hub goes on.
    with vxi.connect(111) as s:
        assert Client(s).getport() == 4445


def test_the_http_port_takes_rpc_records_too(vxi):
    with vxi.connect(4444) as s:
        assert Client(s).getport() == 4445


def test_no_authentication_means_no_access_while_passwords_are_set(vxi):
    with vxi.connect(4445) as s:
        c = Client(s)
        error, link, _, _ = c.create_link("inst" + SERIAL)
        assert error == 0
        r = vxi.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                        "http://127.0.0.1:4444/api/network?adminPassword=adm1n"])
        assert r.stdout == b"200"
        # Only an admin password: reading goes on, changing is refused.
        assert c.write(link, b"module:logicalName?") == (0, 19)
        assert c.read(link)[0] == 0
        assert c.write(link, b"module:logicalName 10") == (3, 0)
        r = vxi.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u", "admin:adm1n",
                        "http://127.0.0.1:4444/api/network?userPassword=us3r"])
        assert r.stdout == b"200"
        # A user password: no link, and the open one can no longer write.
        assert c.create_link("inst" + SERIAL)[0] == 3
        assert c.write(link, b"module:logicalName?") == (3, 0)
    vxi.wait_for("VXI-11 link refused")


def device_requests(sim):
    """The request heads the device has got so far."""
    assert sim.command(f"fault serial={SERIAL}") == "ok"  # what the device said before is in
    return [l.split('request head "', 1)[1] for l in sim.lines if f"{SERIAL} request head" in l]


def test_a_message_is_the_records_up_to_end(vxi, sim):
    """A message split over records runs once, when its END comes; one too
    long for a request is refused at its END with nothing sent; a record
    of line ends alone is no command and leaves the answer that waits."""
    with vxi.connect(4445) as s:
        s.settimeout(20)
        c = Client(s)
        _, link, _, _ = c.create_link("inst" + SERIAL)
        before = len(device_requests(sim))
        assert c.write(link, b"module:logicalName ab", flags=0) == (0, 21)
        assert c.write(link, b"cd\n") == (0, 3)
        c.read(link)
        assert device_requests(sim)[before:] == [r'GET /api/module/logicalName?logicalName=abcd \r\n\r\n"']
        assert c.write(link, b"module:", flags=0) == (0, 7)
        assert c.write(link, b"logicalName?", flags=0) == (0, 12)
        assert c.write(link, b"\r\n") == (0, 2)
        assert c.read(link) == (0, END, b"abcd")

        # Too long for the request text: every record but the last is
        # taken, the last refused, and nothing reaches the device.
        before = len(device_requests(sim))
        assert c.write(link, b"module:logicalName " + b"x" * 160, flags=0) == (0, 179)
        assert c.write(link, b"y" * 30, flags=0) == (0, 30)
        assert c.write(link, b"HIJACK\n") == (5, 0)
        vxi.wait_for("VXI-11 write refused: its request path would be too long")
        assert c.read(link)[0] == 15
        assert device_requests(sim)[before:] == []

        # A line end in a record of its own, after a message that ended
        # (a client that puts END on every record).
        assert c.write(link, b"*IDN?\r") == (0, 6)
        assert c.write(link, b"\n") == (0, 1)
        assert c.read(link) == (0, END, SERIAL.encode())
        assert device_requests(sim)[before:] == [r'GET /api/module/serialNumber\r\n\r\n"']
        assert c.write(link, b"module:logicalName?") == (0, 19)
        assert c.read(link) == (0, END, b"abcd")


def test_pyvisa_messages_longer_than_a_record(vxi, sim):
    """The link offers records of 1024 bytes: pyvisa sends each message the
    hub takes in one record. One of 183 characters and its CR LF reads its
    own answer, one of 191 too; one longer than a request may be is refused
    whole, and one longer than a record (two records, END on the second)
    too, its tail never run as a command of its own."""
    before = len(device_requests(sim))
    out = pyvisa(vxi, f"""
short, split = "module:logicalName?" + "x" * 164, "module:logicalName?" + "x" * 170
inst = open("inst{SERIAL}")
answers = [inst.query(short), inst.query(split)]
hijack = error_of(lambda: inst.write("a:" + "b" * 182 + "module:logicalName HIJACK"))
longer = error_of(lambda: inst.write("a:" + "b" * 1100 + " module:logicalName HIJACK"))
print(json.dumps([len(short), answers, hijack, longer, inst.query("*IDN?"), inst.query("module:logicalName?")]))
""")
    assert out == [183, ["bench", "bench"], "VI_ERROR_IO", "VI_ERROR_IO", SERIAL, "bench"]
    name = r'GET /api/module/logicalName\r\n\r\n"'
    assert device_requests(sim)[before:] == [name, name, r'GET /api/module/serialNumber\r\n\r\n"', name]


def test_a_record_longer_than_a_message_is_refused_in_words(vxi):
    """A device_write of more data than a message may hold (200) gets error
    5 and a log line, its bytes are dropped as they come, and the
    connection goes on. Within what the link offers (1024) and without
    END, such a record is taken and its message refused at its END; past
    that, it is refused at once and its message with it, up to its END."""
    with vxi.connect(4445) as s:
        s.settimeout(20)
        c = Client(s)
        _, link, _, _ = c.create_link("inst" + SERIAL)
        for n in (201, 1000, 70000):
            assert c.write(link, b"module:logicalName " + b"z" * (n - 19)) == (PARAMETER, 0), n
            vxi.wait_for(f"VXI-11 write refused: {n} data bytes in one record, more than a message may hold")
            assert c.write(link, b"*IDN?") == (0, 5)
            assert c.read(link) == (0, END, SERIAL.encode())
        for n, taken in ((1024, 1024), (2000, 0)):
            assert c.write(link, b"module:logicalName ", flags=0) == (0, 19)
            assert c.write(link, b"z" * n, flags=0) == ((0, n) if taken else (PARAMETER, 0))
            assert c.write(link, b"HIJACK") == (PARAMETER, 0)
            assert c.write(link, b"module:logicalName?") == (0, 19)
            assert c.read(link) == (0, END, b"bench")


def test_control_bytes_in_written_data_are_refused(vxi, sim):
    with vxi.connect(4445) as s:
        c = Client(s)
        _, link, _, _ = c.create_link("inst" + SERIAL)
        assert c.write(link, b"module:logicalName?\r\nX-Injected: 1") == (5, 0)
        assert c.write(link, b"module:logicalName?") == (0, 19)
        assert c.read(link)[0] == 0
    assert not any("X-Injected" in line for line in sim.lines)


def decoded_replies(cap):
    """Program, procedure and expert severity of each RPC reply in the capture."""
    out = subprocess.run(["tshark", "-r", cap, "-d", "tcp.port==4445,rpc", "-d", "tcp.port==111,rpc",
                          "-Y", "rpc.msgtyp == 1", "-T", "fields", "-e", "rpc.program", "-e", "rpc.procedure",
                          "-e", "_ws.expert.severity"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [line.split("\t") for line in out.stdout.splitlines() if line.strip()]


def test_tshark_decodes_the_replies(vxi):
    folder = tempfile.mkdtemp(prefix="vxicap-")
    cap = os.path.join(folder, "vxi.pcap")
    expected = [("100000", "3"), ("395183", "10"), ("395183", "11"), ("395183", "12"), ("395183", "23")]
    try:
        capture = subprocess.Popen(["nsenter", f"--net=/proc/{vxi.pid}/ns/net", "tshark", "-i", "lo", "-w", cap,
                                    "-f", "tcp port 111 or tcp port 4445"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            line = b""
            while b"Capture started" not in line:
                line = capture.stderr.readline()
                assert line, "tshark did not start"
            with vxi.connect(111) as s:
                Client(s).getport()
            with vxi.connect(4445) as s:
                c = Client(s)
                _, link, _, _ = c.create_link("inst" + SERIAL)
                c.write(link, b"*IDN?")
                c.read(link)
                c.destroy(link)
            # The packets reach the file in the capture's own time: read it
            # until every reply is there.
            deadline = time.monotonic() + 30
            while [(r[0], r[1]) for r in decoded_replies(cap)] != expected and time.monotonic() < deadline:
                time.sleep(0.2)
        finally:
            capture.send_signal(signal.SIGINT)
            capture.wait(20)
        rows = decoded_replies(cap)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    assert [(r[0], r[1]) for r in rows] == expected
    # No expert note (malformed or undecoded part) on any reply.
    assert all(r[2] == "" for r in rows), rows


def test_a_client_that_leaves_before_reading_its_answer_frees_its_slot(vxi):
    # More such clients than request slots, leaving by a close and by a
    # reset in turn: each answer waits in its slot for a device_read that
    # never comes.
    for i in range(20):
        with vxi.connect(4445) as s:
            c = Client(s)
            error, link, _, _ = c.create_link("inst" + SERIAL)
            assert error == 0
            assert c.write(link, b"*IDN?") == (0, 5)
            if i % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    # Every slot answers again, all at once. The last clients' device
    # requests may still be ending, and a connection that finds every slot
    # taken is closed unanswered: tries until a deadline.
    deadline = time.monotonic() + 15
    while True:
        socks = [vxi.connect(4444) for _ in range(18)]
        try:
            for s in socks:
                s.sendall(b"GET /api/module/serialNumber HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            answered = 0
            for s in socks:
                s.settimeout(20)
                answered += read_to_end(s).startswith(b"HTTP/1.1 200 OK")
        finally:
            for s in socks:
                s.close()
        if answered == 18 or time.monotonic() > deadline:
            break
    assert answered == 18, "a slot was kept"


def rpc_answer(sock, xid):
    """The accept state and the words after it of one reply."""
    mark, = struct.unpack(">I", recv_exact(sock, 4))
    body = recv_exact(sock, mark & 0x7FFFFFFF)
    rxid, mtype, stat, _, _, accept = struct.unpack(">IIIIII", body[:24])
    assert (rxid, mtype, stat) == (xid, 1, 0)
    return accept, body[24:]


SUCCESS, PROG_UNAVAIL, PROG_MISMATCH, PROC_UNAVAIL = 0, 1, 2, 3


def rpcb_args(prog, vers, netid):
    return struct.pack(">II", prog, vers) + xdr_opaque(netid.encode()) + xdr_opaque(b"") + xdr_opaque(b"test")

ABORT_PROG = 395184
# Calls the hub does not serve, answered as ONC-RPC servers answer them:
# (program, version, procedure, arguments, accept state, words after it,
# the text logged or None).
RPC_ANSWERS = [
    (PMAP_PROG, 5, 3, b"", PROG_MISMATCH, struct.pack(">II", 2, 4), "Unsupported RPC program/version:"),
    (PMAP_PROG, 1, 3, b"", PROG_MISMATCH, struct.pack(">II", 2, 4), "Unsupported RPC program/version:"),
    # rpcbind's GETADDR (versions 3 and 4): the core channel's universal
    # address, "" for a service not served.
    (PMAP_PROG, 4, 3, rpcb_args(CORE_PROG, 1, "tcp"), SUCCESS, xdr_opaque(b"127.0.0.1.17.93"), None),
    (PMAP_PROG, 3, 3, rpcb_args(CORE_PROG, 1, "udp"), SUCCESS, xdr_opaque(b""), "PORTMAP req for an unknown service:"),
    (PMAP_PROG, 4, 4, b"", PROC_UNAVAIL, b"", "Unsupported PortMap procedure:"),
    (PMAP_PROG, PMAP_VERS, 0, b"", SUCCESS, b"", None),
    (PMAP_PROG, PMAP_VERS, 4, b"", PROC_UNAVAIL, b"", "Unsupported PortMap procedure:"),
    (PMAP_PROG, PMAP_VERS, PMAP_GETPORT, struct.pack(">IIII", CORE_PROG, 1, 17, 0), SUCCESS, struct.pack(">I", 0),
     "PORTMAP req for an unknown service:"),
    (CORE_PROG, CORE_VERS, 0, b"", SUCCESS, b"", None),
    (CORE_PROG, 2, CREATE_LINK, b"", PROG_MISMATCH, struct.pack(">II", 1, 1), "Unsupported RPC program/version:"),
    (CORE_PROG, CORE_VERS, 99, b"", PROC_UNAVAIL, b"", "Unsupported VXI-11 procedure:"),
    (100003, 3, 0, b"", PROG_UNAVAIL, b"", "Unsupported RPC program/version:"),
    # device_read with nothing waiting: I/O time-out (15), no data.
    (CORE_PROG, CORE_VERS, DEVICE_READ, struct.pack(">IIIIII", 3 << 16, 64, 0, 0, 0, 0), SUCCESS,
     struct.pack(">iII", 4, 0, 0), "DEVICE_READ from inst3 is OUT OF CONTEXT!"),
    (ABORT_PROG, CORE_VERS, 0, b"", SUCCESS, b"", None),
]


def test_calls_not_served_are_answered_and_the_connection_stays(vxi):
    with vxi.connect(4445) as s:
        for xid, (prog, vers, proc, args, accept, after, text) in enumerate(RPC_ANSWERS, 100):
            before = vxi.stdout.count(text) if text else 0
            s.sendall(call_record(xid, prog, vers, proc, args))
            assert rpc_answer(s, xid) == (accept, after), (prog, vers, proc)
            if text:
                wait_logged_once_more(vxi, text, before)
        # The same connection still serves.
        assert Client(s).getport() == 4445


# VXI-11 operations the hub does not support, on a live link and on one
# that names no device: (procedure, program, result words after the error).
NOT_SUPPORTED = [(13, CORE_PROG, 1), (14, CORE_PROG, 0), (16, CORE_PROG, 0), (17, CORE_PROG, 0), (18, CORE_PROG, 0),
                 (19, CORE_PROG, 0), (20, CORE_PROG, 0), (22, CORE_PROG, 1), (1, ABORT_PROG, 0)]


def test_operations_not_supported_answer_error_8_and_the_link_stays(vxi):
    with vxi.connect(4445) as s:
        c = Client(s)
        _, link, _, _ = c.create_link("inst" + SERIAL)
        for xid, (proc, prog, further) in enumerate(NOT_SUPPORTED, 200):
            for target, error in ((link, 8), (5 << 16, 4)):
                s.sendall(call_record(xid, prog, CORE_VERS, proc, struct.pack(">IIII", target, 0, 0, 0)))
                assert rpc_answer(s, xid) == (SUCCESS, struct.pack(">i", error) + b"\0" * 4 * further), (proc, prog)
        # device_clear succeeds and drops the answer that waits.
        assert c.write(link, b"*IDN?") == (0, 5)
        assert struct.unpack(">i", c.call(CORE_PROG, CORE_VERS, 15, struct.pack(">IIII", link, 0, 0, 0))) == (0,)
        assert c.read(link) == (15, 0, b"")
        assert c.write(link, b"*IDN?") == (0, 5)
        assert c.read(link) == (0, END, SERIAL.encode())


# (what happens after the link's device is unplugged, the device plugged then)
LINK_CASES = [("unplug only", None), ("another device plugged", "VXISIM-00077"), ("the same one back", "VXISIM-00055")]


@pytest.mark.parametrize("case, then", LINK_CASES, ids=[c[0] for c in LINK_CASES])
def test_a_link_never_reaches_another_device(vxi, sim, case, then):
    """A link lives as long as its device stays plugged: after it left,
    whatever takes its slot, the link answers "invalid link" (4) to every
    call, and a new link reaches the device now there."""
    first = "VXISIM-00055"
    assert sim.command(f"plug serial={first} port=2") == "ok"
    vxi.wait_for(rf"Device {first} plugged\n")
    with vxi.connect(4445) as s:
        s.settimeout(20)
        c = Client(s)
        error, link, _, _ = c.create_link("inst" + first)
        assert error == 0
        assert c.write(link, b"*IDN?") == (0, 5)
        assert c.read(link) == (0, END, first.encode())
        # An answer waits when the device goes.
        assert c.write(link, b"*IDN?") == (0, 5)
        assert sim.command(f"unplug serial={first}") == "ok"
        vxi.wait_for(rf"Device {first} unplugged\n")
        if then:
            before = vxi.stdout.count(f"Device {then} plugged\n")
            assert sim.command(f"plug serial={then} port=3") == "ok"
            deadline = time.monotonic() + 20
            while vxi.stdout.count(f"Device {then} plugged\n") == before and time.monotonic() < deadline:
                time.sleep(0.05)
            error, fresh, _, _ = c.create_link("inst" + then)
            assert error == 0
            assert fresh != link
        assert c.read(link) == (4, 0, b"")
        for _ in range(2):
            assert c.write(link, b"*IDN?") == (4, 0)
            assert c.read(link)[0] == 4
        if then:
            assert c.write(fresh, b"*IDN?") == (0, 5)
            assert c.read(fresh) == (0, END, then.encode())
        assert c.destroy(link) == 0


def test_a_connection_holds_16_links_and_never_repeats_an_id(vxi):
    with vxi.connect(4445) as s:
        c = Client(s)
        links = [c.create_link("inst" + SERIAL) for _ in range(16)]
        assert all(error == 0 for error, _, _, _ in links)
        assert c.create_link("inst" + SERIAL)[0] == 9  # out of resources
        gone = links[3][1]
        assert c.destroy(gone) == 0
        error, fresh, _, _ = c.create_link("inst" + SERIAL)
        assert error == 0 and fresh not in [link for _, link, _, _ in links]
        assert c.write(gone, b"*IDN?") == (4, 0)
        assert c.write(fresh, b"*IDN?") == (0, 5)
        assert c.read(fresh) == (0, END, SERIAL.encode())
    vxi.wait_for("VXI-11 link refused: the connection holds all the links it may")


def add_functions(sim, link, client, specs):
    """Adds functions to the device and waits until the hub lists the last
    one (its logical name read back through the link)."""
    for spec in specs:
        assert sim.command(f"func serial={SERIAL} {spec}") == "ok"
    last = specs[-1].split()[0].split("=")[1]
    deadline = time.monotonic() + 15
    while True:
        assert client.write(link, f"{last}:logicalName?".encode())[0] == 0
        error, _, name = client.read(link)
        if (error == 0 and name and not name.startswith(b"HTTP/")) or time.monotonic() > deadline:
            return name
        time.sleep(0.2)


# A device of 20 relay functions with their unit and state texts: its
# api.json, the longest answer such devices give, is past 4095 bytes.
RELAYS = [f"id=relay{i} name=pump{i:02d}-inlet-valve unit=cycles/working-hour states=closed-by-the-operator/open-by-the-schedule"
          for i in range(1, 21)]


def test_long_answers_come_in_pieces_up_to_the_bound(vxi, sim):
    """module? is longer than one read: every byte of it arrives, END only
    with the last. A whole api.json of 20 relays comes whole, END on its
    last byte. An answer beyond the bound (8191 bytes) is never handed over
    cut: its read fails with an I/O error, and the link goes on."""
    with vxi.connect(4445) as s:
        s.settimeout(20)
        c = Client(s)
        _, link, _, _ = c.create_link("inst" + SERIAL)
        assert c.write(link, b"module?") == (0, 7)
        reasons, data = c.read_all(link, size=100)
        module = json.loads(data)
        assert module["serialNumber"] == SERIAL and "firmwareRelease" in module
        assert len(data) > 200
        assert reasons[:-1] == [REQCNT] * (len(reasons) - 1) and reasons[-1] & END
        # Large requests: the hub's own piece size limits each reply.
        assert c.write(link, b"module?") == (0, 7)
        again = json.loads(c.read_all(link, size=1 << 20)[1])
        # The device's clock runs on between the two answers.
        assert again.pop("upTime") >= module.pop("upTime") and again == module

        assert add_functions(sim, link, c, RELAYS) == b"pump20-inlet-valve"
        assert c.write(link, b"?") == (0, 1)
        reasons, data = c.read_all(link, size=1 << 20)
        device = json.loads(data)
        assert len(data) > 4095 and device["relay20"]["stateB"] == "open-by-the-schedule"
        assert reasons[-1] == END and not any(r & END for r in reasons[:-1])

        # Past the bound.
        more = [f"id=sensor{i} name=n{i:018d} value=123456" for i in range(60)]
        assert add_functions(sim, link, c, more) == b"n%018d" % 59
        assert c.write(link, b"?") == (0, 1)
        assert c.read(link, 1000) == (IO_ERROR, 0, b"")
        assert c.read(link) == (IO_TIMEOUT, 0, b"")
        assert c.write(link, b"*IDN?") == (0, 5)
        assert c.read(link) == (0, END, SERIAL.encode())
    vxi.wait_for(r"VXI-11 answer of inst\d+ failed \(the answer is longer than 8191 bytes\): its read gets error 17")


def test_pyvisa_reads_answers_up_to_the_bound_without_waiting(vxi, sim):
    """pyvisa gets a whole api.json of 20 relays well inside a time-out of
    1.5 s (its captured answer once took a second a step of 1600 bytes),
    and for an answer past the bound an I/O error at once, not a cut
    answer (read_raw once took 8191 bytes for the whole) nor a time-out."""
    with vxi.connect(4445) as s:
        c = Client(s)
        _, link, _, _ = c.create_link("inst" + SERIAL)
        add_functions(sim, link, c, RELAYS)
        out = pyvisa(vxi, f"""
inst = open("inst{SERIAL}")
inst.timeout = 1500
inst.query("*IDN?")
print(json.dumps(inst.query("?")))
""")
        assert json.loads(out)["relay20"]["unit"] == "cycles/working-hour"
        more = [f"id=sensor{i} name=n{i:018d} value=123456" for i in range(60)]
        add_functions(sim, link, c, more)
    out = pyvisa(vxi, f"""
inst = open("inst{SERIAL}")
inst.write("?")
print(json.dumps([error_of(inst.read_raw), inst.query("*IDN?")]))
""")
    assert out == ["VI_ERROR_IO", SERIAL]


def pyvisa(hub, body, timeout=60):
    """Runs body in a Python with pyvisa and its pure-Python backend inside
    the hub's namespace, with `rm` and an `open()` of a resource name; what
    it prints as JSON."""
    script = "import json, pyvisa\nrm = pyvisa.ResourceManager('@py')\n" \
             "def open(name):\n    inst = rm.open_resource(f'TCPIP::127.0.0.1::{name}::INSTR')\n" \
             "    inst.timeout = 4000\n    return inst\n" \
             "def error_of(call):\n    try:\n        call()\n        return None\n" \
             "    except pyvisa.errors.VisaIOError as e:\n        return e.abbreviation\n" + body
    r = hub.ns_run(["/usr/bin/python3", "-c", script], timeout=timeout)
    assert r.returncode == 0, r.stderr.decode()
    return json.loads(r.stdout)


def test_a_read_keeps_its_time_out_and_a_late_answer_is_dropped(vxi, sim):
    """With the device not answering, a device_read answers "I/O timeout"
    (15) once its io_timeout has passed, not after the hub's own 45 s with
    an empty success; the answer that comes late is dropped, and the next
    query on the link gets its own."""
    with vxi.connect(4445) as s:
        s.settimeout(60)
        c = Client(s)
        _, link, _, _ = c.create_link("inst" + SERIAL)
        assert c.write(link, b"module:logicalName?") == (0, 19)
        assert c.read(link) == (0, END, b"bench")
        assert sim.command(f"fault serial={SERIAL} stop-reading=1") == "ok"
        assert c.write(link, b"*IDN?") == (0, 5)
        start = time.monotonic()
        assert c.read(link, io_timeout=2000) == (15, 0, b"")
        assert 1.9 < time.monotonic() - start < 30  # its own 2 s, not the hub's 45
        # The device still works on the first: the next message waits for
        # it, and so does its read; a third finds no room within its own
        # io_timeout (1 s).
        assert c.write(link, b"module:logicalName?") == (0, 19)
        assert c.read(link, io_timeout=300) == (15, 0, b"")
        start = time.monotonic()
        assert c.write(link, b"*IDN?") == (15, 0)
        assert 0.9 < time.monotonic() - start < 30
        assert sim.command(f"fault serial={SERIAL} stop-reading=0") == "ok"
        assert c.write(link, b"module:logicalName?") == (0, 19)
        assert c.read(link, io_timeout=10000) == (0, END, b"bench")
        assert c.write(link, b"*IDN?") == (0, 5)
        assert c.read(link) == (0, END, SERIAL.encode())
        s.settimeout(0.5)
        with pytest.raises(socket.timeout):
            s.recv(1)


def test_pyvisa_time_outs_leave_the_session_usable(vxi, sim):
    """pyvisa with two devices open, one of which does not answer: each
    query on it times out at pyvisa's time-out and the session stays in
    step; the other device answers meanwhile."""
    stuck = "VXISIM-00099"
    assert sim.command(f"plug serial={stuck} port=2") == "ok"
    vxi.wait_for(rf"Device {stuck} plugged\n")
    assert sim.command(f"fault serial={stuck} stop-reading=1") == "ok"
    out = pyvisa(vxi, f"""
import time
good, stuck = open("inst{SERIAL}"), open("inst{stuck}")
stuck.timeout = 2000
start = time.monotonic()
first = error_of(lambda: stuck.query("*IDN?"))
took = time.monotonic() - start
print(json.dumps([first, took, good.query("*IDN?"), error_of(lambda: stuck.query("*IDN?")),
                  good.query("module:logicalName?")]))
""")
    first, took, idn, again, name = out
    assert (first, idn, again, name) == ("VI_ERROR_TMO", SERIAL, "VI_ERROR_TMO", "bench")
    assert took < 30  # pyvisa's 2 s, not the hub's 45


def test_pyvisa_writes_what_the_link_offers(vxi):
    long_value = "x" * 150
    out = pyvisa(vxi, f"""
inst = open("inst{SERIAL}")
first = inst.query("module:logicalName {long_value}")
back = inst.query("module:logicalName?")
# Data that fits the link but whose request path would not: refused in
# words, and the session goes on.
refused = error_of(lambda: inst.write("a:" + "b" * 90 + " " + "c" * 80))
idn = inst.query("*IDN?")
print(json.dumps([back, refused, idn]))
""")
    assert out == ["x" * 19, "VI_ERROR_IO", SERIAL]
    vxi.wait_for("VXI-11 write refused: its request path would be too long")


def test_pyvisa_clear_and_operations_not_supported(vxi):
    out = pyvisa(vxi, """
import time
inst = open("instNamedbench")
# A call that waited for the client's time-out would take all of it.
inst.timeout = 10000
start = time.monotonic()
inst.write("*IDN?")
inst.clear()
results = {"read after clear": error_of(inst.read)}
for name, call in [("read_stb", inst.read_stb), ("trigger", inst.assert_trigger),
                   ("lock", lambda: inst.lock_excl(1000)), ("unlock", inst.unlock)]:
    results[name] = error_of(call)
results["read of nothing"] = error_of(inst.read)
results["idn"] = inst.query("*IDN?")
results["took"] = time.monotonic() - start
print(json.dumps(results))
""")
    # None of them waits for the client's time-out.
    assert out.pop("took") < 10
    assert out.pop("idn") == SERIAL
    assert out.pop("read after clear") == out.pop("read of nothing") == "VI_ERROR_TMO"
    assert set(out.values()) == {"VI_ERROR_NSUP_OPER"}, out
    vxi.wait_for(r"DEVICE_READ from inst0 is OUT OF CONTEXT!")


def test_pyvisa_reads_a_long_answer_whole(vxi):
    out = pyvisa(vxi, f"""
inst = open("inst{SERIAL}")
print(json.dumps([inst.query("module?"), inst.query("?")]))
""")
    module, device = (json.loads(text) for text in out)
    assert module["serialNumber"] == SERIAL and module["logicalName"] == "bench"
    # The device's clock runs on between the two answers.
    assert device["module"].pop("upTime") >= module.pop("upTime")
    assert device["module"] == module


@pytest.mark.parametrize("args", [["-t"], ["-T", "tcp"]], ids=["-t", "-T tcp"])
def test_rpcinfo_finds_the_service(vxi, args):
    r = vxi.ns_run(["rpcinfo", *args, "127.0.0.1", str(CORE_PROG), "1"])
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout.decode() == f"program {CORE_PROG} version 1 ready and waiting\n"
    r = vxi.ns_run(["rpcinfo", *args, "127.0.0.1", str(CORE_PROG), "2"])
    assert r.returncode != 0 and b"Program not registered" in r.stderr
    # The list of all services is not served (README says so).
    assert vxi.ns_run(["rpcinfo", "-p", "127.0.0.1"]).returncode != 0


def test_a_pyvisa_session_outlasts_a_pause(vxi):
    """A lab script opens its instrument once and polls it now and then: the
    link's connection stays through a pause longer than HTTP's 8 s idle
    limit, and so does a second session that has not polled since its
    link was made. A connection without a link keeps the limit."""
    with vxi.connect(4445) as bare:
        out = pyvisa(vxi, f"""
import time
inst, quiet = open("inst{SERIAL}"), open("instNamedbench")
first = inst.query("*IDN?")
time.sleep(10)
print(json.dumps([first, inst.query("*IDN?"), quiet.query("module:logicalName?")]))
""")
        assert out == [SERIAL, SERIAL, "bench"]
        bare.settimeout(5)
        assert read_to_end(bare) == b""


def test_a_message_with_end_runs_at_once_and_alone(vxi, sim):
    """A message of exactly 184 bytes with END and no line end (once held
    as going on) runs when it comes, and the next message is a command of
    its own, not the rest of its value."""
    with vxi.connect(4445) as s:
        s.settimeout(20)
        c = Client(s)
        _, link, _, _ = c.create_link("inst" + SERIAL)
        message = b" " * (184 - 22) + b"module:logicalName n46"
        before = len(device_requests(sim))
        assert c.write(link, message) == (0, 184)
        assert c.write(link, b"*CLS\n") == (0, 5)
        assert c.write(link, b"module:logicalName?") == (0, 19)
        assert c.read(link) == (0, END, b"n46")
        assert device_requests(sim)[before:] == [r'GET /api/module/logicalName?logicalName=n46 \r\n\r\n"',
                                                 r'GET /api/module/logicalName\r\n\r\n"']


def test_a_value_is_one_value_and_compound_commands_are_refused(vxi, sim):
    """A value goes to the device encoded, as one value; a compound command
    is refused in words; a set command of module:logicalName takes 177
    characters, as README says."""
    before = len(device_requests(sim))
    out = pyvisa(vxi, f"""
inst = open("inst{SERIAL}")
inst.write("module:logicalName a b&beacon=1")
compound = error_of(lambda: inst.write("module:logicalName semi;:module:beacon 1"))
bound = [error_of(lambda: inst.write("module:logicalName " + "v" * n)) for n in (158, 159)]
print(json.dumps([compound, bound, inst.query("module:beacon?")]))
""")
    assert out == ["VI_ERROR_IO", [None, "VI_ERROR_IO"], "0"]
    assert device_requests(sim)[before:] == [
        r'GET /api/module/logicalName?logicalName=a%20b%26beacon%3D1 \r\n\r\n"',
        'GET /api/module/logicalName?logicalName=' + "v" * 158 + r' \r\n\r\n"', r'GET /api/module/beacon\r\n\r\n"']
    vxi.wait_for(r"VXI-11 write refused: several commands joined by ';'")


def test_a_device_that_fails_its_request_fails_the_read(hub_factory, sim):
    """A query that waits when its device is unplugged, one to a device kept
    busy past the relay's time limit (45 s, shortened here), and one to a
    device that stopped reading: each read fails (4, 15, 17) instead of
    handing over a status line or an empty answer as the instrument's."""
    vxi = start_vxi(hub_factory, sim, SHORT_REQUEST_TIMEOUT)
    busy, stuck = "VXISIM-00061", "VXISIM-00062"
    for n, serial in enumerate((busy, stuck), 2):
        assert sim.command(f"plug serial={serial} port={n}") == "ok"
        vxi.wait_for(rf"Device {serial} plugged\n")
    socks = [vxi.connect(4445, timeout=90) for _ in range(3)]
    try:
        clients = [Client(s) for s in socks]
        links = [c.create_link("inst" + serial)[1] for c, serial in zip(clients, (SERIAL, busy, stuck))]
        # The busy device serves an answer that never ends.
        held = vxi.connect(4444)
        held.sendall(f"GET /bySerial/{busy}/slow.txt?period=200 HTTP/1.1\r\nHost: h\r\n\r\n".encode())
        assert held.recv(100).startswith(b"HTTP/1.1 200")
        for serial in (SERIAL, stuck):
            assert sim.command(f"fault serial={serial} stop-reading=1") == "ok"
        for c, link in zip(clients, links):
            assert c.write(link, b"*IDN?") == (0, 5)
            c.xid += 1
            c.sock.sendall(call_record(c.xid, CORE_PROG, CORE_VERS, DEVICE_READ,
                                       struct.pack(">IIIIII", link, 128, 80000, 0, 0, 0)))
        time.sleep(1)
        assert sim.command(f"unplug serial={SERIAL}") == "ok"
        start = time.monotonic()
        results = []
        for c in clients:
            error, reason, n = struct.unpack(">iII", read_reply(c.sock, c.xid)[:12])
            results.append((error, reason, n))
        assert results[0][0] in (INVALID_LINK, IO_ERROR) and results[0][1:] == (0, 0)
        # Busy past the relay's deadline or silent, the device gave no
        # answer in time: the hub's 503, which the read says as a time-out.
        assert results[1:] == [(IO_TIMEOUT, 0, 0), (IO_TIMEOUT, 0, 0)]
        assert time.monotonic() - start < REQUEST_TIMEOUT_S + 15
        held.close()
    finally:
        for s in socks:
            s.close()


def test_twenty_pyvisa_sessions_refuse_the_newcomers_never_a_working_one(vxi, sim):
    """20 sessions over 4 devices: 17 hold their links and all keep working,
    the later ones are refused at create_link ("out of resources", logged
    once), and an HTTP client is still answered meanwhile."""
    serials = [SERIAL] + [f"VXISIM-0010{i}" for i in range(3)]
    for n, serial in enumerate(serials[1:], 2):
        assert sim.command(f"plug serial={serial} port={n}") == "ok"
        vxi.wait_for(rf"Device {serial} plugged\n")
    out = pyvisa(vxi, f"""
import subprocess, time
serials = {serials!r}
sessions, refused = [], []
for i in range(20):
    try:
        sessions.append((serials[i % 4], open("inst" + serials[i % 4])))
    except Exception as e:
        refused.append(str(e))
answers = [inst.query("*IDN?") == serial for serial, inst in sessions]
time.sleep(3)
http = subprocess.run(["curl", "-s", "-m", "10", "http://127.0.0.1:4444/api/module/serialNumber"],
                      capture_output=True, text=True).stdout
again = [inst.query("*IDN?") == serial for serial, inst in sessions]
print(json.dumps([len(sessions), answers.count(True), again.count(True), refused, http != ""]))
""", timeout=120)
    assert out == [17, 17, 17, ["error creating link: 9"] * 3, True]
    assert vxi.stdout.count("VXI-11 link refused: 17 of the 18 request slots are held by links and streams") == 1
