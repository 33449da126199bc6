"""MQTT callbacks against Debian's mosquitto in the hub's namespace: the
broker sees our client id, keep-alive and user, a subscriber receives the
retained values under the configured root, timed reports arrive as their
minimum, average and maximum, the hub comes back after the broker
restarts, a TLS broker with a certificate the hub trusts is reached over
tcps://, and a wrong password ends the callback with its text. (Keeping
the connection alive while nothing changes is shown by the unit tests with
a test clock: the keep-alive is a minute.)"""
import contextlib
import os
import re
import socket
import subprocess
import threading
import time

import cbpeers
from hubtest import socket_in_netns

PORT = 18830


def start_hub(hub_factory):
    hub = hub_factory("-y")
    hub.wait_serving()
    return hub


def start_broker(hub, tmp_path, user, password, name="broker", tls=None, port=PORT, bind=None):
    """mosquitto on port (of every address, or of bind alone); with tls
    (certificate, key) that listener speaks TLS."""
    pw = tmp_path / "passwd"
    subprocess.run(["mosquitto_passwd", "-b", "-c", str(pw), user, password], check=True, capture_output=True)
    os.chmod(pw, 0o644)
    log = tmp_path / f"{name}.log"
    conf = tmp_path / f"{name}.conf"
    # Every address of the namespace: where /etc/hosts names ::1 localhost
    # (as Debian's does), the hub reaches "localhost" over IPv6.
    conf.write_text(f"user root\nlistener {port}{' ' + bind if bind else ''}\nallow_anonymous false\npassword_file {pw}\n"
                    f"log_dest file {log}\nlog_type all\nconnection_messages true\n" +
                    (f"certfile {tls[0]}\nkeyfile {tls[1]}\n" if tls else ""))
    proc = subprocess.Popen(["nsenter", f"--net=/proc/{hub.pid}/ns/net", "mosquitto", "-c", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        s = socket_in_netns(hub.pid)
        try:
            s.connect(("127.0.0.1", port))
            break
        except OSError:
            assert time.monotonic() < deadline and proc.poll() is None, log.read_text()
            time.sleep(0.05)
        finally:
            s.close()
    return proc, log


@contextlib.contextmanager
def running_broker(hub, tmp_path, user, password, name="broker", tls=None, port=PORT, bind=None):
    """start_broker for the length of a with block; gives its log."""
    proc, log = start_broker(hub, tmp_path, user, password, name, tls, port, bind)
    try:
        yield log
    finally:
        proc.terminate()
        proc.wait(10)


def wait_text(path, pattern, timeout=30, hub_out=lambda: ""):
    rx = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while True:
        text = path.read_text(errors="replace")
        m = rx.search(text)
        if m:
            return m
        assert time.monotonic() < deadline, f"{pattern!r} not in:\n{text}\nhub:\n{hub_out()}"
        time.sleep(0.1)


def wait_text_in(hub, pattern, since, timeout=30):
    """Waits until the hub's log after position since matches pattern."""
    rx = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while not rx.search(hub.stdout[since:]):
        assert time.monotonic() < deadline, f"{pattern!r} not in:\n{hub.stdout[since:]}"
        time.sleep(0.1)


def hub_with_device(hub_factory, sim, serial, *functions):
    """A hub started on the simulator, with a device of these functions
    (usbsim `func` arguments) plugged before it and already running."""
    assert sim.command(f"plug serial={serial} name=bench") == "ok"
    for function in functions:
        assert sim.command(f"func serial={serial} {function}") == "ok"
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_serving()
    sim.wait_for(f"{serial} clock ")
    return hub


def test_publishes_retained_values_under_the_root(hub_factory, sim, tmp_path):
    serial = "TEMPER01-00042"
    hub = hub_with_device(hub_factory, sim, serial, "id=temperature1 name=outside value=21.5")
    with running_broker(hub, tmp_path, "hubuser", "hubpass") as log:
        cbpeers.configure(hub, callbackUrl=f"tcp://127.0.0.1:{PORT}/?root=plant/hall&cid=hubA",
                          callbackCredentials="hubuser:hubpass", callbackMinDelay="1s")
        m = wait_text(log, r"New client connected from 127\.0\.0\.1:\d+ as (\S+) \(p2, c1, k(\d+), u'(\S+)'\)",
                      hub_out=lambda: hub.stdout)
        assert m.groups() == ("hubA", "60", "hubuser")
        hub.wait_for(r"Callback connected")
        sub = hub.ns_run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(PORT), "-u", "hubuser", "-P", "hubpass",
                          "-t", "plant/hall/bench/#", "-v", "-C", "1", "-W", "20", "--retained-only"], timeout=30)
        lines = sub.stdout.decode().splitlines()
        assert lines == ["plant/hall/bench/outside 21.5"], (sub.stdout, sub.stderr, log.read_text())
        # The test page ends the open connection and shows the next one.
        assert cbpeers.curl(hub, path="/testcb.txt", check=True).text == "Connected to MQTT Broker"
        hub.wait_for(r"Callback: user abort")
        wait_text(log, r"(?s)Sending CONNACK to hubA.*Sending CONNACK to hubA")


