"""The network side of the real binary: listeners, TLS, ports in use."""
import os
import signal
import ssl
import threading
import time

import pytest

from hubtest import read_to_end, settings_folder, socket_in_netns


def test_listeners_come_up_in_order(hub_factory):
    hub = hub_factory("-y")
    hub.wait_for(r"VXI-11 server is listening port 4445\n")
    lines = [l.split(") ", 1)[1] for l in hub.stdout.splitlines() if "listening" in l.lower()]
    assert lines == [
        "Listening port 4444 (IPv4 / non secure)",
        "Listening port 4443 (IPv4 / secure)",
        "Port mapper server is listening port 111",
        "VXI-11 server is listening port 4445",
    ]


def test_https_handshake_with_generated_key_and_certificate(hub_factory):
    hub = hub_factory("-y", seed_tls=False, hostname="nhcert-host")
    hub.wait_serving(4443, timeout=120)
    out = hub.stdout
    folder = settings_folder(hub.appdata)
    assert f"HTTPS: Generate new private key ({folder}/.nodeharbor.key).\n" in out
    assert os.stat(os.path.join(folder, ".nodeharbor.key")).st_mode & 0o777 == 0o600
    r = hub.ns_run(["openssl", "s_client", "-connect", "127.0.0.1:4443", "-brief"],
                   input=b"", timeout=30)
    text = (r.stdout + r.stderr).decode()
    assert "CONNECTION ESTABLISHED" in text, text
    # A user who trusts the certificate reaches the hub by its host name or
    # the loopback names with clients that check them; another name fails.
    cert = os.path.join(folder, ".nodeharbor.crt")
    for host, ok in (("nhcert-host", True), ("localhost", True), ("127.0.0.1", True), ("other-host", False)):
        r = hub.ns_run(["curl", "-s", "--max-time", "10", "--cacert", cert, "--resolve", f"{host}:4443:127.0.0.1",
                        f"https://{host}:4443/info.json"], timeout=30)
        assert (r.returncode == 0 and b'"serialNumber"' in r.stdout) == ok, (host, r.returncode, r.stderr)
    context = ssl.create_default_context(cafile=cert)
    with context.wrap_socket(hub.connect(4443), server_hostname="nhcert-host") as tls:
        tls.sendall(b"GET /info.json HTTP/1.0\r\n\r\n")
        assert b'"serialNumber"' in read_to_end(tls)
    # The same files serve the next start.
    hub.signal(signal.SIGINT)
    assert hub.wait(15) == 0
    again = hub_factory("-y", env={"APPDATA": hub.appdata}, seed_tls=False)
    again.wait_serving(4443)
    assert "Generate new" not in again.stdout


def test_no_https_generates_nothing(hub_factory):
    hub = hub_factory("-y", "--no_https", seed_tls=False)
    hub.wait_for(r"VXI-11 server is listening port 4445\n")
    assert "HTTPS" not in hub.stdout
    assert "secure)" not in hub.stdout.replace("non secure)", "")
    assert not os.path.exists(os.path.join(settings_folder(hub.appdata), ".nodeharbor.key"))


def test_unreadable_key_fails_the_start_and_is_kept(hub_factory, tmp_path):
    key = tmp_path / "bad.key"
    key.write_text("not a key\n")
    cert = tmp_path / "none.crt"
    hub = hub_factory("-y", "-k", str(key), "-s", str(cert), seed_tls=False)
    assert hub.wait(60) == 1
    assert "Tessaline API initialization failed :" in hub.stderr
    assert "Make sure HTTPS port, SSL certificate and private key \n" in hub.stderr
    assert key.read_text() == "not a key\n"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_idle_clients_cost_no_cpu(hub_factory):
    import time
    hub = hub_factory("-y")
    hub.wait_for(r"VXI-11 server is listening port 4445\n")
    # A TCP client that opens the TLS port and never speaks, and one on the
    # plain port that sends half a request line.
    tls_idle = hub.connect(4443)
    plain = hub.connect(4444)
    plain.sendall(b"GET /api")
    time.sleep(0.5)
    before = cpu_seconds(hub.pid)
    time.sleep(3)
    used = cpu_seconds(hub.pid) - before
    assert used < 0.3, f"{used:.2f} s of CPU in 3 s while idle"
    tls_idle.close()
    plain.close()


# openssl's own security level would refuse some of these offers itself:
# level 0 lets them reach the hub, so that any refusal is the hub's.
WEAK = "DEFAULT@SECLEVEL=0"


@pytest.mark.parametrize("options,accepted", [
    (["-tls1", "-cipher", WEAK], False),
    (["-tls1_1", "-cipher", WEAK], False),
    (["-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"], False),  # static RSA: no forward secrecy
    (["-tls1_2", "-curves", "secp192r1", "-cipher", WEAK], False),  # TLS 1.3 has no such curves
    (["-tls1_2", "-curves", "secp224r1", "-cipher", WEAK], False),
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-curves", "prime256v1"], True),
    (["-tls1_2", "-curves", "X25519"], True),
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"], True),  # forward secret, for older TLS 1.2 peers
], ids=["tls1.0", "tls1.1", "static-rsa", "p192", "p224", "ecdhe-p256", "x25519", "ecdhe-cbc"])
def test_https_takes_tls12_forward_secret_and_strong_curves_only(hub_factory, options, accepted):
    hub = hub_factory("-y")
    hub.wait_serving(4443)
    r = hub.ns_run(["openssl", "s_client", "-connect", "127.0.0.1:4443", "-brief", *options],
                   input=b"", timeout=30)
    text = (r.stdout + r.stderr).decode()
    assert ("CONNECTION ESTABLISHED" in text) == accepted, text
    if accepted:
        assert "Protocol version: TLSv1.2" in text and "ECDHE" in text, text


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "sigint"])
def test_a_stop_during_tls_handshakes_ends_cleanly(hub_factory, sig):
    """Clients keep starting TLS handshakes while the hub is stopped: the
    network thread, which steps them with the hub's key, chain and random
    generator, has ended before the stop frees them (ThreadSanitizer's run
    reports any step that comes after), and the stop is an orderly one."""
    hub = hub_factory("-y")
    hub.wait_serving(4443)
    stopping = threading.Event()
    done = []

    def client():
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        while not stopping.is_set():
            try:
                s = socket_in_netns(hub.pid)
            except OSError:
                return  # the hub and its namespace are gone
            try:
                s.settimeout(10)
                s.connect(("127.0.0.1", 4443))
                with ctx.wrap_socket(s):
                    done.append(1)
            except OSError:
                time.sleep(0.01)
            finally:
                s.close()

    clients = [threading.Thread(target=client, daemon=True) for _ in range(8)]
    for t in clients:
        t.start()
    end = time.monotonic() + 60
    while len(done) < 16 and time.monotonic() < end:
        time.sleep(0.05)
    assert len(done) >= 16, "the handshakes never got going"
    hub.signal(sig)
    try:
        assert hub.wait(30) == 0, hub.stdout
    finally:
        stopping.set()
        for t in clients:
            t.join(15)
    assert "Release USB ports\n" in hub.stdout
