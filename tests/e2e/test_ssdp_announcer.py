"""The hub announcing itself by SSDP, on a small network of two namespaces
made here (the hub's and a client's, joined by a veth pair, so nothing
multicast leaves them): the NOTIFY series byte for byte, answers to
M-SEARCH, independent clients (gssdp-discover, the library's own SSDP
client), the description ssdp.xml, and bad datagrams."""
import ctypes
import os
import socket
import struct
import subprocess
import time
import uuid
import xml.etree.ElementTree as ET

import pytest

from hubtest import BUILD_DIR, Hub

GROUP = "239.255.255.250"
HUB_IP, CLIENT_IP = "10.77.0.1", "10.77.0.2"
URN = "urn:tessaline-com:device:Hub:1"
_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


class Lan:
    """Network namespaces for a hub and its clients: one client namespace per
    subnet, each joined to the hub's by a veth pair (subnet k is 10.(77+k).0.0/24,
    the hub .1, the client .2); removed after. group_route adds a route for
    the multicast groups on the first subnet; without it the namespaces have
    no route at all beyond their own subnets, as a lab network without a
    gateway."""

    def __init__(self, subnets=1, group_route=True):
        tag = uuid.uuid4().hex[:8]
        self.hub_ns = f"nhs{tag}h"
        self.client_nss = [f"nhs{tag}c{k}" for k in range(subnets)]
        self.hub_ifs = [f"vh{tag}{k}" for k in range(subnets)]
        self.client_ifs = [f"vc{tag}{k}" for k in range(subnets)]
        self.hub_ips = [f"10.{77 + k}.0.1" for k in range(subnets)]
        self.client_ips = [f"10.{77 + k}.0.2" for k in range(subnets)]
        self.client_ns, self.client_if = self.client_nss[0], self.client_ifs[0]
        ip("netns", "add", self.hub_ns)
        try:
            for k in range(subnets):
                ip("netns", "add", self.client_nss[k])
                ip("link", "add", self.hub_ifs[k], "type", "veth", "peer", "name", self.client_ifs[k])
                for ns, dev, addr in ((self.hub_ns, self.hub_ifs[k], self.hub_ips[k]),
                                      (self.client_nss[k], self.client_ifs[k], self.client_ips[k])):
                    ip("link", "set", dev, "netns", ns)
                    ip("-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
                    ip("-n", ns, "link", "set", dev, "up")
                    ip("-n", ns, "link", "set", "lo", "up")
                    if group_route and k == 0:
                        ip("-n", ns, "route", "add", "239.0.0.0/8", "dev", dev)
        except Exception:
            self.remove()
            raise

    def remove(self):
        for ns in (self.hub_ns, *self.client_nss):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def client_run(self, args, timeout=30):
        return subprocess.run(["ip", "netns", "exec", self.client_ns, *args], capture_output=True, timeout=timeout)

    def client_socket(self, type_=socket.SOCK_DGRAM, subnet=0):
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.client_nss[subnet]}", os.O_RDONLY)
        try:
            assert _libc.setns(target, CLONE_NEWNET) == 0
            try:
                s = socket.socket(socket.AF_INET, type_)
            finally:
                assert _libc.setns(own, CLONE_NEWNET) == 0
        finally:
            os.close(own)
            os.close(target)
        if type_ == socket.SOCK_DGRAM:
            # Without a route for the group the client names its interface.
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.client_ips[subnet]))
        return s

    def group_listener(self, subnet=0):
        """A socket of a client joined to the SSDP group."""
        s = self.client_socket(subnet=subnet)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", 1900))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(GROUP) + socket.inet_aton(self.client_ips[subnet]))
        return s


@pytest.fixture
def lan(request):
    net = Lan(**getattr(request, "param", {}))
    yield net
    net.remove()