class Subscriber:
    """mosquitto_sub in the hub's namespace, its lines gathered as they come."""

    def __init__(self, hub, topic):
        self.proc = subprocess.Popen(["nsenter", f"--net=/proc/{hub.pid}/ns/net", "mosquitto_sub", "-h",
                                      "127.0.0.1", "-p", str(PORT), "-u", "hubuser", "-P", "hubpass", "-t", topic,
                                      "-v", "-W", "60"], stdout=subprocess.PIPE, text=True)
        self.lines = []

    def wait_values(self, want, timeout=30):
        """Reads until the latest payload of every topic in want is its value."""
        latest = {}
        deadline = time.monotonic() + timeout
        while any(latest.get(t) != v for t, v in want.items()):
            assert time.monotonic() < deadline, (want, self.lines)
            line = self.proc.stdout.readline()
            assert line, ("subscriber ended", want, self.lines)
            self.lines.append(line.rstrip("\n"))
            topic, _, payload = self.lines[-1].partition(" ")
            latest[topic] = payload
        return latest

    def close(self):
        self.proc.kill()
        self.proc.wait(10)


def test_timed_reports_and_a_broker_restart(hub_factory, sim, tmp_path):
    serial = "TEMPER01-00043"
    hub = hub_with_device(hub_factory, sim, serial, "id=temperature1 name=outside index=1 value=21.5",
                          "id=temperature2 name=dew index=2 value=-1.5")
    broker, log = start_broker(hub, tmp_path, "hubuser", "hubpass")
    sub = None
    try:
        cbpeers.configure(hub, callbackUrl=f"tcp://127.0.0.1:{PORT}/?root=plant&cid=hubB",
                          callbackCredentials="hubuser:hubpass", callbackMinDelay="1s")
        sub = Subscriber(hub, "plant/bench/#")
        # Every value once after CONNACK: the publisher has reached its
        # publishing state, where timed reports are taken.
        sub.wait_values({"plant/bench/outside": "21.5", "plant/bench/dew": "-1.5"})
        # A version-2 timed report (values in thousandths): a time
        # reference, minimum/average/maximum of outside (average 21500,
        # minimum 500 below, maximum 1250 above) and a single value of dew.
        report = "6F" "00e1f505" "000003" "61" "15" "fc53" "f401" "e204" "12" "24fa"
        assert sim.command(f"stream serial={serial} type=6 hex={report}") == "ok"
        sub.wait_values({"plant/bench/outside/avg": "21.5", "plant/bench/outside/min": "21",
                         "plant/bench/outside/max": "22.75", "plant/bench/dew/avg": "-1.5"})

        # The broker goes away and comes back empty; the next change brings
        # the hub back with every value.
        sub.close()
        sub = None
        broker.terminate()
        broker.wait(10)
        broker, log = start_broker(hub, tmp_path, "hubuser", "hubpass", name="broker2")
        assert sim.command(f"value serial={serial} id=temperature1 value=23.5") == "ok"
        wait_text(log, r"New client connected from 127\.0\.0\.1:\d+ as hubB", hub_out=lambda: hub.stdout)
        sub = Subscriber(hub, "plant/bench/#")
        sub.wait_values({"plant/bench/outside": "23.5", "plant/bench/dew": "-1.5"})
        # A broker that closes ends the connection without an error.
        assert "Callback: closed by server" not in hub.stdout, hub.stdout
    finally:
        if sub:
            sub.close()
        broker.terminate()
        broker.wait(10)


