"""The library's network-hub client (through the hubclient driver) against a
second instance of our own hub: the peer runs in its own network and UTS
namespace (its own serial and ports) with simulated devices, and hubclient
runs inside that namespace. Also peers that misbehave, played here."""
import os
import queue
import re
import socket
import subprocess
import threading
import time
import uuid

import pytest

import cbpeers
from hubtest import BUILD_DIR, Hub, session_tls_files, settings_folder, socket_in_netns
from test_ssdp_announcer import HUB_IP, Lan, set_discoverable

HUBCLIENT = os.path.join(BUILD_DIR, "hubclient")
DEV = "PEERDEV1-00001"


class Client:
    """hubclient run inside a network namespace, its lines collected."""

    def __init__(self, netns_pid, *urls, seconds=60, env=None, hosts=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        enter = (["ip", "netns", "exec", netns_pid] if isinstance(netns_pid, str)
                 else ["nsenter", f"--net=/proc/{netns_pid}/ns/net"])
        if hosts:  # seen as /etc/hosts by the client alone
            enter += ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts)]
        self.proc = subprocess.Popen(
            [*enter, HUBCLIENT, "--seconds", str(seconds), *urls],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=full_env)
        self.lines, self.err = [], []
        self.queue = queue.Queue()
        self.pumps = [threading.Thread(target=self._pump, args=(stream, out), daemon=True)
                      for stream, out in ((self.proc.stdout, True), (self.proc.stderr, False))]
        for pump in self.pumps:
            pump.start()

    def _pump(self, stream, out):
        for line in stream:
            if out:
                self.queue.put(line.rstrip("\n"))
            else:
                self.err.append(line)

    def mark(self):
        """A position in the lines: wait_for(..., since=mark) looks only at
        lines printed after it."""
        while True:
            try:
                self.lines.append(self.queue.get_nowait())
            except queue.Empty:
                return len(self.lines)

    def wait_for(self, pattern, timeout=20, since=0):
        rx = re.compile(pattern)
        for line in self.lines[since:]:
            if rx.search(line):
                return line
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{pattern!r} not seen in:\n" + "\n".join(self.lines) + "\nstderr:\n" +
                                     "".join(self.err))
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                continue
            self.lines.append(line)
            if rx.search(line):
                return line

    def finish(self, timeout=40):
        rc = self.proc.wait(timeout)
        for pump in self.pumps:  # every line of both streams is in
            pump.join(timeout)
        while not self.queue.empty():
            self.lines.append(self.queue.get())
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()


@pytest.fixture
def clients():
    made = []

    def start(*args, **kw):
        c = Client(*args, **kw)
        made.append(c)
        return c

    yield start
    for c in made:
        c.stop()


@pytest.fixture(scope="module")
def peer_tls(tmp_path_factory):
    """A certificate naming 127.0.0.1 for the peer, trusted by the client
    through SSL_CERT_FILE."""
    folder = tmp_path_factory.mktemp("peertls")
    key, cert = str(folder / "key.pem"), str(folder / "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1/O=Tessaline"], check=True, capture_output=True)
    return key, cert


def start_peer(hub_factory, sim, *args):
    peer = hub_factory("-y", *args, env={"NODEHARBOR_USB_SIM": sim.folder}, hostname="peer" + uuid.uuid4().hex[:6])
    peer.wait_for(r"VXI-11 server is listening port 4445\n")  # the listeners are up
    return peer, peer.wait_for(r"Serial is (NODEHBR2-[0-9a-f]{10})").group(1)


def curl(peer, path, user=None):
    return cbpeers.curl(peer, *(("--digest", "-u", user) if user else ()), path=path, timeout=10).stdout.decode()


def plug(sim, serial=DEV):
    assert sim.command(f"plug serial={serial} name=bench") == "ok"
    assert sim.command(f"func serial={serial} id=temperature1 name=t1 value=21.5") == "ok"


def seed_key(appdata):
    """The session's key in a hub's settings folder (an RSA key is slow to
    make), so that the hub generates only its certificate; its path."""
    folder = settings_folder(appdata)
    os.makedirs(folder, mode=0o700)
    with open(session_tls_files()[0], "rb") as f, open(os.path.join(folder, ".nodeharbor.key"), "wb") as g:
        g.write(f.read())
    os.chmod(os.path.join(folder, ".nodeharbor.key"), 0o600)
    return os.path.join(folder, ".nodeharbor.crt")


