#!/usr/bin/env python3
"""Where a notification's latency goes: the bench's notify loop (a value
change written to usbsim, then the line awaited on a GET /not.zqb stream)
while usbsim keeps its report record (-t) and dumpcap records loopback in
the hub's namespace. Each change's latency is split into the simulator's
part (the command written -> the report passed to the hub), the hub's (->
the line's segment on the wire) and the driver's (-> the line read in
Python), so that a slow change can be charged to whoever was slow. Root,
like bench/run.sh.

    bench/notify_split.py [--rounds 3] [--changes 300]
"""
import argparse
import bisect
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nhbench  # noqa: E402



def run(folder, rounds, changes):
    """[(text, wall t0, monotonic t0, driver ms)] of the changes, and the rig's
    simulator record and capture files."""
    record, pcap = os.path.join(folder, "sim.txt"), os.path.join(folder, "lo.pcap")
    rig = nhbench.Rig(sim_args=["-t", record])
    rows = []
    try:
        # The capture's clock is the wall clock, the changes' perf_counter.
        wall_offset = time.time() - time.perf_counter()
        with nhbench.LoopbackCapture(rig, pcap, snaplen=256):
            value, rng, serial = 200000, random.Random(1), nhbench.UL_SERIALS[0]
            for _ in range(rounds):
                stream = nhbench.NotificationStream(rig)
                for _ in range(changes):
                    value += 1
                    mono, took = nhbench.notify_change(rig, stream, serial, str(value), rng)
                    if took is not None:
                        rows.append((str(value), mono + wall_offset, mono, took))
                stream.close()
    finally:
        rig.close()  # usbsim writes its record as it ends
    return rows, record, pcap


def passed_times(record, serial):
    """Monotonic seconds at which the simulator passed a report to the host."""
    out = []
    with open(record) as f:
        for line in f:
            field = line.split()
            if len(field) >= 5 and field[3] == serial and field[4] == "t":
                out.append(int(field[0]) / 1e6)
    return sorted(out)


def wire_segments(pcap):
    out = subprocess.run(["tshark", "-r", pcap, "-Y", f"tcp.srcport=={nhbench.HUB_PORT} && tcp.len>0", "-T",
                          "fields", "-e", "frame.time_epoch", "-e", "tcp.payload"],
                         capture_output=True, text=True, check=True).stdout
    return [(float(t), bytes.fromhex(h.replace(":", ""))) for t, h in (ln.split("\t") for ln in out.splitlines())]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--changes", type=int, default=300)
    opts = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="nhnotify-")
    rows, record, pcap = run(folder, opts.rounds, opts.changes)
    sim = passed_times(record, nhbench.UL_SERIALS[0])
    segments = wire_segments(pcap)
    split = []
    for text, wall, mono, total in rows:
        i = bisect.bisect_left(sim, mono)
        key = f"{text}\n".encode()
        wire = next((t for t, data in segments if t >= wall - 0.001 and key in data), None)
        if i < len(sim) and wire is not None:
            split.append((total, (sim[i] - mono) * 1e3, (wire - wall) * 1e3))
    print(f"{len(rows)} changes, {len(split)} followed through")
    nhbench.print_spread("as the bench measures it", [t for t, _, _ in split])
    nhbench.print_spread("simulator: command -> report", [s for _, s, _ in split])
    nhbench.print_spread("hub: report -> line on the wire", [w - s for _, s, w in split])
    nhbench.print_spread("driver: wire -> line read", [t - w for t, _, w in split])
    for path in (record, pcap):
        os.remove(path)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