def test_tls_broker_the_hub_trusts(hub_factory, tmp_path):
    cert, key = tmp_path / "broker.pem", tmp_path / "broker.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True)
    os.chmod(key, 0o644)
    hub = hub_factory("-y", env={"SSL_CERT_FILE": str(cert)})
    hub.wait_serving()
    with running_broker(hub, tmp_path, "hubuser", "hubpass", tls=(cert, key)) as log:
        cbpeers.configure(hub, callbackUrl=f"tcps://127.0.0.1:{PORT}/?cid=hubS",
                          callbackCredentials="hubuser:hubpass", callbackMinDelay="1s")
        m = wait_text(log, r"New client connected from 127\.0\.0\.1:\d+ as (\S+) \(p2, c1, k(\d+), u'(\S+)'\)",
                      hub_out=lambda: hub.stdout)
        assert m.groups() == ("hubS", "60", "hubuser")
        wait_text(log, r"Sending CONNACK to hubS \(0, 0\)")


def test_password_kept_across_a_hub_restart(hub_factory, tmp_path):
    hub = start_hub(hub_factory)
    with running_broker(hub, tmp_path, "hubuser", "hubpass") as log:
        cbpeers.configure(hub, callbackUrl=f"tcp://127.0.0.1:{PORT}/?cid=hubR", callbackCredentials="hubuser:hubpass",
                          callbackMinDelay="1s")
        wait_text(log, r"New client connected from .* as hubR", hub_out=lambda: hub.stdout)
        cbpeers.curl(hub, path="/api/module.json?persistentSettings=1", check=True)
    hub.signal()
    assert hub.wait(15) == 0
    # The plain password lived in memory only: what the settings file
    # keeps must still log the hub in.
    hub = hub_factory("-y", env={"APPDATA": hub.appdata})
    hub.wait_serving()
    with running_broker(hub, tmp_path, "hubuser", "hubpass", name="broker2") as log:
        wait_text(log, r"New client connected from .* as hubR|not authori[sz]ed|Bad username or password",
                  hub_out=lambda: hub.stdout)
        text = log.read_text()
        assert "New client connected" in text and "as hubR" in text, (text, hub.stdout)


def test_wrong_password_gives_its_text(hub_factory, tmp_path):
    hub = start_hub(hub_factory)
    with running_broker(hub, tmp_path, "hubuser", "hubpass"):
        cbpeers.configure(hub, callbackUrl=f"tcp://127.0.0.1:{PORT}/", callbackCredentials="hubuser:wrong",
                          callbackMinDelay="1s")
        hub.wait_for(r"Callback: incorrect user/password", timeout=30)
        page = cbpeers.curl(hub, path="/testcb.txt", check=True).text
        assert page == "\r\nERROR: incorrect user/password\r\n\r\n[Connection closed]\r\n", repr(page)
        assert cbpeers.curl(hub, path="/cbdata.txt", check=True).text == ""


def test_refused_credentials_wait_longer_each_time_until_they_change(hub_factory, tmp_path):
    hub = start_hub(hub_factory)
    with running_broker(hub, tmp_path, "hubuser", "hubpass") as log:
        since = len(hub.stdout)
        url = f"tcp://127.0.0.1:{PORT}/?cid=hubW"
        cbpeers.configure(hub, callbackUrl=url, callbackCredentials="hubuser:wrong", callbackMinDelay="1s")
        wait_text_in(hub, r"Callback: 127\.0\.0\.1:18830 refused the credentials; next try in 5 s", since)
        wait_text_in(hub, r"refused the credentials; next try in 10 s", since, timeout=15)
        # Two connections in those 5 s and more, not one a second.
        assert len(re.findall(r"not authori[sz]ed", log.read_text())) == 2, log.read_text()
        changed = time.monotonic()
        cbpeers.configure(hub, callbackUrl=url, callbackCredentials="hubuser:hubpass", callbackMinDelay="1s")
        wait_text(log, r"Sending CONNACK to hubW \(0, 0\)", timeout=8, hub_out=lambda: hub.stdout)
        assert time.monotonic() - changed < 8


