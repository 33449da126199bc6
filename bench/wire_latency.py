#!/usr/bin/env python3
"""The hub's latency as the wire shows it, beside the client's figure: a
client against the bench rig while dumpcap records loopback in the hub's
namespace, then per connection the time from the request's first byte to
the hub's FIN (a closing answer's end) and to its first answer byte. A
client that stalls on its own work (its connects, its event loop) shows
the stall in its own latency but not in these, so the two together say
whose the tail is. Root, like bench/run.sh.

    bench/wire_latency.py [--client wrk|cc] [--threads 2] [--connections 16]
                          [--seconds 4] [--path /api/module.json]
                          [--default-ports]

--client cc runs bench/closing_client.c (built into /tmp) with its spare
connections, the pattern wrk shows for replies that end with the
connection. --default-ports keeps the kernel's ephemeral port range in the
namespace instead of the rig's (nhbench.CLIENT_PORT_RANGE).
"""
import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nhbench  # noqa: E402

DEFAULT_PORTS = "32768 60999"


def run_client(opts, rig, port):
    """The client's own account of its run: one line."""
    if opts.client == "wrk":
        r = nhbench.wrk(rig, f"http://127.0.0.1:{port}", opts.connections, opts.threads, opts.seconds, [opts.path])
        return (f"{r['rps']:.0f} req/s, p50 {r['p50_us'] / 1e3:.3f} p99 {r['p99_us'] / 1e3:.3f} "
                f"max {r['max_us'] / 1e3:.1f} ms (p99 by its rule, see nhbench.wrk_rule_percentile)")
    binary = nhbench.c_tool("closing_client", os.path.dirname(opts.pcap))
    argv = [binary, str(port), opts.path, str(opts.connections), str(opts.seconds), "1000", "spare"]
    out = subprocess.run(rig.ns(argv), capture_output=True, text=True).stdout
    done = [ln for ln in out.splitlines() if ln.startswith("done ")]
    return done[0] if done else out.strip()


def streams(pcap, port):
    """{stream: {syn, req, ans, sfin}} first times (seconds) per TCP stream."""
    out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "frame.time_epoch", "-e", "tcp.dstport",
                          "-e", "tcp.flags", "-e", "tcp.len", "-e", "tcp.stream"],
                         capture_output=True, text=True, check=True).stdout
    st = collections.defaultdict(dict)
    for line in out.splitlines():
        t, dport, flags, length, stream = line.split("\t")
        t, flags, length, to_hub = float(t), int(flags, 16), int(length or 0), int(dport) == port
        d = st[stream]
        if to_hub and flags & 0x02:
            d.setdefault("syn", t)
        if to_hub and length > 0:
            d.setdefault("req", t)
        if not to_hub and length > 0:
            d.setdefault("ans", t)
        if not to_hub and flags & 0x01:
            d.setdefault("sfin", t)
    return st


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--client", choices=("wrk", "cc"), default="wrk")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--path", default="/api/module.json")
    ap.add_argument("--default-ports", action="store_true")
    opts = ap.parse_args()
    port = nhbench.HUB_PORT
    opts.pcap = pcap = os.path.join(tempfile.mkdtemp(prefix="nhwire-"), "lo.pcap")
    rig = nhbench.Rig()
    try:
        if opts.default_ports:
            subprocess.run(rig.ns(["sysctl", "-qw", f"net.ipv4.ip_local_port_range={DEFAULT_PORTS}"]), check=True)
        nhbench.wrk(rig, f"http://127.0.0.1:{port}", 4, 1, 1, [opts.path])  # warm-up
        with nhbench.LoopbackCapture(rig, pcap, port, buffer_mib=256):
            said = run_client(opts, rig, port)
    finally:
        rig.close()
    print(f"{opts.client} says: {said}")
    st = streams(pcap, port)
    used = [d for d in st.values() if "req" in d]
    print(f"{len(st)} connections, {len(used)} with a request, {len(st) - len(used)} closed unused")
    nhbench.print_spread("hub, request -> its FIN", [(d["sfin"] - d["req"]) * 1e3 for d in used if "sfin" in d])
    nhbench.print_spread("hub, request -> first answer byte", [(d["ans"] - d["req"]) * 1e3 for d in used if "ans" in d])
    nhbench.print_spread("client, SYN -> request", [(d["req"] - d["syn"]) * 1e3 for d in used if "syn" in d])
    shutil.rmtree(os.path.dirname(pcap))


if __name__ == "__main__":
    main()
