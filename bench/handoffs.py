#!/usr/bin/env python3
"""What the slow requests of one kept connection waited on, from a
`perf sched record` of the whole machine (`-a`) while a client sent one
request at a time through the hub (wrk -c1, or bench/kept_client.c).

    handoffs.py sched.data CLIENT_COMM HUB_PID SIM_PID [--slow MS] [--show N]

A request is the time between two wake-ups of the hub's network thread
by the client (the request's bytes arriving). For every request slower
than --slow (1 ms), the time of the watched threads (the hub's, the
simulator's, the client's) inside it is split into:
  busy CPU   runnable, on a CPU that ran another task (which ones: top)
  idle CPU   runnable on a CPU that was idle: the wake-up of a halted
             virtual CPU
  long run   on a CPU for more than 0.2 ms at a stretch (the hub does no
             such work per request: time taken from the virtual CPU by
             the host, or interrupts)
  asleep     none of them runnable or running: a time-out, a pacing rule
             or a lost wake-up would show here
and the gaps of more than 0.3 ms between the hand-offs (each wake-up of
one watched thread by another) are charged to the thread that was to act
next. The percentiles are given raw and by wrk's rule (see
nhbench.wrk_rule_percentile: time-weighted, as wrk reports them).
"""
import argparse
import bisect
import collections
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nhbench import wrk_rule_percentile  # noqa: E402

LINE = re.compile(r"\s*([\d.]+)\s+\[(\d+)\]\s+(\S+)\s+(.*)$")
NAME = re.compile(r"(.*)\[(\d+)(?:/(\d+))?\]$")


def ids(name):
    """(comm, tid, pid) of a timehist task name."""
    m = NAME.match(name)
    return (m[1], m[2], m[3] or m[2]) if m else (name, None, None)


def parse(data, client, pids):
    out = subprocess.run(["perf", "sched", "timehist", "-w", "-i", data], capture_output=True, text=True).stdout
    watched = lambda comm, pid: pid in pids or comm == client  # noqa: E731
    segs, wakes, starts = [], [], []
    last_on = {}  # cpu -> (task, end of its run)
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        t, cpu, name, rest = float(m[1]) * 1e3, int(m[2]), m[3], m[4]
        comm, tid, pid = ids(name)
        if "awakened:" in rest:
            wcomm, wtid, wpid = ids(rest.split("awakened:")[1].strip())
            if watched(comm, pid) and watched(wcomm, wpid):
                wakes.append((t, f"{comm}[{tid}]", f"{wcomm}[{wtid}]"))
                if comm == client and wpid in pids:
                    starts.append(t)
            continue
        f = rest.split()
        try:
            wait, delay, run = float(f[0]), float(f[1]), float(f[2])
        except (IndexError, ValueError):
            continue
        began = t - run
        prev = last_on.get(cpu, ("?", 0.0))
        if watched(comm, pid) and wait > 0:
            runnable = began - delay
            before = "idle" if prev[0] == "<idle>" or prev[1] < runnable else re.sub(r"\[.*", "", prev[0])
            segs.append((runnable, began, t, f"{comm}[{tid}]", before))
        elif watched(comm, pid):
            segs.append((began, began, t, f"{comm}[{tid}]", "idle"))
        last_on[cpu] = (name, t)
    return segs, wakes, starts


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("data")
    ap.add_argument("client", help="the client's command name (wrk, kept_client)")
    ap.add_argument("hub", help="the hub's pid")
    ap.add_argument("sim", help="the simulator's pid")
    ap.add_argument("--slow", type=float, default=1.0, help="ms")
    ap.add_argument("--show", type=int, default=8, help="chains of the slowest requests to print")
    o = ap.parse_args()
    segs, wakes, starts = parse(o.data, o.client, {o.hub, o.sim})
    lat = [(b - a, a, b) for a, b in zip(starts, starts[1:])]
    if not lat:
        sys.exit("no requests found: is the client's name right?")
    values = sorted(x[0] * 1e3 for x in lat)
    n = len(values)
    span = (starts[-1] - starts[0]) * 1e3
    print(f"{n} requests: p50 {values[n // 2] / 1e3:.3f} ms, p99 {values[int(n * 0.99)] / 1e3:.3f} ms raw, "
          f"{wrk_rule_percentile(values, span, 0.99) / 1e3:.3f} ms by wrk's rule; max {values[-1] / 1e3:.2f} ms")
    segs.sort()
    seg_starts = [s[0] for s in segs]
    wake_times = [w[0] for w in wakes]
    slow = sorted((x for x in lat if x[0] >= o.slow), reverse=True)
    kinds = collections.Counter()
    behind = collections.Counter()
    charged = collections.Counter()
    for d, a, b in slow:
        covered = []
        lo = bisect.bisect_left(seg_starts, a - 50.0)
        for runnable, began, end, who, before in segs[lo:]:
            if runnable > b:
                break
            wait = min(b, began) - max(a, runnable)
            if wait > 0:
                key = "idle CPU" if before == "idle" else "busy CPU"
                kinds[key] += wait
                if key == "busy CPU":
                    behind[before] += wait
                covered.append((max(a, runnable), min(b, began)))
            ran = min(b, end) - max(a, began)
            if ran > 0:
                if end - began > 0.2:
                    kinds["long run"] += ran
                covered.append((max(a, began), min(b, end)))
        # asleep: the interval less the union of what was covered
        covered.sort()
        busy, edge = 0.0, a
        for x, y in covered:
            if y > edge:
                busy += y - max(x, edge)
                edge = y
        kinds["asleep"] += max(0.0, d - busy)
        i, j = bisect.bisect_left(wake_times, a), bisect.bisect_right(wake_times, b)
        prev = a
        for t, waker, woken in wakes[i:j]:
            if t - prev > 0.3:
                charged[waker] += t - prev
            prev = t
    total = sum(x[0] for x in slow)
    print(f"{len(slow)} requests of {o.slow} ms or more, {total:.1f} ms in all ({total / span * 1e5:.2f}% of the run)")
    print("  watched threads' time in them: " + ", ".join(f"{k} {v:.1f} ms" for k, v in kinds.most_common()))
    print("  runnable behind: " + ", ".join(f"{k} {v:.1f}" for k, v in behind.most_common(6)))
    print("  gaps > 0.3 ms charged to the thread acting next: " +
          ", ".join(f"{k} {v:.1f}" for k, v in charged.most_common()))
    for d, a, b in slow[:o.show]:
        i, j = bisect.bisect_left(wake_times, a), bisect.bisect_right(wake_times, b)
        print(f"-- {d:.2f} ms at {a:.3f}: " + "  ".join(f"+{t - a:.3f} {w}->{v}" for t, w, v in wakes[i:j]))


if __name__ == "__main__":
    main()
