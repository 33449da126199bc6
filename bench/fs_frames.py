#!/usr/bin/env python3
"""Where the frames of the full-speed relay go: the bench rig (bench/nhbench.py)
with the simulator keeping its report trace (usbsim -t), wrk on 1 or 4
full-speed devices, then per request and device the parts of its turn.

    sudo taskset -c 2,3 bench/fs_frames.py --devices 4 --seconds 8

A request's overhead is its reply's first frame less the previous reply's
last frame less one period (0 when the close and the request fitted into
the frame after the reply). Its parts:
  sim_send  the previous reply's last report sent, less its frame
            (the simulator late)
  hub_end   the hub's close in the socket, less that send (the hub's
            turnaround from the reply's end)
  hub_req   the request's frame, less the close's frame and one period
            (the request later than the frame after the close)
Root, like bench/run.sh. Standard library only.
"""
import argparse
import collections
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nhbench  # noqa: E402

PARTS = ("overhead", "sim_send", "hub_end", "hub_req")


def run(trace, devices, seconds):
    """One wrk run on the rig with the simulator tracing; wrk's figures."""
    rig = nhbench.Rig(sim_args=["-t", trace])
    try:
        serials = nhbench.FS_SERIALS[:devices]
        paths = [f"/bySerial/{s}/api/module.json" for s in serials]
        before = rig.counters()
        r = nhbench.wrk(rig, f"http://127.0.0.1:{nhbench.HUB_PORT}", devices, devices, seconds, paths,
                        meter_pids=[rig.hub.pid], roles=rig.roles)
        after = rig.counters()
        tx = sum(after[s][1] - before[s][1] for s in serials)
        r["fraction"] = r["rps"] / devices * tx / max(1, r["requests"]) / nhbench.FS_REPORTS_PER_SECOND
        return r
    finally:
        rig.close()  # the simulator writes its trace as it ends


def requests_of(records):
    """A device's records as requests: the host's close and request, then
    the reply's reports."""
    out, cur = [], None
    for rec in records:
        if rec["dir"] == "r":
            if cur is None or cur["tx"]:
                cur = {"rx": [], "tx": []}
                out.append(cur)
            cur["rx"].append(rec)
        elif cur is not None:
            cur["tx"].append(rec)
    return [q for q in out if q["tx"] and len(q["rx"]) == 2][5:-5]  # whole turns, not the run's edges


def analyse(trace):
    by_device = collections.defaultdict(list)
    with open(trace) as f:
        for line in f:
            passed, frame, since, serial, direction, _ = line.split()
            if serial in nhbench.FS_SERIALS:
                by_device[serial].append({"passed": int(passed), "frame": int(frame), "since": int(since),
                                          "dir": direction})
    period = 1000
    for serial, records in sorted(by_device.items()):
        reqs = requests_of(records)
        if len(reqs) < 10:
            continue
        parts = collections.defaultdict(list)
        for prev, q in zip(reqs, reqs[1:]):
            last, (close, req), first = prev["tx"][-1], q["rx"], q["tx"][0]
            parts["overhead"].append(first["frame"] - last["frame"] - period)
            parts["sim_send"].append(last["passed"] - last["frame"])
            parts["hub_end"].append(close["since"] - last["passed"])
            parts["hub_req"].append(req["frame"] - close["frame"] - period)
        span = reqs[-1]["tx"][-1]["frame"] - reqs[1]["tx"][0]["frame"] + period
        reports = sum(len(q["tx"]) for q in reqs[1:])
        print(f"{serial}: {len(reqs)} requests, {reports * period / span:.1%} of the frames carried a report")
        for name in PARTS:
            v = sorted(parts[name])
            at = lambda p: v[min(len(v) - 1, int(len(v) * p))]  # noqa: E731
            print(f"  {name:9} mean {sum(v) / len(v):7.0f}  p50 {at(.5):6}  p90 {at(.9):6}  p99 {at(.99):6}  "
                  f"max {v[-1]:6} us")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--devices", type=int, default=4, choices=range(1, len(nhbench.FS_SERIALS) + 1))
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--keep", metavar="FILE", help="keep the simulator's trace in FILE")
    opts = ap.parse_args()
    trace = opts.keep or os.path.join(tempfile.mkdtemp(prefix="fsframes-"), "trace.txt")
    r = run(trace, opts.devices, opts.seconds)
    print(f"{opts.devices} device(s): {r['rps']:.0f} req/s, p50 {r['p50_us'] / 1e3:.2f} ms, "
          f"p99 {r['p99_us'] / 1e3:.2f} ms, {r['fraction']:.1%} of the link, hub {r['cpu_us_per_request']:.0f} us "
          f"and {r['wakeups_per_request']:.1f} wake-ups per request")
    analyse(trace)
    if not opts.keep:
        os.unlink(trace)
        os.rmdir(os.path.dirname(trace))


if __name__ == "__main__":
    main()
