#!/usr/bin/python3
"""The hub's benchmarks, run on demand (bench/run.sh builds and calls this).

One hub runs in its own network namespace (the approach of tests/e2e:
hubtest.Hub) with simulated devices from usbsim; wrk and nginx run inside
the same namespace, so every figure of one run comes from the same machine
at the same time:

  relay   requests through the hub to one and to four simulated devices,
          on a full-speed HID link (usbsim link=fs) and on an unlimited one;
          one device on the unlimited link also timed request by request
          (bench/kept_client.c), since wrk gives its percentiles by its
          rule (wrk_rule_percentile), which the direct baseline also gets
  serve   the hub's own /api/module.json (and the same bytes as a file of
          its web root) beside nginx serving those bytes
  files   web-root files of 1, 4, 16 and 100 kB and the hub's own Files
          page beside nginx serving the same bytes, one kept connection
          (and 16 for the 100 kB file)
  notify  a device's value change to the line on a GET /not.zqb stream
  arrivals the longest answer on a kept connection while 16 and 128
          full-speed devices arrive, and how soon a hub started with 128
          plugged answers (hubs of their own)
  idle    the hub's CPU with no clients and four devices; its memory at
          start and after each benchmark
  ws      relayed requests over WebSocket sub-streams (1, 4 and 8 at a
          time) beside the same over plain HTTP keep-alive
  callback a device's value change to the JSON callback's arrival at a
          recording server (on change, smallest delays), then the callback
          thread's CPU and wake-ups while callbacks are configured and
          nothing changes; then an API-encoding callback on a hub of its
          own beside an outside client reading the same tree (bench/cbapi.py)

Run as root (network namespaces). Standard library only.
"""
import argparse
import json
import os
import random
import re
import shutil
import socket
import statistics
import select
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("NODEHARBOR_BIN", os.path.join(ROOT, "build", "nodeharbor"))
os.environ.setdefault("USBSIM_BIN", os.path.join(ROOT, "build", "usbsim"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import hubtest  # noqa: E402  (reads the binaries' paths from the environment)
from test_websocket import Peer  # noqa: E402

WRK_SCRIPT = os.path.join(ROOT, "bench", "wrk_report.lua")
HUB_PORT = 4444
NGINX_KEEP_PORT = 8080   # nginx keeping connections, as clients expect
NGINX_CLOSE_PORT = 8081  # nginx closing after each reply, as the hub does for /api
CLK_TCK = os.sysconf("SC_CLK_TCK")
FS_SERIALS = [f"BENCHFS{i}-00001" for i in range(1, 5)]
UL_SERIALS = [f"BENCHUL{i}-00001" for i in range(1, 5)]
FS_REPORTS_PER_SECOND = 1000  # one 64-byte report per 1 ms frame
# The ephemeral ports of the clients in the namespace: all above the fixed
# ports of the rig. The default range (32768-60999, and connect() prefers
# its 14k even ports) runs out under wrk against the hub's /api: a reply
# that ends with the connection makes wrk open a spare connection per
# request and close it first, so every request leaves a TIME_WAIT on the
# client's side, reusable only after a second; at 14k requests a second
# each connect() then searches the port space in wrk's thread, which
# stalls it for tens of milliseconds (docs/PERFORMANCE.md, "Local
# answers", "The client's ports").
CLIENT_PORT_RANGE = "10000 65535"

# Hub log lines worth a look after a benchmark.
SUSPICIOUS = re.compile(r"error|fail|assert|overflow|busy|refus|R1!|time.?out|unable|cannot|lost|missing",
                        re.IGNORECASE)


# ---------------------------------------------------------------- processes

def cpu_ticks(pid):
    """utime + stime of a process (all its threads), in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def memory(pid):
    """VmRSS and VmHWM in KiB, threads and open file descriptors."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
            elif key == "Threads":
                out["Threads"] = int(value)
    out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return out


def context_switches(pid, voluntary_only=False):
    """{tid: voluntary + involuntary context switches}: how often each
    thread went to sleep or was put aside, near enough how often it woke.
    voluntary_only counts only the times a thread went to sleep itself:
    its wake-ups, whatever the load of the machine."""
    keys = ("voluntary_ctxt_switches",) if voluntary_only else ("voluntary_ctxt_switches",
                                                                  "nonvoluntary_ctxt_switches")
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(keys):
                        out[int(tid)] = out.get(int(tid), 0) + int(line.split(":")[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return out


def thread_roles(pid):
    """{tid: role} for the hub's threads, told apart by what each waits in
    while the hub is idle (x86-64 system call numbers): the main thread,
    the network server (poll, 1000 ms), the USB I/O threads (poll, 50 ms
    in older builds, without a time-out now),
    the console thread (sigwait) and the callback thread (the other futex
    waiter). Anything else, or a thread caught running, is "other"."""
    roles = {}
    for _ in range(5):
        for tid in os.listdir(f"/proc/{pid}/task"):
            if roles.get(int(tid), "other") != "other":
                continue
            try:
                with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                    call = f.read().split()
            except OSError:
                continue
            role = "other"
            if int(tid) == pid:
                role = "main"
            elif call and call[0] == "7" and len(call) > 3:
                role = {"0x3e8": "network", "0x32": "usb", "0xffffffff": "usb"}.get(call[3], "other")
            elif call and call[0] == "128":
                role = "console"
            elif call and call[0] == "202":
                role = "callback"
            roles[int(tid)] = role
        time.sleep(0.02)
    return roles


def thread_ticks(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[int(tid)] = cpu_ticks(f"{pid}/task/{tid}")
        except OSError:
            pass
    return out


class CpuMeter:
    """CPU spent by a set of processes between start() and stop(), in percent
    of one core; with roles ({tid: role} of the first process) also split by
    thread role."""

    def __init__(self, pids, roles=None):
        self.pids = list(pids)
        self.roles = roles

    def _now(self):
        total = 0
        for p in self.pids:
            try:
                total += cpu_ticks(p)
            except OSError:
                pass
        threads = thread_ticks(self.pids[0]) if self.roles and self.pids else {}
        return total, threads

    def start(self):
        self.t0, (self.c0, self.th0) = time.monotonic(), self._now()
        return self

    def stop(self):
        elapsed = time.monotonic() - self.t0
        total, threads = self._now()
        self.cpu_seconds = (total - self.c0) / CLK_TCK
        self.percent = self.cpu_seconds / elapsed * 100.0
        self.by_role = {}
        for tid, ticks in threads.items():
            role = self.roles.get(tid, "other")
            share = (ticks - self.th0.get(tid, 0)) / CLK_TCK / elapsed * 100.0
            self.by_role[role] = self.by_role.get(role, 0.0) + share
        return self.percent

    def split(self):
        """"network 85 main 38 ..." for the roles that used at least 1%."""
        parts = sorted(((v, k) for k, v in self.by_role.items() if v >= 1.0), reverse=True)
        return " ".join(f"{k} {v:.0f}" for v, k in parts)


class LatenessProbe:
    """Sleeps 1 ms over and over on a thread of its own and records how late
    it wakes: the machine's own share of the tail latencies measured
    meanwhile (on a virtual machine under load it can be milliseconds)."""

    def __init__(self):
        self.late = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stopping.is_set():
            t0 = time.perf_counter()
            time.sleep(0.001)
            self.late.append((time.perf_counter() - t0) * 1000.0 - 1.0)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()

    def summary(self):
        late = sorted(self.late) or [0.0]
        return {"p50_ms": late[len(late) // 2], "p99_ms": late[int(len(late) * 0.99)], "max_ms": late[-1]}

    def text(self):
        s = self.summary()
        return (f"meanwhile a 1 ms sleep woke {s['p50_ms']:.2f} ms late (p50), {s['p99_ms']:.2f} ms (p99), "
                f"{s['max_ms']:.1f} ms at most")


# ---------------------------------------------------------------- the rig

class Rig:
    """One hub, one simulator with eight devices (four on a full-speed link,
    four unlimited), a web root holding the hub's own module.json.
    sim_args: more options for the simulator (["-t", FILE] keeps its report
    record); extra_serials: more devices, idle ones on unlimited links."""

    def __init__(self, sim_args=(), extra_serials=()):
        self.workdir = tempfile.mkdtemp(prefix="nhbench-")
        self.webroot = os.path.join(self.workdir, "www")
        os.makedirs(self.webroot)
        os.chmod(self.workdir, 0o755)
        os.chmod(self.webroot, 0o755)
        self.sim = hubtest.Sim(["-q", *sim_args])
        self.plugged = []
        for serial in [*FS_SERIALS, *UL_SERIALS, *extra_serials]:
            self.plug(serial)
        self.hub = hubtest.Hub(["-y", "-r", self.webroot], env={"NODEHARBOR_USB_SIM": self.sim.folder},
                               workdir=os.path.join(self.workdir, "hub"))
        self.hub.wait_for(rf"Listening port {HUB_PORT} ")
        subprocess.run(self.ns(["sysctl", "-qw", f"net.ipv4.ip_local_port_range={CLIENT_PORT_RANGE}"]), check=True)
        for serial in self.plugged:
            self.hub.wait_for(rf"Device {serial} plugged\n")
            self.sim.wait_for(f"{serial} clock ")
        time.sleep(1.0)  # let the arrivals and first values settle
        self.roles = thread_roles(self.hub.pid)
        self.nginx = None
        self.log_mark = 0

    def plug(self, serial):
        link = "fs" if serial in FS_SERIALS or serial.startswith("BENCHF") else "none"
        assert self.sim.command(f"plug serial={serial} link={link}") == "ok"
        assert self.sim.command(f"func serial={serial} id=temperature1 name=t{serial[7]} value=20.5") == "ok"
        self.plugged.append(serial)

    def replug_missing(self):
        """Plugs the devices that the idle benchmark unplugged again (a next
        round of --repeat) and names the hub's threads anew."""
        missing = [s for s in FS_SERIALS + UL_SERIALS if s not in self.plugged]
        if not missing:
            return
        text = b"".join(self.hub._out).decode("utf-8", "replace")
        seen = {s: text.count(f"Device {s} plugged\n") for s in missing}
        clocks = {s: self.sim.count(f"{s} clock ") for s in missing}
        for serial in missing:
            self.plug(serial)
        for serial in missing:
            self.hub.wait_for(rf"(?s)(?:.*?Device {serial} plugged\n){{{seen[serial] + 1}}}")
            self.sim.wait_count(f"{serial} clock ", clocks[serial])
        time.sleep(1.0)
        self.roles = thread_roles(self.hub.pid)

    def unplug(self, serial):
        assert self.sim.command(f"unplug serial={serial}") == "ok"
        self.plugged.remove(serial)
        self.hub.wait_for(rf"Device {serial} unplugged\n")

    def counters(self):
        """{serial: (rx, tx)} reports the simulator's links have carried."""
        self.sim.proc.stdin.write("list\n")
        self.sim.proc.stdin.flush()
        while self.sim.read_line() != "ok":
            pass
        out = {}
        for _ in self.plugged:
            line = self.sim.read_line()
            m = re.match(r"(\S+) .* rx=(\d+) tx=(\d+)$", line)
            assert m, line
            out[m.group(1)] = (int(m.group(2)), int(m.group(3)))
        return out

    def ns(self, argv):
        return ["nsenter", f"--net=/proc/{self.hub.pid}/ns/net", *argv]

    def get(self, path, port=HUB_PORT):
        """One GET with Connection: close; (status, head, body)."""
        s = self.hub.connect(port)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        data = hubtest.read_to_end(s)
        s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
        return status, head.decode("latin-1"), body

    def new_log(self):
        """Hub log text since the last call."""
        text = self.hub.stdout
        new, self.log_mark = text[self.log_mark:], len(text)
        return new

    def start_nginx(self, body, files=None):
        """nginx serving body as module.json, and files ({name: bytes})."""
        folder = os.path.join(self.workdir, "nginx")
        www = os.path.join(folder, "www")
        os.makedirs(www, exist_ok=True)
        for d in (folder, www):
            os.chmod(d, 0o755)
        for name, data in {"module.json": body, **(files or {})}.items():
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
        conf = os.path.join(folder, "nginx.conf")
        temp = "".join(f"    {k}_temp_path {folder}/{k};\n" for k in ("client_body", "proxy", "fastcgi"))
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
user root root;
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    default_type application/json;
    keepalive_requests 100000000;
    sendfile on;
{temp}    server {{ listen 127.0.0.1:{NGINX_KEEP_PORT}; root {www}; }}
    server {{ listen 127.0.0.1:{NGINX_CLOSE_PORT}; root {www}; keepalive_timeout 0; }}
}}
""")
        self.nginx = subprocess.Popen(self.ns(["nginx", "-p", folder, "-e", f"{folder}/error.log", "-c", conf]),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.hub.connect(NGINX_KEEP_PORT, timeout=0.2).close()
                self.hub.connect(NGINX_CLOSE_PORT, timeout=0.2).close()
                break
            except OSError:
                if self.nginx.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("nginx did not start: " + self.nginx.stderr.read().decode())
                time.sleep(0.05)

    def stop_nginx(self):
        if self.nginx and self.nginx.poll() is None:
            self.nginx.terminate()
            self.nginx.wait(10)
        self.nginx = None

    def close(self):
        self.stop_nginx()
        self.hub.stop()
        self.sim.close()
        shutil.rmtree(self.workdir, ignore_errors=True)
        if hubtest._session_tls:  # the key and certificate made for this run
            shutil.rmtree(os.path.dirname(hubtest._session_tls[0]), ignore_errors=True)


# ---------------------------------------------------------------- wrk

def metered_run(rig, argv, seconds, pids, roles=None):
    """Runs argv inside the hub's namespace while the CPU and the voluntary
    context switches of pids are counted: (its completed process, the
    meter, the wake-ups)."""
    def wakeups():
        total = 0
        for p in pids:
            try:
                total += sum(context_switches(p, voluntary_only=True).values())
            except OSError:
                pass
        return total

    w0 = wakeups()
    meter = CpuMeter(pids, roles).start()
    out = subprocess.run(rig.ns(argv), capture_output=True, text=True, timeout=seconds + 60)
    meter.stop()
    return out, meter, wakeups() - w0


def cost_figures(meter, woken, requests):
    """The measured processes' cost of a run of `requests` requests."""
    return {"cpu": meter.percent,
            # CPU time of the measured processes (all their threads) per
            # request, in microseconds: unlike the rate, it hardly depends
            # on how busy the rest of the machine is.
            "cpu_us_per_request": meter.cpu_seconds * 1e6 / max(1, requests),
            # Times the measured threads went to sleep, per request: the
            # hand-offs between them, whatever the load.
            "wakeups_per_request": woken / max(1, requests),
            "cpu_by_role": meter.by_role, "cpu_split": meter.split()}


def wrk(rig, url, connections, threads, seconds, paths=(), meter_pids=(), roles=None):
    """Runs wrk inside the hub's namespace; its figures plus the CPU of the
    processes in meter_pids (percent of one core) while it ran, split by
    thread role when roles are given."""
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "5s",
            "-s", WRK_SCRIPT, url]
    if paths:
        argv += ["--", *paths]
    out, meter, woken = metered_run(rig, argv, seconds, meter_pids, roles)
    m = re.search(r"^WRKJSON (\{.*\})$", out.stdout, re.M)
    if out.returncode != 0 or not m:
        raise RuntimeError(f"wrk failed ({out.returncode}): {out.stdout}\n{out.stderr}")
    r = json.loads(m.group(1))
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
    r["errors"] = sum(r[k] for k in ("connect_errors", "read_errors", "write_errors", "status_errors", "timeouts"))
    r.update(cost_figures(meter, woken, r["requests"]))
    return r


def ms(us):
    return us / 1000.0


def error_text(r, close_ended=False):
    """wrk's error counts. A reply that ends with the connection (no
    Content-Length) is counted by wrk as a read error each time, and wrk
    then opens one connection too many that it closes unused; close_ended
    marks those as expected."""
    if not r["errors"]:
        return ""
    parts = []
    for k in ("connect_errors", "read_errors", "write_errors", "status_errors", "timeouts"):
        if r[k]:
            expected = close_ended and k == "read_errors" and r[k] <= r["requests"] + r["connections"]
            parts.append(f"{k.split('_')[0]} {r[k]}" + (" (close-ended replies)" if expected else ""))
    return ", ".join(parts)


def print_table(headers, rows):
    widths = [max(len(str(h)), *(len(str(row[i])) for row in rows)) for i, h in enumerate(headers)]
    line = "  ".join(str(h).ljust(w) for h, w in zip(headers, widths))
    print(line)
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))
    sys.stdout.flush()


def report_log(rig, name, results):
    """Prints what the hub logged during a benchmark; keeps it in results."""
    text = rig.new_log()
    lines = [l for l in text.splitlines() if l.strip()]
    kinds = {}
    for l in lines:
        if SUSPICIOUS.search(l):
            # One entry per message, whatever the time, thread and serial.
            key = re.sub(r"^\[[^]]*\] \(\w+\) ", "", l)
            key = re.sub(r"BENCH\w+-\d+", "<serial>", key)
            key = re.sub(r"^\[\d+\]", "", key)
            kinds[key] = kinds.get(key, 0) + 1
    odd = sum(kinds.values())
    results.setdefault("log", {})[name] = {"lines": len(lines), "suspicious": kinds}
    print(f"hub log during {name}: {len(lines)} lines" + (f", {odd} that look like trouble:" if odd else ""))
    for key, count in sorted(kinds.items(), key=lambda kv: -kv[1])[:8]:
        print(f"    {count:>5} x {key}")


# ---------------------------------------------------------------- benchmarks

def _report(*values):
    """A 65-byte output report: report id 0, then the packet, zero-padded."""
    return b"\x00" + bytes(values) + bytes(64 - len(values))


def _request_report(text):
    data = text.encode()
    packet = bytes([0x08, len(data) << 2]) + data
    packet += bytes([0x00, (64 - len(packet) - 2) << 2])
    return b"\x00" + packet + bytes(64 - len(packet))


def _closes(packet):
    """True when a device packet carries the end of the request stream."""
    pos = 0
    while pos + 2 <= 64:
        kind, size = packet[pos] >> 3, packet[pos + 1] >> 2
        if kind == 0:
            return False
        if kind == 2:
            return True
        pos += 2 + size
    return False


def wrk_rule_percentile(lat_us, elapsed_us, share):
    """The percentile wrk would report for these latencies: wrk (4.x)
    corrects its histogram for coordinated omission, adding for every
    request of n us, n at least twice the mean interval e between a
    connection's requests (run time / requests), one more at n - e, n - 2e,
    ... down to above e, as if requests had kept coming at that pace
    during the stall. One connection's p99 so measured is mostly the share
    of the run spent in stalls, not the latency of the slowest hundredth
    of the requests; the direct baseline is corrected the same way so that
    the hub's added p99 compares like with like. elapsed_us is the run's
    time multiplied by its connections (one per device)."""
    if not lat_us:
        return 0
    e = max(1, int(elapsed_us / len(lat_us)))
    counts = {}
    for v in lat_us:
        counts[int(v)] = counts.get(int(v), 0) + 1
    total = len(lat_us)
    extra = {}
    for v, c in counts.items():
        m = v - e
        if v >= 2 * e:
            while m > e:
                extra[m] = extra.get(m, 0) + c
                total += c
                m -= e
    for k, c in extra.items():
        counts[k] = counts.get(k, 0) + c
    acc = 0
    for v in sorted(counts):
        acc += counts[v]
        if acc >= total * share:
            return v
    return max(counts)


def _direct_host(sim, serial):
    """A Python host on one simulated device's socket, started (no
    acknowledgements) and drained, non-blocking."""
    host = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    host.settimeout(5)
    host.connect(os.path.join(sim.folder, f"f055-0042-0100-00-1-{serial}"))
    host.send(_report(0x00, 0xF9, 0x09, 0x02, 0x01))  # reset
    host.recv(128)
    host.send(_report(0x08, 0xF9, 0x01, 0x00))  # start, no acknowledgements
    sim.wait_for(f"{serial} start")
    return host


def direct_baseline(link, seconds, devices=1):
    """The same request straight to simulated devices, no hub: one
    simulator with `devices` devices, one Python host thread for all (a
    poll over their sockets), one request at a time on each. What the link
    and the simulator allow by themselves."""
    sim = hubtest.Sim(["-q"])
    serials = [f"BENCHDIR-{i:05d}" for i in range(1, devices + 1)]
    hosts = []
    try:
        for serial in serials:
            assert sim.command(f"plug serial={serial} link={link}") == "ok"
        hosts = [_direct_host(sim, serial) for serial in serials]
        time.sleep(0.3)
        for host in hosts:
            host.setblocking(False)
            try:
                while host.recv(128):
                    pass
            except BlockingIOError:
                pass
        request = _request_report("GET /api/module.json \r\n\r\n")
        close = _report(0x10, 0x00, 0x00, 0xF0)
        lat = []
        poller = select.poll()
        by_fd = {}
        start = time.perf_counter()
        for host in hosts:
            poller.register(host.fileno(), select.POLLIN)
            by_fd[host.fileno()] = [host, time.perf_counter()]
            host.send(request)
        while by_fd:
            for fd, _ in poller.poll(1000):
                entry = by_fd[fd]
                host = entry[0]
                try:
                    done = _closes(host.recv(128))
                except BlockingIOError:
                    continue
                if not done:
                    continue
                now = time.perf_counter()
                lat.append((now - entry[1]) * 1e6)
                host.send(close)
                if now - start < seconds:
                    entry[1] = now
                    host.send(request)
                else:
                    poller.unregister(fd)
                    del by_fd[fd]
        elapsed = time.perf_counter() - start
        sim.proc.stdin.write("list\n")
        sim.proc.stdin.flush()
        while sim.read_line() != "ok":
            pass
        tx = sum(int(re.search(r" tx=(\d+)$", sim.read_line()).group(1)) for _ in serials)
    finally:
        for host in hosts:
            host.close()
        sim.close()
    lat.sort()
    r = {"link": link, "case": "direct, no hub" + (f", {devices} devices" if devices > 1 else ""), "devices": devices,
         "connections": devices, "requests": len(lat), "rps": len(lat) / elapsed, "p50_us": lat[len(lat) // 2],
         "p99_us": lat[int(len(lat) * 0.99)],
         "p99_wrk_rule_us": wrk_rule_percentile(lat, elapsed * 1e6 * devices, 0.99), "max_us": lat[-1], "errors": 0,
         "tx_per_request": tx / max(1, len(lat))}
    if link == "fs":
        r["link_limit_rps"] = FS_REPORTS_PER_SECOND / max(r["tx_per_request"], 1e-9)
        r["fraction"] = r["rps"] / devices / r["link_limit_rps"]
    return r


def c_tool(name, folder):
    """bench/<name>.c, built once into folder; its path."""
    binary = os.path.join(folder, name)
    if not os.path.exists(binary):
        subprocess.run(["cc", "-O2", "-o", binary, os.path.join(ROOT, "bench", f"{name}.c")], check=True)
    return binary


class LoopbackCapture:
    """dumpcap on loopback in the rig's namespace, TCP port `port` only,
    for the span of a with-block (the first and last half second kept
    clear of the work measured)."""

    def __init__(self, rig, pcap, port=HUB_PORT, snaplen=80, buffer_mib=64):
        self.argv = rig.ns(["dumpcap", "-q", "-i", "lo", "-s", str(snaplen), "-B", str(buffer_mib), "-w", pcap,
                            "-f", f"tcp port {port}"])

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # dumpcap is recording
        return self

    def __exit__(self, *exc):
        time.sleep(0.5)
        self.proc.terminate()
        self.proc.wait()


def print_spread(label, values_ms):
    """One line: p50, p99, p99.9 and maximum of values in ms, and how many
    are over 2 ms."""
    values = sorted(values_ms)
    if not values:
        print(f"{label}: none")
        return
    at = lambda q: values[min(len(values) - 1, int(len(values) * q))]  # noqa: E731
    over = sum(v > 2.0 for v in values)
    print(f"{label:34} p50 {at(.5):6.3f}  p99 {at(.99):6.3f}  p99.9 {at(.999):6.3f}  max {values[-1]:6.3f} ms"
          f"  ({over} over 2 ms)")


def per_request_run(rig, path, seconds):
    """One kept connection, one request at a time, every request timed by
    bench/kept_client.c: the percentiles per request (which wrk does not
    give: it reports them by its rule, see wrk_rule_percentile) and by
    wrk's rule, with the hub's CPU and wake-ups per request."""
    argv = [c_tool("kept_client", rig.workdir), str(HUB_PORT), path, str(seconds), "1e9"]
    out, meter, woken = metered_run(rig, argv, seconds, [rig.hub.pid], rig.roles)
    m = re.search(r"done (\d+) requests .* p50 ([\d.]+) p99 ([\d.]+) p99.9 ([\d.]+) max ([\d.]+) ms; "
                  r"wrk rule p50 ([\d.]+) p99 ([\d.]+)", out.stdout)
    if out.returncode != 0 or not m:
        raise RuntimeError(f"kept_client failed ({out.returncode}): {out.stdout}\n{out.stderr}")
    n = int(m[1])
    return {"requests": n, "rps": n / seconds, "p50_us": float(m[2]) * 1e3, "p99_us": float(m[3]) * 1e3,
            "p999_us": float(m[4]) * 1e3, "max_us": float(m[5]) * 1e3, "p99_wrk_rule_us": float(m[7]) * 1e3,
            "errors": 0, **cost_figures(meter, woken, n)}


def bench_relay(rig, opts, results):
    print("\n== relay: GET /bySerial/<serial>/api/module.json through the hub ==")
    status, _, body = rig.get(f"/bySerial/{FS_SERIALS[0]}/api/module.json")
    if status != 200 or FS_SERIALS[0].encode() not in body:
        print(f"relay not available: the hub answered {status} ({body[:80]!r}); not measured")
        results["relay"] = {"available": False, "status": status}
        return
    url = f"http://127.0.0.1:{HUB_PORT}"
    cases = [("fs", "1 device", FS_SERIALS[:1], 1), ("fs", "4 devices", FS_SERIALS, 4),
             ("fs", "1 device, 4 connections", FS_SERIALS[:1] * 4, 4),
             ("unlimited", "1 device", UL_SERIALS[:1], 1), ("unlimited", "4 devices", UL_SERIALS, 4)]
    rows, out = [], []
    probe = LatenessProbe().__enter__()
    for link, devices in (("fs", 1), ("fs", 4), ("none", 1)):
        b = direct_baseline(link, opts.seconds, devices)
        b["link"] = "fs" if link == "fs" else "unlimited"
        out.append(b)
        share = f"{b['fraction']:.0%} of {b['link_limit_rps']:.0f}" if "fraction" in b else ""
        rows.append([b["link"], b["case"], f"{b['rps']:.0f}", f"{b['rps'] / devices:.0f}", f"{ms(b['p50_us']):.2f}",
                     f"{ms(b['p99_us']):.2f}", f"{ms(b['max_us']):.1f}", f"{b['tx_per_request']:.1f}/2.0", share,
                     f"(Python host; p99 by wrk's rule {ms(b['p99_wrk_rule_us']):.2f})", "", "", ""])
    for link, label, serials, conns in cases:
        paths = [f"/bySerial/{s}/api/module.json" for s in serials]
        devices = sorted(set(serials))
        before = rig.counters()
        r = wrk(rig, url, conns, conns, opts.seconds, paths, meter_pids=[rig.hub.pid], roles=rig.roles)
        after = rig.counters()
        rx = sum(after[s][0] - before[s][0] for s in devices)
        tx = sum(after[s][1] - before[s][1] for s in devices)
        seconds = r["duration_us"] / 1e6
        r.update(link=link, case=label, devices=len(devices), connections=conns,
                 rx_per_request=rx / max(1, r["requests"]), tx_per_request=tx / max(1, r["requests"]),
                 tx_per_second_per_device=tx / seconds / len(devices))
        if link == "fs":
            # The device-to-host endpoint carries the reply: its limit in
            # requests per second per device is one report per ms over the
            # reports a reply takes.
            r["link_limit_rps"] = FS_REPORTS_PER_SECOND / max(r["tx_per_request"], 1e-9)
            r["fraction"] = r["rps"] / len(devices) / r["link_limit_rps"]
            share = f"{r['fraction']:.0%} of {r['link_limit_rps']:.0f}"
        else:
            share = f"{r['tx_per_second_per_device']:.0f} reports/s per device"
        out.append(r)
        rows.append([link, label, f"{r['rps']:.0f}", f"{r['rps'] / len(devices):.0f}", f"{ms(r['p50_us']):.2f}",
                     f"{ms(r['p99_us']):.2f}", f"{ms(r['max_us']):.1f}", f"{r['tx_per_request']:.1f}/{r['rx_per_request']:.1f}",
                     share, f"{r['cpu']:.0f}% ({r['cpu_split']})", f"{r['cpu_us_per_request']:.0f}",
                     f"{r['wakeups_per_request']:.1f}", error_text(r)])
    # wrk's percentiles follow its rule; the same request timed one by
    # one gives the per-request figures the direct baseline has.
    r = per_request_run(rig, f"/bySerial/{UL_SERIALS[0]}/api/module.json", opts.seconds)
    r.update(link="unlimited", case="1 device, per request", devices=1, connections=1)
    out.append(r)
    rows.append(["unlimited", r["case"], f"{r['rps']:.0f}", f"{r['rps']:.0f}", f"{ms(r['p50_us']):.2f}",
                 f"{ms(r['p99_us']):.2f}", f"{ms(r['max_us']):.1f}", "", f"p99 by wrk's rule {ms(r['p99_wrk_rule_us']):.2f}",
                 f"{r['cpu']:.0f}% ({r['cpu_split']})", f"{r['cpu_us_per_request']:.0f}",
                 f"{r['wakeups_per_request']:.1f}", ""])
    probe.__exit__()
    print_table(["link", "case", "req/s", "req/s/dev", "p50 ms", "p99 ms", "max ms", "tx/rx per req",
                 "of link limit", "hub CPU (by thread)", "CPU us/req", "wake-ups/req", "errors"], rows)
    print(probe.text())
    results["relay"] = {"available": True, "runs": out, "sleep_lateness": probe.summary()}
    report_log(rig, "relay", results)


def bench_serve(rig, opts, results):
    print("\n== serve: /api/module.json from the hub beside nginx serving the same bytes ==")
    status, head, body = rig.get("/api/module.json")
    assert status == 200, head
    with open(os.path.join(rig.webroot, "module.json"), "wb") as f:
        f.write(body)
    fstatus, fhead, fbody = rig.get("/module.json")
    file_ok = fstatus == 200 and fbody == body
    if not file_ok:
        print(f"the hub's web root does not serve module.json ({fstatus}); that row is left out")
    rig.start_nginx(body)
    # nginx answers from its worker, a child of the master: wait for it, or
    # the worker's CPU would be missed.
    deadline = time.monotonic() + 5
    while not children(rig.nginx.pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    nginx_pids = [rig.nginx.pid, *children(rig.nginx.pid)]
    print(f"{len(body)} bytes of JSON; the hub answers /api with "
          f"{'Connection: close' if 'connection: close' in head.lower() else 'a kept connection'}")
    api_close = "connection: close" in head.lower() and "content-length" not in head.lower()
    targets = [("hub /api/module.json", HUB_PORT, "/api/module.json", [rig.hub.pid], api_close)]
    if file_ok:
        targets.append(("hub web-root file", HUB_PORT, "/module.json", [rig.hub.pid], False))
    targets += [("nginx, kept connections", NGINX_KEEP_PORT, "/module.json", nginx_pids, False),
                ("nginx, closing each", NGINX_CLOSE_PORT, "/module.json", nginx_pids, False)]
    # A short warm-up so that first-touch costs stay out of the figures.
    for _, port, path, _, _ in targets:
        wrk(rig, f"http://127.0.0.1:{port}", 4, 1, 1, [path])
    out, rows = [], []
    probe = LatenessProbe().__enter__()
    for conns, threads in ((1, 1), (16, 2)):
        for label, port, path, pids, close_ended in targets:
            hub = port == HUB_PORT
            r = wrk(rig, f"http://127.0.0.1:{port}", conns, threads, opts.seconds, [path], meter_pids=pids,
                    roles=rig.roles if hub else None)
            r.update(case=label, connections=conns)
            out.append(r)
            cpu = f"{r['cpu']:.0f}%" + (f" ({r['cpu_split']})" if hub else "")
            rows.append([conns, label, f"{r['rps']:.0f}", f"{ms(r['p50_us']):.3f}", f"{ms(r['p99_us']):.3f}",
                         f"{ms(r['max_us']):.1f}", cpu, f"{r['cpu_us_per_request']:.0f}",
                         f"{r['wakeups_per_request']:.1f}", error_text(r, close_ended)])
    probe.__exit__()
    print_table(["conns", "server", "req/s", "p50 ms", "p99 ms", "max ms", "server CPU (by thread)",
                 "CPU us/req", "wake-ups/req", "errors"], rows)
    print(probe.text())
    ratios = []
    for conns in (1, 16):
        by = {r["case"]: r for r in out if r["connections"] == conns}
        api, keep, close = by["hub /api/module.json"], by["nginx, kept connections"], by["nginx, closing each"]
        ratio = {"connections": conns, "api_vs_nginx_kept": api["rps"] / keep["rps"],
                 "api_vs_nginx_closing": api["rps"] / close["rps"]}
        if "hub web-root file" in by:
            ratio["file_vs_nginx_kept"] = by["hub web-root file"]["rps"] / keep["rps"]
        ratios.append(ratio)
        print(f"{conns:>2} conns: hub/nginx  /api vs nginx kept {ratio['api_vs_nginx_kept']:.2f},"
              f"  /api vs nginx closing {ratio['api_vs_nginx_closing']:.2f}" +
              (f",  file vs nginx kept {ratio['file_vs_nginx_kept']:.2f}" if "file_vs_nginx_kept" in ratio else ""))
    rig.stop_nginx()
    results["serve"] = {"bytes": len(body), "runs": out, "ratios": ratios, "sleep_lateness": probe.summary()}
    report_log(rig, "serve", results)


# Web-root files by size (random bytes, so that nothing compresses them
# on the way) and the hub's own Files page from its flash image.
FILE_SIZES = (1024, 4096, 16384, 102400)


def bench_files(rig, opts, results):
    print("\n== files: web-root files by size and the hub's Files page, beside nginx, kept connections ==")
    rng = random.Random(56)
    files = {}
    for size in FILE_SIZES:
        name = f"file{size}.bin"
        files[name] = bytes(rng.getrandbits(8) for _ in range(size))
        with open(os.path.join(rig.webroot, name), "wb") as f:
            f.write(files[name])
    for name, data in files.items():
        status, head, body = rig.get("/" + name)
        assert status == 200 and body == data, f"/{name}: {status} {head} ({len(body)} bytes)"
    # The hub keeps the tag (and a small file's bytes) only of files
    # unchanged for 3 s (OSFILE_SETTLE_NS): measured sooner, the first rows
    # would pay a read and a CRC-32 per request that a web root's files,
    # written long before, never cost.
    time.sleep(3.5)
    # The Files page as the hub sends it (a gzip member from the flash
    # image, with Content-Encoding): nginx serves those bytes as a file.
    status, head, page = rig.get("/files.html")
    assert status == 200 and page, head
    files["files.html"] = page
    rig.start_nginx(b"{}", files)
    deadline = time.monotonic() + 5
    while not children(rig.nginx.pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    nginx_pids = [rig.nginx.pid, *children(rig.nginx.pid)]
    seconds = max(2, opts.seconds // 2)
    out, rows, ratios = [], [], []
    cases = [(name, 1) for name in files] + [("file102400.bin", 16)]
    for name, conns in cases:
        threads = 1 if conns == 1 else 2
        pair = {}
        for label, port, pids in (("hub", HUB_PORT, [rig.hub.pid]), ("nginx", NGINX_KEEP_PORT, nginx_pids)):
            wrk(rig, f"http://127.0.0.1:{port}", conns, threads, 1, ["/" + name])  # warm-up
            r = wrk(rig, f"http://127.0.0.1:{port}", conns, threads, seconds, ["/" + name], meter_pids=pids,
                    roles=rig.roles if label == "hub" else None)
            r.update(case=f"{label} {name}", server=label, file=name, bytes=len(files[name]), connections=conns)
            out.append(r)
            pair[label] = r
            cpu = f"{r['cpu']:.0f}%" + (f" ({r['cpu_split']})" if label == "hub" else "")
            rows.append([f"/{name}", len(files[name]), conns, label, f"{r['rps']:.0f}", f"{ms(r['p50_us']):.3f}",
                         f"{ms(r['p99_us']):.3f}", f"{ms(r['max_us']):.1f}", cpu, *per_request(r), error_text(r)])
        ratios.append({"file": name, "bytes": len(files[name]), "connections": conns,
                       "hub_vs_nginx": pair["hub"]["rps"] / pair["nginx"]["rps"]})
    print_table(["path", "bytes", "conns", "server", "req/s", "p50 ms", "p99 ms", "max ms", "server CPU (by thread)",
                 "CPU us/req", "wake-ups/req", "errors"], rows)
    for x in ratios:
        print(f"/{x['file']} ({x['bytes']} bytes), {x['connections']:>2} conn: hub/nginx {x['hub_vs_nginx']:.2f}")
    rig.stop_nginx()
    results["files"] = {"runs": out, "ratios": ratios}
    report_log(rig, "files", results)


class AnswerProbe:
    """One kept connection asking GET /index.html one request after the
    other, each answer timed: (start, seconds) pairs."""

    def __init__(self, hub, port=HUB_PORT):
        self.hub, self.port = hub, port
        self.times = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        s = None
        while not self.stopping.is_set():
            try:
                if s is None:
                    s = self.hub.connect(self.port, timeout=5)
                t0 = time.monotonic()
                s.sendall(b"GET /index.html HTTP/1.1\r\nHost: bench\r\n\r\n")
                data = b""
                while b"\r\n\r\n" not in data:
                    data += s.recv(4096)
                head, _, body = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                while len(body) < length:
                    body += s.recv(4096)
                self.times.append((t0, time.monotonic() - t0))
            except (OSError, AttributeError):
                s = None
                time.sleep(0.005)
            time.sleep(0.001)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(10)

    def longest_ms(self, since=0.0):
        waits = [d for t, d in self.times if t >= since]
        return max(waits) * 1000.0 if waits else float("nan")


def wait_plugged(hub, serials, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = hub.stdout
        if all(f"Device {s} plugged\n" in text for s in serials):
            return time.monotonic()
        time.sleep(0.01)
    raise RuntimeError(f"not every device plugged in {timeout} s")


def bench_arrivals(rig, opts, results):
    """Full-speed devices arriving while a client asks one request after
    the other on a kept connection (a hub of its own, no other device); and
    a hub started with 128 devices plugged, until its first answer."""
    print("\n== arrivals: the longest answer while full-speed devices arrive, and a start with 128 plugged ==")
    out = []
    for count in (16, 128):
        sim = hubtest.Sim(["-q"])
        hub = hubtest.Hub(["-y", "--no_https"], env={"NODEHARBOR_USB_SIM": sim.folder})
        try:
            hub.wait_for(rf"Listening port {HUB_PORT} ")
            serials = [f"ARRIVE{i:02X}-{count:05d}" for i in range(count)]
            with AnswerProbe(hub) as probe:
                time.sleep(0.5)
                t0 = time.monotonic()
                for serial in serials:
                    assert sim.command(f"plug serial={serial} link=fs") == "ok"
                done = wait_plugged(hub, serials, 120)
                time.sleep(0.3)
            row = {"case": f"{count} devices arrive", "devices": count, "seconds": done - t0,
                   "longest_ms": probe.longest_ms(t0), "answers": sum(t >= t0 for t, _ in probe.times)}
        finally:
            hub.stop()
            sim.close()
        out.append(row)
    sim = hubtest.Sim(["-q"])
    serials = [f"ATSTART{i:02X}-00128" for i in range(128)]
    for serial in serials:
        assert sim.command(f"plug serial={serial} link=fs") == "ok"
    t0 = time.monotonic()
    hub = hubtest.Hub(["-y", "--no_https"], env={"NODEHARBOR_USB_SIM": sim.folder})
    try:
        first = None
        while first is None and time.monotonic() - t0 < 60:
            try:
                s = hub.connect(HUB_PORT, timeout=0.2)
                s.sendall(b"GET /info.json HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
                if hubtest.read_to_end(s).startswith(b"HTTP/1.1 200"):
                    first = time.monotonic()
                s.close()
            except OSError:
                time.sleep(0.005)
        with AnswerProbe(hub) as probe:
            done = wait_plugged(hub, serials, 120)
        out.append({"case": "start with 128 plugged", "devices": 128, "seconds": done - t0,
                    "first_answer_s": first - t0, "longest_ms": probe.longest_ms(), "answers": len(probe.times)})
    finally:
        hub.stop()
        sim.close()
    rows = [[r["case"], f"{r['seconds']:.2f}", f"{r['longest_ms']:.1f}", r["answers"],
             f"{r['first_answer_s']:.2f}" if "first_answer_s" in r else "-"] for r in out]
    print_table(["case", "all plugged after s", "longest answer ms", "answers meanwhile", "first answer after s"],
                rows)
    results["arrivals"] = {"runs": out}


class NotificationStream:
    """A client following GET /not.zqb on a plain socket."""

    def __init__(self, rig):
        self.sock = rig.hub.connect(HUB_PORT)
        self.sock.sendall(b"GET /not.zqb HTTP/1.1\r\nHost: bench\r\n\r\n")
        self.buf = b""
        self.pos = 0
        self.wait_for(re.compile(rb"\r\n\r\nQN01@\d+\n"), 15)
        self.pos = len(self.buf)

    def wait_for(self, pattern, timeout):
        """Reads until pattern (bytes or regex) shows after the read position;
        the end of the match becomes the read position."""
        deadline = time.monotonic() + timeout
        while True:
            if isinstance(pattern, bytes):
                at = self.buf.find(pattern, self.pos)
                if at >= 0:
                    self.pos = at + len(pattern)
                    return True
            else:
                m = pattern.search(self.buf, self.pos)
                if m:
                    self.pos = m.end()
                    return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            if not chunk:
                raise RuntimeError("the notification stream ended")
            self.buf += chunk

    def close(self):
        self.sock.close()


def notify_change(rig, stream, serial, text, rng):
    """One value change (text: six characters, unique in the run) written
    to the simulator, awaited as its line on the stream: (when it was
    written, on time.perf_counter, and its latency in ms or None when it
    did not come within 5 s); then a pause of 5-25 ms, so that changes
    come apart, not in a burst."""
    t0 = time.perf_counter()
    rig.sim.proc.stdin.write(f"value serial={serial} id=temperature1 value={text}\n")
    rig.sim.proc.stdin.flush()
    # A compact value line: 'y', the device and function characters, the value.
    took = (time.perf_counter() - t0) * 1000.0 if stream.wait_for(f"{text}\n".encode(), 5) else None
    while rig.sim.read_line() != "ok":
        pass
    time.sleep(rng.uniform(0.005, 0.025))
    return t0, took


def bench_notify(rig, opts, results):
    print("\n== notify: usbsim value change -> line on a GET /not.zqb stream ==")
    stream = NotificationStream(rig)
    rows, out = [], {}
    value = 100000
    rng = random.Random(1)
    for serial in (UL_SERIALS[0], FS_SERIALS[0]):
        link = "fs" if serial in FS_SERIALS else "unlimited"
        samples, missed = [], 0
        for _ in range(opts.changes):
            value += 1
            _, took = notify_change(rig, stream, serial, str(value), rng)
            if took is None:
                missed += 1
            else:
                samples.append(took)
        samples.sort()
        q = statistics.quantiles(samples, n=100, method="inclusive") if len(samples) > 1 else samples * 99
        entry = {"changes": opts.changes, "missed": missed, "median_ms": statistics.median(samples),
                 "p90_ms": q[89], "p99_ms": q[98], "max_ms": samples[-1], "min_ms": samples[0]}
        out[link] = entry
        rows.append([link, len(samples), f"{entry['min_ms']:.2f}", f"{entry['median_ms']:.2f}",
                     f"{entry['p90_ms']:.2f}", f"{entry['p99_ms']:.2f}", f"{entry['max_ms']:.2f}", missed])
    stream.close()
    print_table(["link", "changes", "min ms", "median ms", "p90 ms", "p99 ms", "max ms", "missed"], rows)
    results["notify"] = out
    report_log(rig, "notify", results)


def bench_idle(rig, opts, results):
    print(f"\n== idle: {opts.idle_seconds} s with no clients and four devices plugged ==")
    for serial in [s for s in UL_SERIALS if s in rig.plugged]:
        rig.unplug(serial)
    time.sleep(3)
    pid = rig.hub.pid
    sim_pid = rig.sim.proc.pid
    t0, c0, s0 = time.monotonic(), cpu_ticks(pid), cpu_ticks(sim_pid)
    w0, v0 = context_switches(pid), context_switches(pid, voluntary_only=True)
    time.sleep(opts.idle_seconds)
    elapsed = time.monotonic() - t0
    cpu = (cpu_ticks(pid) - c0) / CLK_TCK
    w1, v1 = context_switches(pid), context_switches(pid, voluntary_only=True)

    def by_role(before, after):
        out = {}
        for tid, n in after.items():
            role = rig.roles.get(tid, "other")
            out[role] = out.get(role, 0) + (n - before.get(tid, 0)) / elapsed
        return out

    wakeups, switches = by_role(v0, v1), by_role(w0, w1)
    entry = {"seconds": elapsed, "devices": len(rig.plugged), "cpu_seconds": cpu,
             "cpu_percent": cpu / elapsed * 100.0, "wakeups_per_second": sum(wakeups.values()),
             "wakeups_by_role": wakeups, "switches_per_second": sum(switches.values()),
             "usbsim_cpu_percent": (cpu_ticks(sim_pid) - s0) / CLK_TCK / elapsed * 100.0}
    split = ", ".join(f"{k} {v:.1f}" for k, v in sorted(wakeups.items(), key=lambda kv: -kv[1]) if v >= 0.05)
    print(f"hub CPU {entry['cpu_seconds']:.2f} s in {elapsed:.0f} s = {entry['cpu_percent']:.2f}% of one core; "
          f"{entry['wakeups_per_second']:.1f} wake-ups/s ({split}), "
          f"{entry['switches_per_second']:.1f} context switches/s in all; "
          f"usbsim itself {entry['usbsim_cpu_percent']:.2f}%")
    results["idle"] = entry
    report_log(rig, "idle", results)


# ---------------------------------------------------------------- callback

def bench_callback(rig, opts, results):
    import cbpeers  # tests/e2e, on the path
    serial = UL_SERIALS[0] if UL_SERIALS[0] in rig.plugged else FS_SERIALS[0]
    link = "fs" if serial in FS_SERIALS else "unlimited"
    print(f"\n== callback: value change on a {link} device -> JSON callback at a recording server ==")
    srv = cbpeers.RecordingServer(rig.hub)
    # The smallest delays: a minimum of 1 s (the setter refuses 0); the
    # maximum far away.
    rig.get(f"/api/network.json?callbackUrl={srv.url('/bench')}&callbackEncoding=JSON&callbackMethod=POST"
            "&callbackMinDelay=1&callbackMaxDelay=600")
    srv.wait_requests(1, timeout=15)  # the first one, right after the setting
    samples, missed = [], 0
    changes = 8 if opts.quick else 40
    for i in range(changes):
        # The minimum delay has passed since the last callback: only the
        # engine's reaction is measured, not the delay it must keep.
        with srv.cond:
            last = srv.arrivals[-1]
            seen = len(srv.requests)
        time.sleep(max(0.0, last + 1.2 - time.monotonic()))
        text = f"{50 + (i + 1) / 1000:.3f}"
        needle = f'"{text}"'.encode()
        t0 = time.monotonic()
        rig.sim.proc.stdin.write(f"value serial={serial} id=temperature1 value={text}\n")
        rig.sim.proc.stdin.flush()
        with srv.cond:
            ok = srv.cond.wait_for(lambda: any(needle in r.body for r in srv.requests[seen:]), 5)
            if ok:
                k = next(k for k in range(seen, len(srv.requests)) if needle in srv.requests[k].body)
                samples.append((srv.arrivals[k] - t0) * 1000.0)
        missed += 0 if ok else 1
        while rig.sim.read_line() != "ok":
            pass
    entry = {"link": link, "changes": changes, "missed": missed}
    if samples:
        samples.sort()
        q = statistics.quantiles(samples, n=100, method="inclusive") if len(samples) > 1 else samples * 99
        entry.update(median_ms=statistics.median(samples), p99_ms=q[98], min_ms=samples[0], max_ms=samples[-1])
        print_table(["link", "changes", "min ms", "median ms", "p99 ms", "max ms", "missed"],
                    [[link, len(samples), f"{entry['min_ms']:.2f}", f"{entry['median_ms']:.2f}",
                      f"{entry['p99_ms']:.2f}", f"{entry['max_ms']:.2f}", missed]])
    # Idle with callbacks configured: nothing changes, the maximum delay is
    # far away; the callback thread only waits.
    seconds = opts.idle_seconds // 2
    roles = thread_roles(rig.hub.pid)
    cb = [tid for tid, role in roles.items() if role == "callback"]
    time.sleep(1.2)
    before = len(srv.requests)
    t0 = time.monotonic()
    ticks0 = {t: cpu_ticks(f"{rig.hub.pid}/task/{t}") for t in cb}
    v0 = context_switches(rig.hub.pid, voluntary_only=True)
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    v1 = context_switches(rig.hub.pid, voluntary_only=True)
    ticks = sum(cpu_ticks(f"{rig.hub.pid}/task/{t}") - ticks0[t] for t in cb)
    entry["idle"] = {"seconds": elapsed, "callback_threads_found": len(cb),
                     "cpu_percent": ticks / CLK_TCK / elapsed * 100.0,
                     "wakeups_per_second": sum(v1.get(t, 0) - v0.get(t, 0) for t in cb) / elapsed,
                     "callbacks_meanwhile": len(srv.requests) - before}
    idle = entry["idle"]
    print(f"idle {elapsed:.0f} s with callbacks configured: callback thread CPU {idle['cpu_percent']:.3f}% of a core, "
          f"{idle['wakeups_per_second']:.1f} wake-ups/s, {idle['callbacks_meanwhile']} callbacks meanwhile"
          + ("" if cb else " (callback thread not found)"))
    rig.get("/api/network.json?callbackUrl=&callbackMinDelay=3")
    srv.close()
    # The API encoding, on a hub of its own with its four devices of
    # fourteen functions, beside an outside client (bench/cbapi.py).
    import cbapi
    entry["api"] = cbapi.bench(3 if opts.quick else 7)["hub"]
    results["callback"] = entry
    report_log(rig, "callback", results)


# ---------------------------------------------------------------- WebSocket

class WsLoad:
    """One WebSocket connection (the e2e tests' client codec, which masks its
    frames as a client must) that keeps a relayed request in flight on each
    of its first `streams` tcpchans, each ended asynchronously (the
    stream-header byte, TCP_DATA and TCP_ASYNCCLOSE framing of the hub's
    sub-protocol)."""

    def __init__(self, rig, path, streams):
        self.peer = Peer(rig.hub)
        self.request = f"GET {path} HTTP/1.1\r\n\r\n".encode()
        self.streams = streams
        self.latencies = []
        self.errors = 0
        self.peer.frame_of(lambda h: h == 0x28)  # the announce
        self.peer.send(0x28, bytes([5, 2, 0, 0]) + bytes(24))
        self.peer.frame_of(lambda h: h == 0x28)  # the answer

    def _start(self, t):
        self.started[t] = time.perf_counter()
        self.peer.send(0x48 | t, self.request + bytes([0x31 + t]))

    def run(self, seconds):
        self.started = {}
        self.replies = {t: b"" for t in range(self.streams)}
        end = time.perf_counter() + seconds
        for t in range(self.streams):
            self._start(t)
        while self.started:
            op, payload = self.peer.frame()
            if op != 0x82 or not payload:
                continue
            kind, t = payload[0] >> 3, payload[0] & 7
            if t not in self.started or kind not in (1, 9):
                continue
            if kind == 1:
                self.replies[t] += payload[1:]
                continue
            self.replies[t] += payload[1:-1]
            self.latencies.append((time.perf_counter() - self.started.pop(t)) * 1e6)
            if not self.replies[t].startswith(b"HTTP/1.1 200"):
                self.errors += 1
            self.replies[t] = b""
            if time.perf_counter() < end:
                self._start(t)
        self.peer.sock.close()


def ws_run(rig, path, streams, seconds):
    """Relayed requests over ceil(streams / 4) connections of at most four
    sub-streams each."""
    loads = []
    left = streams
    while left > 0:
        loads.append(WsLoad(rig, path, min(4, left)))
        left -= 4
    w0 = sum(context_switches(rig.hub.pid, voluntary_only=True).values())
    meter = CpuMeter([rig.hub.pid], rig.roles).start()
    t0 = time.perf_counter()
    threads = [threading.Thread(target=load.run, args=(seconds,)) for load in loads]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    elapsed = time.perf_counter() - t0
    cpu = meter.stop()
    woken = sum(context_switches(rig.hub.pid, voluntary_only=True).values()) - w0
    split = meter.split()
    lat = sorted(x for load in loads for x in load.latencies)
    return {"case": f"WebSocket, {streams} sub-stream{'s' if streams > 1 else ''}", "streams": streams,
            "connections": len(loads), "requests": len(lat), "errors": sum(load.errors for load in loads),
            "rps": len(lat) / elapsed, "p50_us": lat[len(lat) // 2], "p99_us": lat[int(len(lat) * 0.99)],
            "max_us": lat[-1], "cpu": cpu, "cpu_split": split,
            "cpu_us_per_request": meter.cpu_seconds * 1e6 / max(1, len(lat)),
            "wakeups_per_request": woken / max(1, len(lat))}


def bench_ws(rig, opts, results):
    print("\n== ws: relayed requests over WebSocket sub-streams beside plain HTTP keep-alive ==")
    path = f"/bySerial/{UL_SERIALS[0]}/api/module.json"
    rows, out = [], []
    for n in (1, 4, 8):
        r = wrk(rig, f"http://127.0.0.1:{HUB_PORT}", n, min(n, 4), opts.seconds, [path],
                meter_pids=[rig.hub.pid], roles=rig.roles)
        r.update(case=f"HTTP keep-alive, {n} connection{'s' if n > 1 else ''}", streams=n)
        out.append(r)
        rows.append([r["case"], f"{r['rps']:.0f}", f"{ms(r['p50_us']):.2f}", f"{ms(r['p99_us']):.2f}",
                     f"{ms(r['max_us']):.1f}", f"{r['cpu']:.0f}% ({r['cpu_split']})", *per_request(r),
                     error_text(r)])
        w = ws_run(rig, path, n, opts.seconds)
        out.append(w)
        rows.append([w["case"], f"{w['rps']:.0f}", f"{ms(w['p50_us']):.2f}", f"{ms(w['p99_us']):.2f}",
                     f"{ms(w['max_us']):.1f}", f"{w['cpu']:.0f}% ({w['cpu_split']})", *per_request(w),
                     str(w["errors"]) if w["errors"] else ""])
    print_table(["case (unlimited link, 1 device)", "req/s", "p50 ms", "p99 ms", "max ms", "hub CPU (by thread)",
                 "CPU us/req", "wake-ups/req", "errors"], rows)
    print("(the WebSocket client is Python, the HTTP client wrk)")
    results["ws"] = {"runs": out}
    report_log(rig, "ws", results)


BENCHMARKS = {"relay": bench_relay, "serve": bench_serve, "files": bench_files, "notify": bench_notify, "ws": bench_ws,
              "callback": bench_callback, "idle": bench_idle, "arrivals": bench_arrivals}


# ---------------------------------------------------------------- main

def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    # How late a 1 ms sleep wakes up: every paced or waiting thread here
    # (usbsim's frames, the hub's waits, wrk) pays that in its tail.
    late = []
    for _ in range(500):
        t0 = time.perf_counter()
        time.sleep(0.001)
        late.append((time.perf_counter() - t0) * 1000.0 - 1.0)
    late.sort()
    return {"nproc": os.cpu_count(), "cpu": model, "date": time.strftime("%Y-%m-%d %H:%M:%S %Z"),
            "load_at_start": load, "kernel": os.uname().release,
            "sleep_1ms_late_p50_ms": late[len(late) // 2], "sleep_1ms_late_p99_ms": late[int(len(late) * 0.99)]}


def per_request(r):
    """The CPU and wake-up cells of a measured row: CPU time of the measured
    processes per request (the hub's threads together, or nginx's master and
    worker) and their wake-ups per request; "-" where nothing was metered."""
    if "cpu_us_per_request" not in r:
        return ["-", "-"]
    return [f"{r['cpu_us_per_request']:.0f}", f"{r['wakeups_per_request']:.2f}"]


def summary(results):
    print("\n== summary ==")
    rows = []
    relay = results.get("relay")
    if relay and relay.get("available"):
        for r in relay["runs"]:
            share = f"{r['fraction']:.0%} of the link's limit" if "fraction" in r else "-"
            if r["case"].startswith("direct, no hub"):
                share += " (no hub)"
            rows.append(["relay", f"{r['link']}, {r['case']}", f"{r['rps']:.0f}", f"{ms(r['p50_us']):.2f}",
                         f"{ms(r['p99_us']):.2f}", *per_request(r), share])
    elif relay:
        rows.append(["relay", "not measured", "-", "-", "-", "-", "-", f"hub answered {relay['status']}"])
    serve = results.get("serve")
    if serve:
        ratio = {x["connections"]: x for x in serve["ratios"]}
        by = {(r["case"], r["connections"]): r for r in serve["runs"]}

        def beside(peer, conns):
            p = by.get((peer, conns))
            return f"; nginx {peer.split(', ')[1]}: {p['cpu_us_per_request']:.0f} us/req" if p else ""

        for r in serve["runs"]:
            note = ""
            c = r["connections"]
            if r["case"] == "hub /api/module.json":
                x = ratio[c]
                note = (f"hub/nginx {x['api_vs_nginx_kept']:.2f} (kept), {x['api_vs_nginx_closing']:.2f} (closing)"
                        + beside("nginx, closing each", c))
            elif r["case"] == "hub web-root file":
                note = f"hub/nginx {ratio[c]['file_vs_nginx_kept']:.2f} (kept)" + beside("nginx, kept connections", c)
            rows.append(["serve", f"{r['case']}, {c} conn", f"{r['rps']:.0f}",
                         f"{ms(r['p50_us']):.3f}", f"{ms(r['p99_us']):.3f}", *per_request(r), note])
    files = results.get("files")
    if files:
        ratio = {(x["file"], x["connections"]): x["hub_vs_nginx"] for x in files["ratios"]}
        for r in files["runs"]:
            note = f"hub/nginx {ratio[(r['file'], r['connections'])]:.2f} (kept)" if r["server"] == "hub" else ""
            rows.append(["files", f"{r['case']} ({r['bytes']} B), {r['connections']} conn", f"{r['rps']:.0f}",
                         f"{ms(r['p50_us']):.3f}", f"{ms(r['p99_us']):.3f}", *per_request(r), note])
    for link, n in (results.get("notify") or {}).items():
        rows.append(["notify", f"{link} device, {n['changes']} changes", "-", f"{n['median_ms']:.2f}",
                     f"{n['p99_ms']:.2f}", "-", "-", f"max {n['max_ms']:.1f} ms, missed {n['missed']}"])
    for r in (results.get("ws") or {}).get("runs", []):
        note = f"max {ms(r['max_us']):.1f} ms" if "max_us" in r else ""
        rows.append(["ws", r["case"], f"{r['rps']:.0f}", f"{ms(r['p50_us']):.2f}", f"{ms(r['p99_us']):.2f}",
                     *per_request(r), note])
    for r in (results.get("arrivals") or {}).get("runs", []):
        first = f", first answer after {r['first_answer_s']:.2f} s" if "first_answer_s" in r else ""
        rows.append(["arrivals", r["case"], "-", "-", "-", "-", "-",
                     f"longest answer {r['longest_ms']:.1f} ms, all plugged after {r['seconds']:.2f} s{first}"])
    cb = results.get("callback")
    if cb and "median_ms" in cb:
        rows.append(["callback", f"{cb['link']} device, {cb['changes']} changes", "-", f"{cb['median_ms']:.2f}",
                     f"{cb['p99_ms']:.2f}", "-", "-", f"idle: callback thread CPU {cb['idle']['cpu_percent']:.3f}%, "
                     f"{cb['idle']['wakeups_per_second']:.1f} wake-ups/s"])
    if cb and "api" in cb:
        api = cb["api"]
        rows.append(["callback", f"TESSA_API, {api['rounds']} callbacks", "-", f"{api['callback_median_s'] * 1e3:.1f}",
                     "-", "-", "-", f"outside client {api['outside_median_s'] * 1e3:.1f} ms (median)"])
    idle = results.get("idle")
    if idle:
        rows.append(["idle", f"{idle['devices']} devices, {idle['seconds']:.0f} s", "-", "-", "-", "-", "-",
                     f"CPU {idle['cpu_percent']:.2f}%, {idle['wakeups_per_second']:.1f} wake-ups/s"])
    mem = results["memory"]
    first, last = mem[0], mem[-1]
    rows.append(["memory", f"VmRSS {first['when']} -> {last['when']}", "-", "-", "-", "-", "-",
                 f"{first['VmRSS']} -> {last['VmRSS']} KiB (peak {last['VmHWM']}), "
                 f"fds {first['fds']} -> {last['fds']}"])
    print_table(["benchmark", "case", "req/s", "p50 ms", "p99 ms", "CPU us/req", "wake-ups/req", "notes"], rows)
    print("(CPU us/req: the hub's threads together, or nginx's master and worker, per request;"
          " wake-ups/req: their voluntary context switches)")


def key_figures(res):
    """The figures the targets are set in, of one round: {name: value}."""
    out = {}
    serve = res.get("serve")
    if serve:
        for x in serve["ratios"]:
            c = x["connections"]
            out[f"serve {c:>2} conn: /api / nginx closing"] = x["api_vs_nginx_closing"]
            if "file_vs_nginx_kept" in x:
                out[f"serve {c:>2} conn: file / nginx kept"] = x["file_vs_nginx_kept"]
        for r in serve["runs"]:
            out[f"serve {r['connections']:>2} conn: {r['case']}, CPU us/req"] = r["cpu_us_per_request"]
            out[f"serve {r['connections']:>2} conn: {r['case']}, wake-ups/req"] = r["wakeups_per_request"]
            if r["connections"] == 16 and r["case"].startswith("hub"):
                out[f"serve 16 conn: {r['case']}, max ms"] = ms(r["max_us"])
    for x in (res.get("files") or {}).get("ratios", []):
        out[f"files /{x['file']}, {x['connections']:>2} conn: hub / nginx kept"] = x["hub_vs_nginx"]
    for r in (res.get("files") or {}).get("runs", []):
        if r["server"] == "hub":
            out[f"files /{r['file']}, {r['connections']:>2} conn: hub CPU us/req"] = r["cpu_us_per_request"]
    relay = res.get("relay")
    if relay and relay.get("available"):
        direct = {r["link"]: r for r in relay["runs"] if r["case"] == "direct, no hub"}
        for r in relay["runs"]:
            if r["case"].startswith("direct, no hub"):
                if "fraction" in r:
                    out[f"relay {r['link']}, {r['case']}: of the link"] = r["fraction"]
                continue
            name = f"relay {r['link']}, {r['case']}"
            base = direct[r["link"]]
            if r["link"] == "fs":
                out[f"{name}: of the link"] = r["fraction"]
            elif r["case"].endswith("per request"):
                # per request against per request
                out[f"{name}: added p50 ms"] = ms(r["p50_us"] - base["p50_us"])
                out[f"{name}: added p99 ms"] = ms(r["p99_us"] - base["p99_us"])
                out[f"{name}: added p99 ms, both by wrk's rule"] = ms(r["p99_wrk_rule_us"] - base["p99_wrk_rule_us"])
            else:
                out[f"{name}: added p50 ms"] = ms(r["p50_us"] - base["p50_us"])
                # wrk's p99 (its rule) less the baseline's per-request p99,
                # as the figure has always been taken; and like with like
                out[f"{name}: added p99 ms"] = ms(r["p99_us"] - base["p99_us"])
                out[f"{name}: added p99 ms, both by wrk's rule"] = ms(r["p99_us"] - base["p99_wrk_rule_us"])
            out[f"{name}: CPU us/req"] = r["cpu_us_per_request"]
            out[f"{name}: wake-ups/req"] = r["wakeups_per_request"]
    for link, n in (res.get("notify") or {}).items():
        out[f"notify {link}: median ms"] = n["median_ms"]
        out[f"notify {link}: p99 ms"] = n["p99_ms"]
        out[f"notify {link}: max ms"] = n["max_ms"]
    for r in (res.get("ws") or {}).get("runs", []):
        out[f"ws {r['case']}: p50 ms"] = ms(r["p50_us"])
        out[f"ws {r['case']}: p99 ms"] = ms(r["p99_us"])
        if "cpu_us_per_request" in r:
            out[f"ws {r['case']}: CPU us/req"] = r["cpu_us_per_request"]
    for r in (res.get("arrivals") or {}).get("runs", []):
        out[f"arrivals, {r['case']}: longest answer ms"] = r["longest_ms"]
        if "first_answer_s" in r:
            out[f"arrivals, {r['case']}: first answer s"] = r["first_answer_s"]
    cb = res.get("callback")
    if cb and "median_ms" in cb:
        out["callback: p99 ms"] = cb["p99_ms"]
        out["callback idle: wake-ups/s"] = cb["idle"]["wakeups_per_second"]
    idle = res.get("idle")
    if idle:
        out["idle: CPU % of a core"] = idle["cpu_percent"]
        out["idle: wake-ups/s"] = idle["wakeups_per_second"]
    return out


def spread(rounds):
    """Median and range of each key figure over the rounds."""
    figures = [key_figures(r) for r in rounds]
    names = [n for n in figures[0] if all(n in f for f in figures)]
    rows = []
    for n in names:
        values = sorted(f[n] for f in figures)
        rows.append([n, f"{statistics.median(values):.3g}", f"{values[0]:.3g}", f"{values[-1]:.3g}",
                     " ".join(f"{f[n]:.3g}" for f in figures)])
    print(f"\n== spread over {len(rounds)} rounds ==")
    print_table(["figure", "median", "min", "max", "rounds in order"], rows)
    return {n: [f[n] for f in figures] for n in names}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("only", nargs="*", metavar="BENCHMARK",
                    help=f"benchmarks to run, of {', '.join(BENCHMARKS)} (default: all, in that order)")
    ap.add_argument("--quick", action="store_true", help="short runs, for a check that everything works")
    ap.add_argument("--json", metavar="FILE", help="also write every figure to FILE")
    ap.add_argument("--repeat", type=int, default=1, metavar="N",
                    help="run the benchmarks N times on the same hub and give the spread of the key figures")
    opts = ap.parse_args()
    unknown = [n for n in opts.only if n not in BENCHMARKS]
    if unknown:
        ap.error(f"unknown benchmark {', '.join(unknown)}; there are {', '.join(BENCHMARKS)}")
    names = [n for n in BENCHMARKS if not opts.only or n in opts.only]
    opts.seconds = 3 if opts.quick else 10
    opts.changes = 50 if opts.quick else 300
    opts.idle_seconds = 10 if opts.quick else 60
    if os.geteuid() != 0:
        sys.exit("the benchmarks need root: the hub runs in its own network namespace")
    for tool in ("wrk", "nginx", "nsenter", "unshare"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run bench/setup.sh")

    results = {"machine": machine(), "quick": opts.quick, "memory": []}
    m = results["machine"]
    print(f"machine: {m['nproc']} CPUs, {m['cpu']}, load {m['load_at_start']}, {m['date']}; a 1 ms sleep wakes "
          f"{m['sleep_1ms_late_p50_ms']:.2f} ms late (p50), {m['sleep_1ms_late_p99_ms']:.2f} ms (p99)")
    print(f"hub: {os.environ['NODEHARBOR_BIN']}  runs: {opts.seconds} s each  mode: {'quick' if opts.quick else 'full'}")
    rig = Rig()
    try:
        def remember(when):
            entry = dict(memory(rig.hub.pid), when=when)
            results["memory"].append(entry)
            print(f"memory {when}: VmRSS {entry['VmRSS']} KiB, peak {entry['VmHWM']} KiB, "
                  f"{entry['Threads']} threads, {entry['fds']} fds")

        rig.new_log()
        remember("start")
        rounds = []
        for i in range(max(1, opts.repeat)):
            if opts.repeat > 1:
                print(f"\n######## round {i + 1} of {opts.repeat}")
            res = {}
            rig.replug_missing()
            for name in names:
                BENCHMARKS[name](rig, opts, res)
                remember(f"after {name}" + (f" ({i + 1})" if opts.repeat > 1 else ""))
                if rig.hub.proc.poll() is not None:
                    raise RuntimeError(f"the hub ended during {name}: {rig.hub.stderr}")
            rounds.append(res)
        results.update(rounds[-1])
        if len(rounds) > 1:
            results["rounds"] = rounds
            results["spread"] = spread(rounds)
        with open("/proc/loadavg") as f:
            results["machine"]["load_at_end"] = " ".join(f.read().split()[:3])
        summary(results)
        print(f"load average at start {m['load_at_start']}, at end {m['load_at_end']}")
    finally:
        rig.close()
        # A sanitizer build of the hub (NODEHARBOR_BIN) reports here at exit.
        err = rig.hub.stderr.strip()
        if err:
            print("\nhub's standard error:\n" + err[-6000:])
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
