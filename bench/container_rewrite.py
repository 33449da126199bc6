#!/usr/bin/python3
"""What the rewrite of the user-files container (-F) costs the other
clients: one hub in its own network namespace with one simulated device
(unlimited link) and a container on the disk under the system's temporary
folder; a local request (GET /api/module.json) and a relayed one
(GET /bySerial/<serial>/api/module.json) are timed one at a time, each on
a connection of its own, first with nothing else going on, then while a
client uploads a 1 MB file and deletes it again, in a loop (each upload
and each delete rewrites the container). Printed: p50, p99 and max of
both, and how long the uploads and deletes took to be answered.

    sudo bench/container_rewrite.py [--seconds 10] [--folder DIR]

Run as root (network namespaces). Standard library only.
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("NODEHARBOR_BIN", os.path.join(ROOT, "build", "nodeharbor"))
os.environ.setdefault("USBSIM_BIN", os.path.join(ROOT, "build", "usbsim"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import hubtest  # noqa: E402

PORT = 4444
SERIAL = "BENCHTAR-00001"
BIG = 1 << 20
RESIDENT = 128 << 10  # a file that stays in the container, rewritten with it


def request(hub, raw):
    """Sends raw bytes on a new connection; (seconds, answer)."""
    t0 = time.perf_counter()
    s = hub.connect(PORT)
    s.sendall(raw)
    data = hubtest.read_to_end(s)
    s.close()
    return time.perf_counter() - t0, data


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode()


def upload(name, content):
    boundary = "----benchboundary7MA4YWxkTrZu0gW"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{name}\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    head = (f"POST /upload.html HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\nContent-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


def timed_gets(hub, path, stop, out):
    while not stop.is_set():
        seconds, data = request(hub, get(path))
        if b" 200 " not in data.split(b"\r\n", 1)[0]:
            out.append(None)
        else:
            out.append(seconds * 1e3)


def churn(hub, stop, out):
    content = os.urandom(BIG)
    while not stop.is_set():
        up, answer = request(hub, upload("churn.bin", content))
        body = answer.partition(b"\r\n\r\n")[2]
        dele, answer2 = request(hub, get("/files.json?a=del&f=churn.bin"))
        out.append((up * 1e3, dele * 1e3, body.strip()[:120], answer2.partition(b"\r\n\r\n")[2][:120]))


def spread(values):
    ok = sorted(v for v in values if v is not None)
    if not ok:
        return "no answer"
    p99 = ok[min(len(ok) - 1, int(len(ok) * 0.99))]
    slow = sum(v > 50 for v in ok)
    return (f"n={len(ok):5d} p50 {statistics.median(ok):7.2f} ms  p99 {p99:7.2f} ms  max {ok[-1]:7.2f} ms"
            f"  over 50 ms {slow}"
            + (f"  failed {len(values) - len(ok)}" if len(ok) != len(values) else ""))


def phase(hub, seconds, with_churn):
    stop = threading.Event()
    local, relayed, churned = [], [], []
    threads = [threading.Thread(target=timed_gets, args=(hub, "/api/module.json", stop, local)),
               threading.Thread(target=timed_gets, args=(hub, f"/bySerial/{SERIAL}/api/module.json", stop, relayed))]
    if with_churn:
        threads.append(threading.Thread(target=churn, args=(hub, stop, churned)))
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(60)
    return local, relayed, churned


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=10.0, help="length of each phase")
    ap.add_argument("--folder", default=None, help="folder for the container (default: a new one in /var/tmp)")
    opts = ap.parse_args()
    folder = opts.folder or tempfile.mkdtemp(prefix="nhbench-tar-", dir="/var/tmp")
    container = os.path.join(folder, "user.tar")
    sim = hubtest.Sim(["-q"])
    assert sim.command(f"plug serial={SERIAL} link=none") == "ok"
    hub = hubtest.Hub(["-y", "--no_https", "-F", container], env={"NODEHARBOR_USB_SIM": sim.folder})
    try:
        hub.wait_for(rf"Listening port {PORT} ")
        hub.wait_for(rf"Device {SERIAL} plugged\n")
        request(hub, upload("resident.bin", os.urandom(RESIDENT)))
        time.sleep(1.0)
        print(f"container {container} ({os.path.getsize(container)} bytes before the loop)")
        for label, with_churn in (("quiet", False), ("1 MB upload + delete loop", True)):
            local, relayed, churned = phase(hub, opts.seconds, with_churn)
            print(f"\n== {label} ==")
            print(f"local   {spread(local)}")
            print(f"relayed {spread(relayed)}")
            if churned:
                print(f"upload  {spread([c[0] for c in churned])}")
                print(f"delete  {spread([c[1] for c in churned])}")
                print(f"last answers: upload {churned[-1][2]!r}, delete {churned[-1][3]!r}")
        writes = hub.stdout.count("Update content of .tar file") + hub.stdout.count("- Deleted user file")
        print(f"\ncontainer changes logged: {writes}")
    finally:
        hub.stop()
        sim.close()


if __name__ == "__main__":
    main()