@pytest.fixture
def start_hub(lan, tmp_path):
    hubs = []

    def start(*args, discoverable=True, port=4444):
        workdir = tmp_path / f"hub{len(hubs)}"
        workdir.mkdir()
        h = Hub(("-y", *args), workdir=str(workdir), netns=lan.hub_ns)
        hubs.append(h)
        h.wait_for(r"VXI-11 server is listening port 4445\n")
        h.serial = h.wait_for(r"Serial is (\S+)\n").group(1)
        if discoverable:
            # The first NOTIFY shows the socket open and in the group.
            with lan.group_listener() as listener:
                set_discoverable(h, port=port)
                assert receive(listener, 1, 20, lambda d: d.startswith(b"NOTIFY"))
        return h

    yield start
    for h in hubs:
        h.stop()


def set_discoverable(hub, on=1, port=4444):
    r = hub.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                    f"http://127.0.0.1:{port}/api/network?discoverable={on}"])
    assert r.stdout == b"200"


def udn_of(serial):
    head = serial[:8].encode().hex().upper()
    return f"uuid:{head[:8]}-{head[8:12]}-{head[12:16]}-COFF-EE{serial[9:].rjust(10, '0')}"


# Linux's SO_TIMESTAMPNS (Python names only the microsecond form).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def notify_text(serial, kind, location=f"http://{HUB_IP}:4444/ssdp.xml"):
    udn = udn_of(serial)
    nt, usn = {1: ("upnp:rootdevice", f"{udn}::upnp:rootdevice"), 2: (udn, udn), 3: (URN, f"{udn}::{URN}")}[kind]
    return (f"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
            f"LOCATION: {location}\r\nNT: {nt}\r\nUSN: {usn}\r\nNTS: ssdp:alive\r\n"
            f"SERVER: VURAVO/1.0 UPnP/1.0 Nodeharbor/1.0\r\n\r\n").encode()


def answer_text(serial, st, kind, location=f"http://{HUB_IP}:4444/ssdp.xml"):
    udn = udn_of(serial)
    usn = {1: f"{udn}::upnp:rootdevice", 2: udn, 3: f"{udn}::{URN}"}[kind]
    st_line = {1: "upnp:rootdevice", 2: udn, 3: URN}[kind]
    return (f"HTTP/1.1 200 OK\r\nSERVER: VURAVO/1.0,UPnP/1.0,Nodeharbor/1.0\r\nCACHE-CONTROL: max-age=1800\r\n"
            f"LOCATION: {location}\r\nST: {st_line}\r\nUSN: {usn}\r\nEXT:\r\n\r\n").encode()


def search(st, mx=2):
    return f'M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "ssdp:discover"\r\nMX: {mx}\r\nST: {st}\r\n\r\n'


def receive(sock, count, timeout, match=None, kernel_times=False):
    """Up to count datagrams (those that match) with their arrival times:
    time.monotonic() when read, or with kernel_times the kernel's receive
    stamp (wall clock), which a test process that is scheduled late does
    not move: gaps between datagrams are then the sender's own."""
    if kernel_times:
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    got = []
    end = time.monotonic() + timeout
    while len(got) < count:
        left = end - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data, ancillary, _, _ = sock.recvmsg(2048, socket.CMSG_SPACE(16))
        except socket.timeout:
            break
        stamp = time.monotonic()
        for level, kind, value in ancillary:
            if kernel_times and level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                stamp = seconds + nanoseconds / 1e9
        if match is None or match(data):
            got.append((stamp, data))
    return got