@pytest.mark.parametrize("url", ["ws://127.0.0.1:4444", "http://127.0.0.1:4444", "auto://127.0.0.1:4444"])
def test_devices_arrive_change_and_go(hub_factory, sim, clients, peer_tls, url):
    key, cert = peer_tls
    plug(sim)
    # auto:// takes the first protocol info.json offers: wss.
    peer, serial = start_peer(hub_factory, sim, "-k", key, "-s", cert)
    peer.wait_for(rf"Device {DEV} plugged")
    c = clients(peer.pid, url, env={"SSL_CERT_FILE": cert})
    c.wait_for(rf"^arrival {serial} -$")
    c.wait_for(rf"^arrival {DEV} bench$")
    c.wait_for(rf"^value {DEV}\.temperature1 21\.5$")
    c.wait_for(rf"^hub {re.escape(url)} connected -$")
    curl(peer, f"/bySerial/{DEV}/api/module?logicalName=peerX")
    c.wait_for(rf"^change {DEV} peerX$")
    assert sim.command(f"value serial={DEV} id=temperature1 value=22.5") == "ok"
    c.wait_for(rf"^value {DEV}\.temperature1 22\.5$")
    assert sim.command(f"unplug serial={DEV}") == "ok"
    c.wait_for(rf"^removal {DEV}$")
    assert not any(l.startswith(f"removal {serial}") for l in c.lines)


@pytest.mark.parametrize("url", ["ws://localhost:4444", "http://localhost:4444"])
def test_a_hub_name_is_tried_at_each_of_its_addresses(hub_factory, sim, clients, tmp_path, url):
    # /etc/hosts as a fresh Debian has it: ::1 before 127.0.0.1; the peer
    # listens on IPv4 alone, so the first address refuses.
    hosts = tmp_path / "hosts"
    hosts.write_text("::1 localhost ip6-localhost ip6-loopback\n127.0.0.1 localhost\n")
    plug(sim)
    peer, serial = start_peer(hub_factory, sim)
    peer.wait_for(rf"Device {DEV} plugged")
    c = clients(peer.pid, url, hosts=hosts)
    c.wait_for(rf"^arrival {DEV} bench$")
    c.wait_for(rf"^hub {re.escape(url)} connected -$")


@pytest.mark.parametrize("url", ["wss://127.0.0.1:4443", "https://127.0.0.1:4443"])
def test_secure_peer_trusted_through_the_bundle(hub_factory, sim, clients, peer_tls, url):
    key, cert = peer_tls
    plug(sim)
    peer, serial = start_peer(hub_factory, sim, "-k", key, "-s", cert)
    peer.wait_for(rf"Device {DEV} plugged")
    c = clients(peer.pid, url, env={"SSL_CERT_FILE": cert})
    c.wait_for(rf"^arrival {DEV} bench$")
    c.wait_for(rf"^hub {re.escape(url)} connected -$")
    assert sim.command(f"value serial={DEV} id=temperature1 value=23.5") == "ok"
    c.wait_for(rf"^value {DEV}\.temperature1 23\.5$")


@pytest.mark.parametrize("url", ["wss://127.0.0.1:4443", "https://127.0.0.1:4443"])
def test_secure_peer_by_address_with_its_generated_certificate(hub_factory, sim, clients, tmp_path, url):
    """The certificate the hub makes for itself names its addresses; a user
    who trusts it reaches the hub by address."""
    appdata = str(tmp_path / "peerdata")
    cert = seed_key(appdata)
    plug(sim)
    peer = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder, "APPDATA": appdata}, seed_tls=False,
                       hostname="peer" + uuid.uuid4().hex[:6])
    peer.wait_for(r"VXI-11 server is listening port 4445\n")
    peer.wait_for(rf"Device {DEV} plugged")
    assert os.path.exists(cert)
    c = clients(peer.pid, url, env={"SSL_CERT_FILE": cert})
    c.wait_for(rf"^arrival {DEV} bench$")
    c.wait_for(rf"^hub {re.escape(url)} connected -$")