def test_a_broker_named_localhost_is_reached_at_its_ipv4_address(hub_factory, tmp_path):
    # Debian's /etc/hosts names ::1 localhost first; the broker listens on
    # 127.0.0.1 alone.
    hosts = tmp_path / "hosts"
    hosts.write_text("::1 localhost ip6-localhost ip6-loopback\n127.0.0.1 localhost\n")
    hub = hub_factory("-y", hosts=hosts)
    hub.wait_for(r"Listening port 4444 ")
    with running_broker(hub, tmp_path, "hubuser", "hubpass", bind="127.0.0.1") as log:
        cbpeers.configure(hub, callbackUrl=f"tcp://localhost:{PORT}/?cid=hubH", callbackCredentials="hubuser:hubpass",
                          callbackMinDelay="1s")
        wait_text(log, r"Sending CONNACK to hubH \(0, 0\)", hub_out=lambda: hub.stdout)
    assert "failed to connect" not in hub.stdout


def test_brokers_that_answer_garbage_or_close_at_once(hub_factory):
    hub = start_hub(hub_factory)
    # The answer is taken before the callback ends: the log line is the
    # error text alone, without the answer's bytes.
    cases = [(b"HTTP/1.1 400 Bad Request\r\n\r\n", r"Callback: Unsupported MQTT packet\n"),
             (b"0\x00", r"Callback: Unsupported MQTT packet\n"),
             (None, r"Callback: closed by server\n")]
    for answer, text in cases:
        listener = socket_in_netns(hub.pid)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", PORT))
        listener.listen(4)

        def serve(listener=listener, answer=answer):
            conn, _ = listener.accept()
            with conn:
                conn.recv(1024)  # the CONNECT
                if answer:
                    conn.sendall(answer)
                    conn.recv(1024)

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        since = len(hub.stdout)
        cbpeers.configure(hub, callbackUrl=f"tcp://127.0.0.1:{PORT}/", callbackCredentials="", callbackMinDelay="1s")
        wait_text_in(hub, text, since)
        t.join(30)
        listener.close()
        assert "Nodeharbor" in cbpeers.curl(hub, path="/api/module.json", check=True).text


def test_test_page_without_a_url(hub_factory):
    hub = start_hub(hub_factory)
    assert cbpeers.curl(hub, path="/testcb.txt", check=True).text == "Bad URL"
    assert cbpeers.curl(hub, path="/testcb.txt?w", check=True).text == ""
    cbpeers.configure(hub, callbackEncoding="JSON_ARRAY")
    assert cbpeers.curl(hub, path="/cbdata.txt", check=True).text == "[]"


def test_moving_the_callback_from_the_broker_to_an_http_server(hub_factory, sim, tmp_path):
    from cbpeers import RecordingServer
    serial = "TEMPER01-00044"
    hub = hub_with_device(hub_factory, sim, serial, "id=temperature1 name=outside value=21.5")
    with running_broker(hub, tmp_path, "hubuser", "hubpass") as log, RecordingServer(hub) as server:
        cbpeers.configure(hub, callbackUrl=f"tcp://127.0.0.1:{PORT}/?cid=hubM", callbackCredentials="hubuser:hubpass",
                          callbackMinDelay="1s")
        wait_text(log, r"Sending CONNACK to hubM \(0, 0\)", hub_out=lambda: hub.stdout)
        cbpeers.configure(hub, callbackUrl=server.url("/moved"), callbackEncoding="JSON", callbackCredentials="")
        # The broker sees the hub leave, and the next change goes to the
        # HTTP server instead.
        wait_text(log, r"Client hubM (closed its connection|disconnected)", hub_out=lambda: hub.stdout)
        assert sim.command(f"value serial={serial} id=temperature1 value=23.5") == "ok"
        deadline = time.monotonic() + 30
        while True:
            reqs = [r for r in server.wait_requests(1, timeout=30) if r.path == "/moved"]
            if reqs and '"outside":"23.5"' in reqs[-1].body.decode():
                break
            assert time.monotonic() < deadline, (server.requests, hub.stdout[-2000:])
            time.sleep(0.2)
        assert log.read_text().count("Sending CONNACK to hubM") == 1, log.read_text()


