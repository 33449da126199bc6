#!/usr/bin/env python3
"""Relayed requests to many full-speed devices at once, beside the same
devices driven directly (no hub): one rig with N more devices on a
full-speed link (one 64-byte report per 1 ms frame each way), wrk with
one connection and thread per device (wrk_report.lua gives thread i path i), each asking GET /bySerial/<serial>/api/module.json
in turn; then the direct baseline of nhbench with N devices. Prints the
share of the link each reaches and hub/direct, per round, with the hub's
CPU and wake-ups per request. Root, like bench/run.sh.

    bench/relay_many.py [--devices 16] [--rounds 3] [--seconds 8] [--cpus 2,3|all]
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nhbench  # noqa: E402
import sidebyside  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--devices", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--cpus", default="2,3")
    opts = ap.parse_args()
    serials = [f"BENCHF{i // 100}X-{i % 100:05d}" for i in range(opts.devices)]
    hubtest = nhbench.hubtest
    # --cpus all: unpinned, as bench/run.sh runs.
    rig = nhbench.Rig() if opts.cpus == "all" else sidebyside.start_rig(hubtest.HUB_BIN, opts.cpus)
    for serial in serials:
        rig.plug(serial)
    for serial in serials:
        rig.hub.wait_for(rf"Device {serial} plugged\n")
    ratios = []
    try:
        for i in range(opts.rounds):
            paths = [f"/bySerial/{s}/api/module.json" for s in serials]
            before = rig.counters()
            r = nhbench.wrk(rig, f"http://127.0.0.1:{nhbench.HUB_PORT}", len(serials), len(serials),
                            opts.seconds, paths, meter_pids=[rig.hub.pid], roles=rig.roles)
            after = rig.counters()
            tx = sum(after[s][1] - before[s][1] for s in serials)
            limit = nhbench.FS_REPORTS_PER_SECOND / max(tx / max(1, r["requests"]), 1e-9)
            hub = r["rps"] / len(serials) / limit
            d = nhbench.direct_baseline("fs", opts.seconds, len(serials))
            ratios.append(hub / d["fraction"])
            print(f"round {i + 1}: hub {hub:.1%} of the link ({r['rps']:.0f} req/s, {r['cpu_us_per_request']:.0f} us "
                  f"CPU and {r['wakeups_per_request']:.1f} wake-ups per request, p99 {r['p99_us'] / 1e3:.2f} ms, "
                  f"errors {nhbench.error_text(r) or 0}), direct {d['fraction']:.1%}: hub/direct {ratios[-1]:.3f}",
                  flush=True)
        print(f"hub/direct median {statistics.median(ratios):.3f} [{min(ratios):.3f}-{max(ratios):.3f}]")
    finally:
        rig.close()


if __name__ == "__main__":
    main()
