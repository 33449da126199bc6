#!/usr/bin/env python3
"""The rate of an upload through upload.html into the hub's flash
filesystem, and what the hub's threads do meanwhile: one rig (as
bench/run.sh builds it), curl -F with files of the sizes given, each
timed from curl's start to the answer's end. Root, like bench/run.sh.

    bench/upload_rate.py [--cpus 2,3] [SIZE ...]   (default 262144 1048576)
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nhbench  # noqa: E402
import sidebyside  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sizes", nargs="*", type=int, default=[262144, 1048576])
    ap.add_argument("--cpus", default="2,3")
    opts = ap.parse_args()
    rig = sidebyside.start_rig(nhbench.hubtest.HUB_BIN, opts.cpus)
    try:
        for i, size in enumerate(opts.sizes):
            data = os.urandom(size)
            ticks = nhbench.cpu_ticks(rig.hub.pid)
            waits = sum(nhbench.context_switches(rig.hub.pid, voluntary_only=True).values())
            t0 = time.monotonic()
            sidebyside.upload(rig, f"up{i}.bin", data)
            seconds = time.monotonic() - t0
            cpu = (nhbench.cpu_ticks(rig.hub.pid) - ticks) / os.sysconf("SC_CLK_TCK")
            woken = sum(nhbench.context_switches(rig.hub.pid, voluntary_only=True).values()) - waits
            status, _, body = rig.get(f"/up{i}.bin")
            assert status == 200 and body == data, status
            print(f"{size:>9} bytes: {seconds:.2f} s, {size / seconds / 1000:.0f} kB/s, hub CPU "
                  f"{100 * cpu / seconds:.0f}% of a core, {woken / seconds:.0f} wake-ups/s", flush=True)
    finally:
        rig.close()


if __name__ == "__main__":
    main()
