#!/usr/bin/env python3
"""What each slow request waited on: lays the SLOW lines of
bench/closing_client.c over `perf sched timehist` of a recording made with
`perf sched record -k CLOCK_MONOTONIC` (the client's clock), and prints,
for the slowest requests, how long each thread of the hub (and the client)
slept, waited for a CPU and ran inside the request's interval.

    slow_waits.py sched.data slow.txt <hub pid> [<client pid>] [count]

A request during which the hub's threads were runnable but not running
waited for the machine; one during which they slept while the client was
not itself waiting for a CPU waited on the hub (a wake-up that did not
come, a time-out).
"""
import re
import subprocess
import sys


def intervals(data, pids):
    out = subprocess.run(["perf", "sched", "timehist", "-i", data], capture_output=True, text=True).stdout
    per = {}
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)\s+\[\d+\]\s+(\S+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", line)
        if not m:
            continue
        end, name = float(m[1]) * 1e3, m[2]
        wait, delay, run = float(m[3]), float(m[4]), float(m[5])
        ids = re.match(r".*\[(\d+)(?:/(\d+))?\]$", name)
        if not ids or (ids[2] or ids[1]) not in pids:
            continue
        spans = per.setdefault(ids[1], [])
        # The wait time is the whole time off the CPU since the thread's
        # last run, its scheduling delay (woken, not yet running) included.
        ran = end - run
        queued = ran - delay
        spans += [(ran - wait, queued, "sleep"), (queued, ran, "runq"), (ran, end, "run")]
    return per


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    data, slow_file, hub = sys.argv[1:4]
    pids = {hub} | ({sys.argv[4]} if len(sys.argv) > 4 else set())
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    per = intervals(data, pids)
    slow = []
    for line in open(slow_file):
        m = re.match(r"SLOW ([\d.]+) ms .* at ([\d.]+)", line)
        if m:
            slow.append((float(m[2]), float(m[2]) + float(m[1])))
    slow.sort(key=lambda r: r[0] - r[1])
    for a, b in slow[:count]:
        parts = []
        for tid, spans in sorted(per.items()):
            total = {"sleep": 0.0, "runq": 0.0, "run": 0.0}
            for x, y, kind in spans:
                overlap = min(b, y) - max(a, x)
                if overlap > 0:
                    total[kind] += overlap
            if sum(total.values()) > 0.05:
                parts.append(f"{tid}: sleep {total['sleep']:.1f} runq {total['runq']:.1f} run {total['run']:.1f}")
        print(f"{b - a:.1f} ms at {a:.1f}: " + "; ".join(parts))


if __name__ == "__main__":
    main()
