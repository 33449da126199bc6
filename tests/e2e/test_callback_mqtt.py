"""MQTT callbacks against Debian's mosquitto in the hub's namespace: the
broker sees our client id, keep-alive and user, a subscriber receives the
retained values under the configured root, and a wrong password ends the
callback with its text."""
import os
import re
import subprocess
import time
import urllib.parse

from hubtest import socket_in_netns

BASE = "http://127.0.0.1:4444"
PORT = 18830


def start_hub(hub_factory):
    hub = hub_factory("-y")
    hub.wait_for(r"Listening port 4444 ")
    return hub


def curl(hub, path):
    r = hub.ns_run(["curl", "-s", "--max-time", "20", BASE + path])
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def start_broker(hub, tmp_path, user, password):
    pw = tmp_path / "passwd"
    subprocess.run(["mosquitto_passwd", "-b", "-c", str(pw), user, password], check=True, capture_output=True)
    os.chmod(pw, 0o644)
    log = tmp_path / "broker.log"
    conf = tmp_path / "broker.conf"
    conf.write_text(f"user root\nlistener {PORT} 127.0.0.1\nallow_anonymous false\npassword_file {pw}\n"
                    f"log_dest file {log}\nlog_type all\nconnection_messages true\n")
    proc = subprocess.Popen(["nsenter", f"--net=/proc/{hub.pid}/ns/net", "mosquitto", "-c", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        s = socket_in_netns(hub.pid)
        try:
            s.connect(("127.0.0.1", PORT))
            break
        except OSError:
            assert time.monotonic() < deadline and proc.poll() is None, log.read_text()
            time.sleep(0.05)
        finally:
            s.close()
    return proc, log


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


def configure(hub, url, credentials):
    q = urllib.parse.urlencode({"callbackUrl": url, "callbackCredentials": credentials,
                                "callbackMinDelay": "1s"})
    curl(hub, "/api/network.json?" + q)


def test_publishes_retained_values_under_the_root(hub_factory, sim, tmp_path):
    serial = "TEMPER01-00042"
    assert sim.command(f"plug serial={serial} name=bench") == "ok"
    assert sim.command(f"func serial={serial} id=temperature1 name=outside value=21.5") == "ok"
    hub = hub_factory("-y", env={"NODEHARBOR_USB_SIM": sim.folder})
    hub.wait_for(r"Listening port 4444 ")
    sim.wait_for(f"{serial} clock ")
    broker, log = start_broker(hub, tmp_path, "hubuser", "hubpass")
    try:
        configure(hub, f"tcp://127.0.0.1:{PORT}/?root=plant/hall&cid=hubA", "hubuser:hubpass")
        m = wait_text(log, r"New client connected from 127\.0\.0\.1:\d+ as (\S+) \(p2, c1, k(\d+), u'(\S+)'\)",
                      hub_out=lambda: hub.stdout)
        assert m.groups() == ("hubA", "60", "hubuser")
        hub.wait_for(r"Callback connected")
        sub = hub.ns_run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(PORT), "-u", "hubuser", "-P", "hubpass",
                          "-t", "plant/hall/bench/#", "-v", "-C", "1", "-W", "20", "--retained-only"], timeout=30)
        lines = sub.stdout.decode().splitlines()
        assert lines == ["plant/hall/bench/outside 21.5"], (sub.stdout, sub.stderr, log.read_text())
        # The test page ends the open connection; the hub connects again.
        curl(hub, "/testcb.txt")
        hub.wait_for(r"Callback: user abort")
        wait_text(log, r"(?s)Sending CONNACK to hubA.*Sending CONNACK to hubA")
    finally:
        broker.terminate()
        broker.wait(10)


def test_wrong_password_gives_its_text(hub_factory, tmp_path):
    hub = start_hub(hub_factory)
    broker, log = start_broker(hub, tmp_path, "hubuser", "hubpass")
    try:
        configure(hub, f"tcp://127.0.0.1:{PORT}/", "hubuser:wrong")
        hub.wait_for(r"Callback: incorrect user/password", timeout=30)
        page = curl(hub, "/testcb.txt")
        assert page == "\r\nERROR: incorrect user/password\r\n\r\n[Connection closed]\r\n", repr(page)
        assert curl(hub, "/cbdata.txt") == ""
    finally:
        broker.terminate()
        broker.wait(10)


def test_test_page_without_a_url(hub_factory):
    hub = start_hub(hub_factory)
    assert curl(hub, "/testcb.txt") == "Bad URL"
    assert curl(hub, "/testcb.txt?w") == ""
    curl(hub, "/api/network.json?callbackEncoding=JSON_ARRAY")
    assert curl(hub, "/cbdata.txt") == "[]"