@pytest.mark.parametrize("url", [f"wss://{HUB_IP}:4443", f"https://{HUB_IP}:4443"])
def test_secure_peer_at_its_lan_address_with_its_generated_certificate(tmp_path, clients, url):
    """The certificate a hub makes names the addresses of its interfaces: a
    user who trusts it reaches the hub at its LAN address."""
    lan = Lan()
    hub = None
    try:
        appdata = str(tmp_path / "appdata")
        cert = seed_key(appdata)
        (tmp_path / "hub").mkdir()
        hub = Hub(("-y",), env={"APPDATA": appdata}, workdir=str(tmp_path / "hub"), netns=lan.hub_ns, seed_tls=False,
                  hostname="peerlan" + uuid.uuid4().hex[:6])
        serial = hub.wait_for(r"Serial is (\S+)\n").group(1)
        hub.wait_for(r"HTTPS: Generate new SSL certificate")
        hub.wait_for(r"VXI-11 server is listening port 4445\n")
        # Made from the key it found (README: delete only the certificate).
        assert "Generate new private key" not in hub.stdout
        pub = [subprocess.run(args, check=True, capture_output=True).stdout
               for args in (["openssl", "x509", "-in", cert, "-noout", "-pubkey"],
                            ["openssl", "pkey", "-in", session_tls_files()[0], "-pubout"])]
        assert pub[0] == pub[1]
        c = clients(lan.client_ns, url, env={"SSL_CERT_FILE": cert})
        c.wait_for(rf"^arrival {serial} -$", timeout=30)
        c.wait_for(rf"^hub {re.escape(url)} connected -$")
    finally:
        if hub:
            hub.stop()
        lan.remove()


def test_auto_goes_on_when_the_secure_protocol_is_refused(hub_factory, sim, clients):
    """auto:// trusts the plain info.json anyway: wss, offered first, gives
    way to ws when the certificate is not trusted, and the log says why."""
    plug(sim)
    peer, serial = start_peer(hub_factory, sim)
    peer.wait_for(rf"Device {DEV} plugged")
    c = clients(peer.pid, "auto://127.0.0.1:4444", env={"SSL_CERT_FILE": "/dev/null"})
    c.wait_for(rf"^arrival {DEV} bench$")
    c.wait_for(r"^hub auto://127\.0\.0\.1:4444 connected -$")
    c.stop()
    c.finish(10)
    log = "".join(c.err)
    assert re.search(r"Skip proto Secure WebSocket port 4443 of hub auto://127\.0\.0\.1:4444 "
                     r"\(SSL:[^\n]*The certificate is not correctly signed by the trusted CA", log), log
    assert "Hub auto://127.0.0.1:4444 will use WebSocket proto on port 4444" in log, log


def test_untrusted_secure_peer_is_refused(hub_factory, sim, clients, peer_tls):
    key, cert = peer_tls
    peer, _ = start_peer(hub_factory, sim, "-k", key, "-s", cert)
    c = clients(peer.pid, "wss://127.0.0.1:4443", env={"SSL_CERT_FILE": "/dev/null"})
    line = c.wait_for(r"^hub wss://127\.0\.0\.1:4443 stopped ")
    assert "SSL" in line or "qssl" in line
    # The certificate check's text, which comes in lines, stays on the
    # hub's line: each output line is one event.
    assert "not correctly signed" in line
    c.stop()
    c.finish(10)
    stray = [l for l in c.lines if not re.match(r"(arrival|change|removal|value|hub) \S", l)]
    assert not stray, c.lines
    assert not any(l.startswith("arrival") for l in c.lines)


def test_peer_restart_is_followed_with_back_off(hub_factory, sim, clients):
    ns = "nhc" + uuid.uuid4().hex[:8]
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        plug(sim)
        peer = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder}, netns=ns, hostname="peerrst")
        peer.wait_for(rf"Device {DEV} plugged")
        c = clients(peer.pid, "ws://127.0.0.1:4444", seconds=90)
        c.wait_for(rf"^arrival {DEV} bench$")
        c.wait_for(r"^hub ws://127\.0\.0\.1:4444 connected -$")
        peer.stop()
        c.wait_for(r"^hub ws://127\.0\.0\.1:4444 disconnected \S")
        c.wait_for(rf"^removal {DEV}$")
        gone = c.mark()
        again = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder}, netns=ns, hostname="peerrst")
        again.wait_for(rf"Device {DEV} plugged")
        # At most 8 s between attempts once the delay has grown. The last
        # error (of a refused attempt) stays while connected.
        c.wait_for(r"^hub ws://127\.0\.0\.1:4444 connected ", timeout=20, since=gone)
        c.wait_for(rf"^arrival {DEV} bench$", since=gone)
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