def test_notify_series_byte_for_byte(lan, start_hub):
    listener = lan.group_listener()
    hub = start_hub()
    got = receive(listener, 9, 30, lambda d: d.startswith(b"NOTIFY"), kernel_times=True)
    assert [d for _, d in got] == [notify_text(hub.serial, k) for k in (1, 2, 3) * 3]
    # Paced about 100 ms apart, not a burst. What the receiver sees still
    # carries a busy machine's delivery delays (one datagram delivered late
    # shortens the gap after it), so the typical gap and the whole span are
    # checked rather than the smallest gap.
    gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
    assert sorted(gaps)[len(gaps) // 2] >= 0.09, gaps
    assert got[-1][0] - got[0][0] >= 0.7, gaps
    # The series ends: nothing more comes for a while.
    assert receive(listener, 1, 1.5, lambda d: d.startswith(b"NOTIFY")) == []
    # Turning discoverable off and on again starts a new series.
    set_discoverable(hub, 0)
    set_discoverable(hub, 1)
    assert len(receive(listener, 9, 30, lambda d: d.startswith(b"NOTIFY"))) == 9


@pytest.mark.parametrize("lan", [{"subnets": 2, "group_route": False}], indirect=True)
def test_announced_on_each_subnet_of_a_network_without_routes(lan, start_hub):
    """A lab network without a gateway: no route for the group anywhere.
    Each NOTIFY leaves by every interface, naming that interface's own
    address; searches from either subnet are answered with the address the
    asker reaches, also when their MX is no number."""
    listeners = [lan.group_listener(k) for k in range(2)]
    hub = start_hub()
    for k, listener in enumerate(listeners):
        got = receive(listener, 9, 30, lambda d: d.startswith(b"NOTIFY"))
        location = f"http://{lan.hub_ips[k]}:4444/ssdp.xml"
        assert [d for _, d in got] == [notify_text(hub.serial, kind, location) for kind in (1, 2, 3) * 3], k
    for k in range(2):
        s = lan.client_socket(subnet=k)
        s.bind((lan.client_ips[k], 0))
        for mx in ("1", "abc"):
            s.sendto(search(URN, mx=mx).encode(), (GROUP, 1900))
            got = receive(s, 2, 10)
            location = f"http://{lan.hub_ips[k]}:4444/ssdp.xml"
            assert [d for _, d in got] == [answer_text(hub.serial, URN, 3, location)] * 2, (k, mx)
    assert "tcp(101)" not in hub.stdout


def byebye_text(serial, kind):
    udn = udn_of(serial)
    nt, usn = {1: ("upnp:rootdevice", f"{udn}::upnp:rootdevice"), 2: (udn, udn), 3: (URN, f"{udn}::{URN}")}[kind]
    return (f"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: {nt}\r\nUSN: {usn}\r\n"
            f"NTS: ssdp:byebye\r\n\r\n").encode()


def test_byebye_series_when_announcing_ends(lan, start_hub):
    # Control points keep a hub for its max-age (1800 s) unless it says
    # goodbye: once when discoverable goes to 0, once when the hub stops.
    listener = lan.group_listener()
    hub = start_hub()
    assert len(receive(listener, 9, 30, lambda d: d.startswith(b"NOTIFY"))) >= 8
    goodbye = [byebye_text(hub.serial, k) for k in (1, 2, 3) * 3]
    set_discoverable(hub, 0)
    assert [d for _, d in receive(listener, 9, 10, lambda d: b"ssdp:byebye" in d)] == goodbye
    # Not discoverable: nothing more, and the stop says nothing again.
    set_discoverable(hub, 0)
    assert receive(listener, 1, 1.5, lambda d: d.startswith(b"NOTIFY")) == []
    set_discoverable(hub, 1)
    assert len(receive(listener, 9, 30, lambda d: b"ssdp:alive" in d)) == 9
    hub.stop()
    assert [d for _, d in receive(listener, 9, 10, lambda d: b"ssdp:byebye" in d)] == goodbye


# (search target, the types it is answered with: ssdp:all once per type)
TARGETS = [("upnp:rootdevice", [1]), ("ssdp:all", [1, 2, 3]), ("udn", [2]), (URN, [3])]


def test_msearch_answered_twice_within_mx(lan, start_hub):
    hub = start_hub("-p", "8080", port=8080)
    s = lan.client_socket()
    s.bind((CLIENT_IP, 0))
    for st, kinds in TARGETS:
        target = udn_of(hub.serial) if st == "udn" else st
        sent = time.monotonic()
        s.sendto(search(target, mx=3).encode(), (GROUP, 1900))
        got = receive(s, 2 * len(kinds), 10)
        expected = [answer_text(hub.serial, target, kind, location=f"http://{HUB_IP}:8080/ssdp.xml") for kind in kinds]
        assert [d for _, d in got] == expected * 2, st
        assert got[0][0] - sent < 3.0
    # A target the hub is not, or a search without MX: no answer.
    for text in (search("urn:other:device:Thing:1"), search(URN).replace("MX: 2\r\n", "")):
        s.sendto(text.encode(), (GROUP, 1900))
        assert receive(s, 1, 1.5) == []


def test_bad_datagrams_and_a_flood_leave_the_hub_answering(lan, start_hub):
    hub = start_hub()
    s = lan.client_socket()
    s.bind((CLIENT_IP, 0))
    bad = [
        b"M-SEARCH * HTTP/1.1\r\nno colon on this line\r\nST: ssdp:all\r\nMX: 1\r\n\r\n",
        b"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nMX: 1\r\n" + b"X-Pad: " + b"a" * 2000 + b"\r\n\r\n",
        b"M-SEARCH",
        os.urandom(300),
        b"",
    ]
    for d in bad:
        s.sendto(d, (GROUP, 1900))
    for _ in range(40):
        s.sendto(search("ssdp:all", mx=1).encode(), (GROUP, 1900))
    # Once the flood's answers are over, a search is answered again.
    while receive(s, 1, 2.5):
        pass
    s.sendto(search(URN, mx=1).encode(), (GROUP, 1900))
    got = receive(s, 2, 10)
    assert [d for _, d in got] == [answer_text(hub.serial, URN, 3)] * 2
    r = hub.ns_run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:4444/ssdp.xml"])
    assert r.stdout == b"200"


def test_description_names_the_hub(lan, start_hub):
    hub = start_hub()
    r = lan.client_run(["curl", "-s", "-i", f"http://{HUB_IP}:4444/ssdp.xml"])
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200")
    assert b"\n" not in body
    ns = {"u": "urn:schemas-upnp-org:device-1-0"}
    root = ET.fromstring(body)
    assert root.tag == "{urn:schemas-upnp-org:device-1-0}root"
    assert (root.findtext("u:specVersion/u:major", namespaces=ns), root.findtext("u:specVersion/u:minor", namespaces=ns)) == ("1", "0")
    dev = root.find("u:device", ns)
    fields = {child.tag.split("}")[1]: child.text for child in dev}
    network_name = hub.wait_for(r"NetworkName is (\S+)\n").group(1)
    assert fields == {
        "deviceType": URN,
        "friendlyName": f"Nodeharbor on {network_name}",
        "manufacturer": "Tessaline",
        "manufacturerURL": "https://www.tessaline.example/",
        "modelName": "Nodeharbor",
        "modelURL": "https://www.tessaline.example/EN/nodeharbor.php",
        "serialNumber": hub.serial,
        "UDN": udn_of(hub.serial),
        "presentationURL": "/",
    }


def test_gssdp_discover_sees_the_hub(lan, start_hub):
    hub = start_hub()
    r = lan.client_run(["gssdp-discover", "-i", lan.client_if, "-t", URN, "-n", "6"], timeout=60)
    out = r.stdout.decode()
    assert f"USN:      {udn_of(hub.serial)}::{URN}" in out or f"{udn_of(hub.serial)}::{URN}" in out, out
    assert f"http://{HUB_IP}:4444/ssdp.xml" in out, out


def test_library_client_finds_the_hub(lan, start_hub):
    hub = start_hub()
    probe = os.path.join(BUILD_DIR, "ssdp_probe")
    r = lan.client_run([probe, "20"], timeout=60)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout.decode().split() == ["hub", hub.serial, f"{HUB_IP}:4444"]