def test_urls_without_a_port_reach_the_mqtt_ports(hub_factory, tmp_path):
    from cbpeers import make_cert
    cert, key = make_cert(str(tmp_path), "broker")
    os.chmod(key, 0o644)
    hub = hub_factory("-y", env={"SSL_CERT_FILE": cert})
    hub.wait_serving()
    cases = [("tcp://127.0.0.1/?cid=hubP", 1883, None),
             ("tcps://127.0.0.1/?cid=hubT", 8883, (cert, key))]
    for url, port, tls in cases:
        name = f"broker{port}"
        with running_broker(hub, tmp_path, "hubuser", "hubpass", name=name, tls=tls, port=port) as log:
            cbpeers.configure(hub, callbackUrl=url, callbackCredentials="hubuser:hubpass", callbackMinDelay="1s")
            cid = url.rsplit("=", 1)[1]
            wait_text(log, rf"Sending CONNACK to {cid} \(0, 0\)", hub_out=lambda: hub.stdout)


def test_a_refused_broker_certificate_is_named_once_per_change(hub_factory, tmp_path):
    from cbpeers import make_cert
    cert, key = make_cert(str(tmp_path), "untrusted")
    trusted, _ = make_cert(str(tmp_path), "other")
    os.chmod(key, 0o644)
    hub = hub_factory("-y", env={"SSL_CERT_FILE": trusted})
    hub.wait_serving()
    refused = r"Callback: the certificate of {} was refused: SSL:The certificate is not correctly signed by the " \
              r"trusted CA"
    with running_broker(hub, tmp_path, "hubuser", "hubpass", tls=(cert, key)) as log:
        since = len(hub.stdout)
        cbpeers.configure(hub, callbackUrl=f"tcps://127.0.0.1:{PORT}/", callbackCredentials="hubuser:hubpass",
                          callbackMinDelay="1s")
        wait_text_in(hub, refused.format(r"127\.0\.0\.1:18830"), since)
        # Tries go on every 5 s; the same refusal is not said again.
        wait_text_in(hub, r"(?s)(Callback: failed to connect.*){3}", since, timeout=40)
        assert len(re.findall(refused.format(r"127\.0\.0\.1:18830"), hub.stdout[since:])) == 1, hub.stdout[since:]
        # The test page shows why.
        page = cbpeers.curl(hub, path="/testcb.txt", check=True).text
        assert page.startswith("\r\nERROR: failed to connect\r\n127.0.0.1\r\n"), repr(page)
        assert "the certificate of 127.0.0.1:18830 was refused: SSL:The certificate is not correctly signed" in page
        assert page.endswith("\r\n[Connection closed]\r\n"), repr(page)
        # Another target is another change: its refusal is said.
        since = len(hub.stdout)
        cbpeers.configure(hub, callbackUrl=f"tcps://localhost:{PORT}/", callbackCredentials="hubuser:hubpass",
                          callbackMinDelay="1s")
        wait_text_in(hub, r"Callback: the certificate of localhost:18830 was refused: SSL:.*not correctly signed",
                     since)
        assert "New client connected" not in log.read_text()


def test_a_long_password_is_sent_as_the_settings_keep_it(hub_factory, tmp_path):
    # The broker knows the first 16 characters: what the hub says it keeps,
    # sent before and after a restart alike.
    hub = start_hub(hub_factory)
    with running_broker(hub, tmp_path, "longuser", "abcdefghijklmnop") as log:
        since = len(hub.stdout)
        cbpeers.configure(hub, callbackUrl=f"tcp://127.0.0.1:{PORT}/?cid=hubL",
                          callbackCredentials="longuser:abcdefghijklmnopqrstuvwxyz", callbackMinDelay="1s")
        wait_text(log, r"Sending CONNACK to hubL \(0, 0\)|not authori[sz]ed|Bad username or password",
                  hub_out=lambda: hub.stdout)
        assert "Sending CONNACK to hubL (0, 0)" in log.read_text(), log.read_text()
        wait_text_in(hub, r"Callback: only the first 16 characters of the password are kept\n", since)
        cbpeers.curl(hub, path="/api/module.json?persistentSettings=1", check=True)
    hub.signal()
    assert hub.wait(15) == 0
    hub = hub_factory("-y", env={"APPDATA": hub.appdata})
    hub.wait_serving()
    with running_broker(hub, tmp_path, "longuser", "abcdefghijklmnop", name="broker2") as log:
        wait_text(log, r"Sending CONNACK to hubL \(0, 0\)|not authori[sz]ed|Bad username or password",
                  hub_out=lambda: hub.stdout)
        assert "Sending CONNACK to hubL (0, 0)" in log.read_text(), (log.read_text(), hub.stdout)