@pytest.mark.parametrize("scheme", ["ws", "http"])
def test_credentials_right_and_wrong(hub_factory, sim, clients, scheme):
    plug(sim)
    peer, serial = start_peer(hub_factory, sim)
    peer.wait_for(rf"Device {DEV} plugged")
    if scheme == "http":
        # Over HTTP only a user password makes reading ask for credentials.
        curl(peer, "/api/network?userPassword=UP")
        curl(peer, "/api/network?adminPassword=PW", user="user:UP")
    else:
        curl(peer, "/api/network?adminPassword=PW")
    assert '"adminPassword":"' in curl(peer, "/api/network.json", user="admin:PW")
    good = clients(peer.pid, f"{scheme}://admin:PW@127.0.0.1:4444")
    good.wait_for(rf"^arrival {DEV} bench$")
    good.wait_for(rf"^hub {scheme}://127\.0\.0\.1:4444 connected -$")
    # The URL is shown without the credentials.
    assert not any("PW" in l for l in good.lines)

    bad = clients(peer.pid, f"{scheme}://admin:WRONG@127.0.0.1:4444")
    if scheme == "ws":
        line = bad.wait_for(r"^hub ws://127\.0\.0\.1:4444 stopped .*Authentication as admin failed")
    else:
        line = bad.wait_for(r"^hub http://127\.0\.0\.1:4444 stopped .*(Access denied|Unauthorized)")
    assert "WRONG" not in line
    # "stopped" means the hub's thread has ended: what it logged until then
    # is all it will ever do. Refused once, it gave up at once.
    bad.proc.terminate()
    assert bad.finish() == 0
    ended = [l for l in bad.err if "Disconnected from network hub" in l]
    assert len(ended) == 1, bad.err
    assert not any(l.startswith(f"arrival {DEV}") for l in bad.lines)


def test_compact_enumeration_is_kept(hub_factory, sim, clients):
    plug(sim)
    peer, serial = start_peer(hub_factory, sim)
    peer.wait_for(rf"Device {DEV} plugged")
    c = clients(peer.pid, "ws://127.0.0.1:4444", seconds=25)
    c.wait_for(rf"^arrival {DEV} bench$")
    assert c.finish() == 0
    err = "".join(c.err)
    assert "Disable JZON encoding for hub" not in err
    # Nothing was lost by the later, compact readings: the only removals
    # are those of the client's own stop.
    removals = [i for i, l in enumerate(c.lines) if l.startswith("removal")]
    last_hub = max(i for i, l in enumerate(c.lines) if l.startswith("hub "))
    assert all(i > last_hub for i in removals), c.lines


