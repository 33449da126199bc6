#!/usr/bin/python3
"""An API-encoding callback (TESSA_API) beside an outside client reading the
same tree. One hub in its own namespace with four simulated devices of
fourteen functions each (the rig of tests/e2e/test_large_answers.py, a body
of 16-18 kB); a recording HTTP server in the namespace takes the callbacks.

Each round times, one after the other:
  callback  GET /testcb.txt, which starts a callback at once and answers
            when it is over: the body read twice through lo0 (measured,
            then sent), the server's reply, the close
  outside   what the callback reads, fetched by an outside client: GET
            /api.json and /bySerial/<serial>/api.json for every device, one
            connection each, one after the other
and the hub's CPU time (all its threads) during each. Medians [lowest-
highest] over the rounds. With two builds, each gets its own rig and the
order of the builds swaps every round; --cpus pins the hubs and simulators
and runs them at nice -20, as bench/sidebyside.py does:

    bench/cbapi.py --rounds 7                                 # build/nodeharbor
    bench/cbapi.py --rounds 7 --cpus 2,3 before=/tmp/old after=build/nodeharbor

bench/run.sh callback runs it too (one build). Root, like bench/run.sh.
"""
import argparse
import json
import os
import re
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("NODEHARBOR_BIN", os.path.join(ROOT, "build", "nodeharbor"))
os.environ.setdefault("USBSIM_BIN", os.path.join(ROOT, "build", "usbsim"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import cbpeers  # noqa: E402
import hubtest  # noqa: E402
from sidebyside import pin  # noqa: E402

DEVICES = [f"SIMDEV0{d}-0000{d}" for d in range(4)]
FUNCTIONS = 14
HUB_PORT = 4444
# The engine waits its minimum delay (1 s) after a callback before the test
# page can start the next one at once.
PAUSE_S = 1.3


def hub_cpu_s(pid):
    """Time on a CPU of every thread of the process, in seconds (the
    scheduler's nanoseconds: a callback takes less than a clock tick)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


class ApiRig:
    """One hub with the four devices, a recording server and the callback
    settings of the API encoding."""

    def __init__(self, binary=None, cpus=None):
        if binary:
            hubtest.HUB_BIN = os.path.abspath(binary)
        self.sim = hubtest.Sim(["-q"])
        for serial in DEVICES:
            assert self.sim.command(f"plug serial={serial} name=d{serial[7]}") == "ok"
            for n in range(1, FUNCTIONS + 1):
                cmd = f"func serial={serial} id=temperature{n} name=d{serial[7]}_sensor_name_{n} base=1 value={n}.5"
                assert self.sim.command(cmd) == "ok"
        self.hub = hubtest.Hub(["-y"], env={"NODEHARBOR_USB_SIM": self.sim.folder})
        self.srv = None
        try:
            self.hub.wait_for(rf"Listening port {HUB_PORT} ")
            for serial in DEVICES:
                self.hub.wait_for(rf"Device {serial} plugged\n")
            if cpus:
                pin(self.hub.pid, cpus)
                pin(self.sim.proc.pid, cpus)
            self.srv = cbpeers.RecordingServer(self.hub)
            self.wait_values()
            self.get("/api/network.json?callbackEncoding=TESSA_API&callbackMethod=POST&callbackMinDelay=1"
                     f"&callbackMaxDelay=3600&callbackUrl={self.srv.url('/api')}")
            time.sleep(PAUSE_S)
        except BaseException:
            self.close()
            raise

    def get(self, path):
        """(status line, body) of a GET on a connection of its own."""
        s = self.hub.connect(HUB_PORT)
        try:
            s.settimeout(30)
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n".encode())
            reply = hubtest.read_to_end(s)
        finally:
            s.close()
        head, _, body = reply.partition(b"\r\n\r\n")
        return head.split(b"\r\n")[0], body

    def wait_values(self):
        """Until every function has its value in the pages."""
        deadline = time.monotonic() + 30
        while True:
            doc = json.loads(self.get("/api/services/yellowPages.json")[1] or b"{}")
            shown = [e for e in doc.get("Temperature", []) if e.get("advertisedValue")]
            if len(shown) == len(DEVICES) * FUNCTIONS:
                return
            assert time.monotonic() < deadline, doc
            time.sleep(0.2)

    def callback(self):
        """(seconds, hub CPU seconds, body bytes) of one callback through
        the test page."""
        seen = len(self.srv.requests)
        cpu0, t0 = hub_cpu_s(self.hub.pid), time.monotonic()
        status, page = self.get("/testcb.txt")
        elapsed, cpu = time.monotonic() - t0, hub_cpu_s(self.hub.pid) - cpu0
        assert status.startswith(b"HTTP/1.1 200") and page.rstrip().endswith(b"[Connection closed]"), page[-300:]
        got = self.srv.wait_requests(seen + 1)[seen]
        assert got.path == "/api" and int(got.headers["Content-Length"]) == len(got.body), got.headers
        json.loads(got.body)
        return elapsed, cpu, len(got.body)

    def outside(self):
        """(seconds, hub CPU seconds, bytes) of the outside client's reads."""
        paths = ["/api.json"] + [f"/bySerial/{s}/api.json" for s in DEVICES]
        cpu0, t0 = hub_cpu_s(self.hub.pid), time.monotonic()
        total = 0
        for p in paths:
            status, body = self.get(p)
            assert status.startswith(b"HTTP/1.1 200"), (p, status)
            total += len(body)
        return time.monotonic() - t0, hub_cpu_s(self.hub.pid) - cpu0, total

    def close(self):
        if self.srv:
            self.srv.close()
        self.hub.stop()
        self.sim.close()


def med(values, scale=1e3):
    """Median [lowest-highest], in ms."""
    v = [x * scale for x in values]
    return f"{statistics.median(v):.1f} [{min(v):.1f}-{max(v):.1f}]"


def summarize(runs):
    """Medians of one build's rounds, as a dict of lists and figures."""
    cb = [r["callback"] for r in runs]
    out = [r["outside"] for r in runs]
    return {"rounds": len(runs), "callback_s": [c[0] for c in cb], "callback_cpu_s": [c[1] for c in cb],
            "body_bytes": [c[2] for c in cb], "outside_s": [o[0] for o in out],
            "outside_cpu_s": [o[1] for o in out], "outside_bytes": [o[2] for o in out],
            "callback_median_s": statistics.median(c[0] for c in cb),
            "outside_median_s": statistics.median(o[0] for o in out)}


def print_summary(name, s):
    print(f"{name}: callback {med(s['callback_s'])} ms (hub CPU {med(s['callback_cpu_s'])} ms, "
          f"body {min(s['body_bytes'])}-{max(s['body_bytes'])} B); outside client {med(s['outside_s'])} ms "
          f"(hub CPU {med(s['outside_cpu_s'])} ms, {min(s['outside_bytes'])}-{max(s['outside_bytes'])} B); "
          f"callback/outside {s['callback_median_s'] / s['outside_median_s']:.0f}")


def run_rounds(rigs, rounds):
    """{name: [round results]}, the order of the rigs swapped every round."""
    runs = {name: [] for name in rigs}
    for i in range(rounds):
        order = list(rigs) if i % 2 == 0 else list(rigs)[::-1]
        for name in order:
            rig = rigs[name]
            row = {"callback": rig.callback()}
            time.sleep(PAUSE_S)
            row["outside"] = rig.outside()
            runs[name].append(row)
            print(f"  round {i + 1} {name}: callback {row['callback'][0]:.3f} s, outside {row['outside'][0]:.3f} s",
                  flush=True)
            time.sleep(PAUSE_S)
    return runs


def bench(rounds, builds=None, cpus=None):
    """The figures of every build ({name: summary}); builds None: the hub
    of NODEHARBOR_BIN alone."""
    builds = builds or {"hub": None}
    rigs = {}
    try:
        for name, binary in builds.items():
            rigs[name] = ApiRig(binary, cpus)
        runs = run_rounds(rigs, rounds)
    finally:
        for rig in rigs.values():
            rig.close()
    figures = {name: summarize(r) for name, r in runs.items()}
    for name, s in figures.items():
        print_summary(name, s)
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="*", metavar="NAME=BINARY")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", help="pin the hubs and simulators to these CPUs (e.g. 2,3)")
    ap.add_argument("--json", metavar="FILE")
    opts = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("the benchmark needs root: the hub runs in its own network namespace")
    builds = dict(b.split("=", 1) for b in opts.builds) if opts.builds else None
    if builds and not all(re.fullmatch(r"\w+", n) for n in builds):
        sys.exit("build names: letters, digits, '_'")
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"== API callback (TESSA_API, {len(DEVICES)} devices of {FUNCTIONS} functions) beside the outside client;"
          f" load {load}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    figures = bench(opts.rounds, builds, opts.cpus)
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
