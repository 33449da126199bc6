#!/usr/bin/env python3
"""Two hub builds side by side on a few CPUs: each in its own bench rig
(namespace, eight simulated devices), wrk against each in turn (the order
swapped every round), everything pinned to the given CPUs and at nice -20
so that other work on the machine disturbs the figures less. Prints every
run and the medians [lowest-highest] of rate, the hub's CPU time and
wake-ups per request, wrk's CPU time per request (from the children's
resource usage), p99 and maximum. Root, like bench/run.sh.

    bench/sidebyside.py --cpus 0,1 --rounds 5 --seconds 8 \\
        before=/path/to/nodeharbor after=build/nodeharbor

    bench/sidebyside.py --idle-devices 119 --file 1024 none=build/nodeharbor
    bench/sidebyside.py --file 102400 --nginx one=build/nodeharbor

--idle-devices N plugs N more simulated devices (unlimited links, idle)
into every rig before its hub starts; --file SIZE puts a file of SIZE
random bytes in each web root (with --stored: uploaded to each hub's
flash filesystem) and asks for it; --nginx runs nginx (one
worker, the rig's web root, sendfile on) beside the builds as one more
column, pinned alike. A single build is allowed (with --nginx, or to read
one hub's figures).

(Not for tails on a loaded machine: see docs/PERFORMANCE.md; and never
SCHED_FIFO, whose throttle stalls a busy CPU for 50 ms each second.)
"""
import argparse
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nhbench  # noqa: E402
import hubtest  # noqa: E402  (nhbench put tests/e2e on the path)

FIGURES = ("rps", "hub_us", "wake", "wrk_us", "p99", "max")


def pin(pid, cpus):
    subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], stdout=subprocess.DEVNULL)
    for tid in os.listdir(f"/proc/{pid}/task"):
        subprocess.run(["renice", "-n", "-20", "-p", tid], stdout=subprocess.DEVNULL)


def upload(rig, name, data):
    """Stores a file in the hub's flash filesystem through upload.html."""
    path = os.path.join(rig.workdir, name)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(rig.workdir, 0o755)
    r = subprocess.run(rig.ns(["curl", "-s", "-S", "-i", "--max-time", "120", "-F", f"{name}=@{path}",
                               f"http://127.0.0.1:{nhbench.HUB_PORT}/upload.html"]), capture_output=True)
    # Stored: a 200 whose body is empty (a failure says so in the body).
    assert r.returncode == 0 and b"HTTP/1.1 200" in r.stdout and r.stdout.endswith(b"\r\n\r\n"), r.stdout[-300:]
    os.unlink(path)


def start_rig(binary, cpus, idle_devices=0, files=None, stored=False):
    hubtest.HUB_BIN = os.path.abspath(binary)  # the hub runs in its own folder
    extra = [f"BENCHID{i // 100}-{i % 100:05d}" for i in range(idle_devices)]
    rig = nhbench.Rig(extra_serials=extra)
    for name, data in (files or {}).items():
        if stored:
            upload(rig, name, data)
            continue
        with open(os.path.join(rig.webroot, name), "wb") as f:
            f.write(data)
    pin(rig.hub.pid, cpus)
    pin(rig.sim.proc.pid, cpus)
    base = rig.ns
    rig.ns = lambda argv: base(["nice", "-n", "-20", "taskset", "-c", cpus, *argv])
    return rig


def start_nginx(rig, files, cpus):
    rig.start_nginx(b"{}", files)
    deadline = time.monotonic() + 5
    while not nhbench.children(rig.nginx.pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    pids = [rig.nginx.pid, *nhbench.children(rig.nginx.pid)]
    for pid in pids:
        pin(pid, cpus)
    return pids


def run(rig, conns, seconds, path, nginx_pids=None, perf_file=None):
    recorder = None
    if perf_file:  # the hub's stacks over the run (perf report -i FILE)
        recorder = subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(rig.hub.pid), "-o", perf_file, "--",
                                     "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    port = nhbench.NGINX_KEEP_PORT if nginx_pids else nhbench.HUB_PORT
    pids = nginx_pids or [rig.hub.pid]
    r = nhbench.wrk(rig, f"http://127.0.0.1:{port}", conns, min(conns, 2), seconds, [path], meter_pids=pids,
                    roles=None if nginx_pids else rig.roles)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if recorder:
        recorder.wait()
    wrk_s = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return dict(rps=r["rps"], hub_us=r["cpu_us_per_request"], wake=r["wakeups_per_request"],
                wrk_us=wrk_s * 1e6 / max(1, r["requests"]), p99=r["p99_us"] / 1e3, max=r["max_us"] / 1e3,
                split=r.get("cpu_split", "-"), errors=nhbench.error_text(r))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", metavar="NAME=BINARY")
    ap.add_argument("--cpus", default="0,1")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--connections", default="16,1", help="comma-separated, in the order run")
    ap.add_argument("--path", default="/api/module.json")
    ap.add_argument("--json", metavar="FILE")
    ap.add_argument("--idle-devices", type=int, default=0, metavar="N")
    ap.add_argument("--file", type=int, metavar="SIZE", help="ask for a web-root file of SIZE bytes")
    ap.add_argument("--nginx", action="store_true", help="nginx beside the builds (with --file)")
    ap.add_argument("--stored", action="store_true", help="--file uploaded to the hub's flash, not in its web root")
    ap.add_argument("--perf", metavar="FOLDER", help="perf record each hub's first round into FOLDER")
    opts = ap.parse_args()
    builds = dict(b.split("=", 1) for b in opts.builds)
    files = {}
    if opts.file is not None:
        name = f"file{opts.file}.bin"
        files[name] = random.Random(56).randbytes(opts.file)
        opts.path = "/" + name
    nginx_pids = None
    conn_list = [int(c) for c in opts.connections.split(",")]
    rigs = {}
    out = {name: {c: [] for c in conn_list} for name in builds}
    try:
        for name, binary in builds.items():
            rigs[name] = start_rig(binary, opts.cpus, opts.idle_devices, files, opts.stored)
        for name, rig in rigs.items():
            status, head, body = rig.get(opts.path)
            assert status == 200 and (not files or body == files[opts.path[1:]]), f"{name}: {status} {head}"
        if opts.nginx:
            first = next(iter(rigs.values()))
            nginx_pids = start_nginx(first, files, opts.cpus)
            builds["nginx"] = None
            rigs["nginx"] = first
            out["nginx"] = {c: [] for c in conn_list}
        time.sleep(3.5)  # the hub keeps a file's tag once it is 3 s unchanged
        for i in range(opts.rounds):
            order = list(builds) if i % 2 == 0 else list(builds)[::-1]
            for conns in conn_list:
                for name in order:
                    perf = (os.path.join(opts.perf, f"{name}-{conns}.data")
                            if opts.perf and i == 0 and name != "nginx" else None)
                    row = run(rigs[name], conns, opts.seconds, opts.path, nginx_pids if name == "nginx" else None,
                              perf)
                    out[name][conns].append(row)
                    print(f"round {i + 1} {conns:>2} conns {name:8}: " +
                          " ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}" for k, v in row.items()),
                          flush=True)
        print("medians [lowest-highest]:")
        for conns in conn_list:
            for name in builds:
                rows = out[name][conns]
                print(f"{conns:>2} conns {name:8}: " + " ".join(
                    f"{k} {statistics.median(r[k] for r in rows):.2f} "
                    f"[{min(r[k] for r in rows):.2f}-{max(r[k] for r in rows):.2f}]" for k in FIGURES))
    finally:
        for rig in set(rigs.values()):
            rig.close()
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