def test_registration_errors(clients, hub_factory):
    peer = hub_factory("-y")
    peer.wait_for(r"VXI-11 server is listening port 4445\n")
    for args, text in ((["ws://user@127.0.0.1"], "missing authentication parameter"),
                       (["auto://127.0.0.1:1"], "Unable to connect"),
                       (["ws://127.0.0.1/" + "a" * 250], "Hub URL too long")):
        r = subprocess.run(["nsenter", f"--net=/proc/{peer.pid}/ns/net", HUBCLIENT, "--seconds", "1", *args],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 1, (args, r)
        assert text in r.stderr
    r = subprocess.run([HUBCLIENT, "-h"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith("usage: hubclient")


def test_short_answer_is_eight_bytes_and_keeps_the_connection(hub_factory, sim):
    plug(sim)
    peer, serial = start_peer(hub_factory, sim)
    peer.wait_for(rf"Device {DEV} plugged")
    for path in ("/api/module.json", f"/bySerial/{DEV}/api/module.json"):
        s = peer.connect(4444)
        for _ in range(2):
            s.sendall(f"GET {path}&. \r\n\r\n".encode())
            got = b""
            while len(got) < 8:
                chunk = s.recv(64)
                assert chunk, (path, got)
                got += chunk
            assert got == b"0K\r\n\r\n\r\n", (path, got)
            # Nothing of the device's answer follows on the kept connection.
            s.settimeout(0.5)
            with pytest.raises(socket.timeout):
                s.recv(64)
            s.settimeout(10)
        s.close()


def test_library_keeps_the_connection_for_relayed_short_answers(hub_factory, sim):
    plug(sim)
    peer, serial = start_peer(hub_factory, sim)
    peer.wait_for(rf"Device {DEV} plugged")
    paths = [f"/bySerial/{DEV}/api/module.json", "/api/module.json", f"/bySerial/{DEV}/api/module.json"]
    r = peer.ns_run([os.path.join(BUILD_DIR, "hubreq_probe"), "127.0.0.1:4444", *paths])
    lines = r.stdout.decode().splitlines()
    assert r.returncode == 0, r
    # One connection for all three: each answer is exactly the 8 bytes.
    assert lines == ["reply 8 OK\\r\\n\\r\\n\\r\\n conn=1 status=1"] * 3, r


# ---------------------------------------------------------------- bad peers

def fake_peer(hub, answer):
    """A server in the namespace of hub on port 5555 that reads a request
    head and writes answer(head)."""
    hub.wait_for(r"Serial is ")  # the hub's own namespace exists by now
    srv = socket_in_netns(hub.pid)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 5555))
    srv.listen(8)

    def serve():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            head = b""
            conn.settimeout(5)
            try:
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                conn.sendall(answer(head.decode("latin-1")))
                time.sleep(0.5)
            except OSError:
                pass
            conn.close()

    threading.Thread(target=serve, daemon=True).start()
    return srv


def upgrade(accept):
    return ("HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode()


@pytest.mark.parametrize("answer, text", [
    (lambda h: upgrade("AAAAAAAAAAAAAAAAAAAAAAAAAAA="), "hub does not use same WebSocket protocol"),
    (lambda h: upgrade("A"), "hub does not use same WebSocket protocol"),
    (lambda h: b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "hub does not support WebSocket"),
    (lambda h: b"garbage\r\n\r\n", "Bad reply header"),
    (lambda h: b"HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n\r\n", "Invalid WebSocket header"),
    (lambda h: b"X" * 3000 + b"\r\n\r\n", "Bad reply header"),
])
def test_websocket_peer_that_breaks_the_rules(hub_factory, clients, answer, text):
    peer = hub_factory("-y")
    srv = fake_peer(peer, answer)
    try:
        c = clients(peer.pid, "ws://127.0.0.1:5555")
        c.wait_for(r"^hub ws://127\.0\.0\.1:5555 stopped .*" + re.escape(text))
        assert c.proc.poll() is None
    finally:
        srv.close()


@pytest.mark.parametrize("body, text", [
    (b"not json at all", "Warning: unable to parse info.json"),
    (b'{"serialNumber":"X","port":{"ftp":21,"gopher":70}}', "No more proto in info.json"),
    (b'{"serialNumber":"X","port":[1]}', "Warning: unable to parse info.json"),
])
def test_auto_with_a_bad_info_json(hub_factory, body, text):
    peer = hub_factory("-y")
    srv = fake_peer(peer, lambda h: b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body)
    try:
        r = subprocess.run(["nsenter", f"--net=/proc/{peer.pid}/ns/net", HUBCLIENT, "--seconds", "1",
                            "auto://127.0.0.1:5555"], capture_output=True, text=True, timeout=60)
        assert text in r.stderr, r
    finally:
        srv.close()


def test_hubs_found_by_ssdp_are_followed(tmp_path, clients):
    """"net" on a small network of two namespaces joined by a veth pair: the
    client finds the discoverable hub through our SSDP announcer and follows
    it over WebSocket at the announced address."""
    lan = Lan()
    hub = None
    try:
        hub = Hub(("-y",), workdir=str(tmp_path), netns=lan.hub_ns, hostname="peerssdp")
        serial = hub.wait_for(r"Serial is (\S+)\n").group(1)
        hub.wait_for(r"VXI-11 server is listening port 4445\n")
        set_discoverable(hub)
        c = clients(lan.client_ns, "net")
        c.wait_for(rf"^hub {re.escape(HUB_IP)}:4444 connected -$", timeout=30)
        c.wait_for(rf"^arrival {serial} -$")
        # Announced again and again, shown once.
        found = [l for l in c.lines if l.startswith("discovered ")]
        assert found == [f"discovered {serial} {HUB_IP}:4444"], c.lines
    finally:
        if hub:
            hub.stop()
        lan.remove()


def test_a_hub_serving_only_https_is_followed_when_found_by_ssdp(tmp_path, clients):
    """"net" finds a hub started with --only_https, whose description is on
    https://: the client follows it over the secure WebSocket of that port,
    trusting its certificate through SSL_CERT_FILE."""
    key, cert = str(tmp_path / "key.pem"), str(tmp_path / "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", f"/CN={HUB_IP}/O=Tessaline"], check=True, capture_output=True)
    (tmp_path / "hub").mkdir()
    lan = Lan()
    hub = None
    try:
        hub = Hub(("-y", "--only_https", "-k", key, "-s", cert), workdir=str(tmp_path / "hub"), netns=lan.hub_ns,
                  hostname="peerssdps")
        serial = hub.wait_for(r"Serial is (\S+)\n").group(1)
        hub.wait_for(r"VXI-11 server is listening port 4445\n")
        r = hub.ns_run(["curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}",
                        "https://127.0.0.1:4443/api/network?discoverable=1"])
        assert r.stdout == b"200"
        c = clients(lan.client_ns, "net", env={"SSL_CERT_FILE": cert})
        c.wait_for(rf"^hub wss://{re.escape(HUB_IP)}:4443 connected -$", timeout=30)
        c.wait_for(rf"^arrival {serial} -$")
    finally:
        if hub:
            hub.stop()
        lan.remove()
