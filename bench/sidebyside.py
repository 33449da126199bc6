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

(Not for tails on a loaded machine: see docs/PERFORMANCE.md; and never
SCHED_FIFO, whose throttle stalls a busy CPU for 50 ms each second.)
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nhbench  # noqa: E402
import hubtest  # noqa: E402  (nhbench put tests/e2e on the path)

FIGURES = ("rps", "hub_us", "wake", "wrk_us", "p99", "max")


def pin(pid, cpus):
    subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], stdout=subprocess.DEVNULL)
    for tid in os.listdir(f"/proc/{pid}/task"):
        subprocess.run(["renice", "-n", "-20", "-p", tid], stdout=subprocess.DEVNULL)


def start_rig(binary, cpus):
    hubtest.HUB_BIN = os.path.abspath(binary)  # the hub runs in its own folder
    rig = nhbench.Rig()
    pin(rig.hub.pid, cpus)
    pin(rig.sim.proc.pid, cpus)
    base = rig.ns
    rig.ns = lambda argv: base(["nice", "-n", "-20", "taskset", "-c", cpus, *argv])
    return rig


def run(rig, conns, seconds, path):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = nhbench.wrk(rig, f"http://127.0.0.1:{nhbench.HUB_PORT}", conns, min(conns, 2), seconds, [path],
                    meter_pids=[rig.hub.pid], roles=rig.roles)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    wrk_s = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return dict(rps=r["rps"], hub_us=r["cpu_us_per_request"], wake=r["wakeups_per_request"],
                wrk_us=wrk_s * 1e6 / max(1, r["requests"]), p99=r["p99_us"] / 1e3, max=r["max_us"] / 1e3,
                split=r["cpu_split"])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs=2, metavar="NAME=BINARY")
    ap.add_argument("--cpus", default="0,1")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--connections", default="16,1", help="comma-separated, in the order run")
    ap.add_argument("--path", default="/api/module.json")
    ap.add_argument("--json", metavar="FILE")
    opts = ap.parse_args()
    builds = dict(b.split("=", 1) for b in opts.builds)
    conn_list = [int(c) for c in opts.connections.split(",")]
    rigs = {}
    out = {name: {c: [] for c in conn_list} for name in builds}
    try:
        for name, binary in builds.items():
            rigs[name] = start_rig(binary, opts.cpus)
        for i in range(opts.rounds):
            order = list(builds) if i % 2 == 0 else list(builds)[::-1]
            for conns in conn_list:
                for name in order:
                    row = run(rigs[name], conns, opts.seconds, opts.path)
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
        for rig in rigs.values():
            rig.close()
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
