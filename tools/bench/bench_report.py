#!/usr/bin/env python3
"""Turns the RESULT lines of kedlink-fps runs into the table of docs/PERFORMANCE.md.

    bench_report.py RESULTS --frames N --repeat R --header LINE...

RESULTS holds the lines of every round (instrument, floor, bridge, the machine's wake-up
figures), of one system-call counting pass per forwarder (lines with syscalls_per_frame) and of
the callgrind pass (lines with instructions_per_frame). Rate, latency and CPU come from the rounds
only (medians over the rounds; a run that lost or reordered a frame in any round is marked LOSS);
system calls and instructions come from their own passes only, since counting slows the
forwarder down. Prints the table, the system calls by kind, the instructions per frame and the
figures against the targets.
"""
import argparse
import collections
import statistics
import sys

DIRECTIONS = ["can2gw", "gw2can", "both:can2gw", "both:gw2can"]
# Targets, as ratios bridge/floor of the medians.
MAX_RATE_CPU = 0.80
PACED_CPU = 1.00
PACED_RATE = "8000"
# Gateway->SocketCAN at the maximum rate: instructions per frame against the floor's, and system
# calls per frame in absolute terms.
GW2CAN_INSTRUCTIONS = 1.20
GW2CAN_SYSCALLS = 1.20


def parse(path):
    rounds = collections.defaultdict(list)  # (fwd, mode|dir) -> [dict]
    counted = {}  # (fwd, mode|dir) -> dict
    instructions = {}  # (fwd, mode|dir) -> instructions per frame
    order = []
    machine = []
    with open(path) as f:
        for line in f:
            if not line.startswith("RESULT "):
                continue
            kv = dict(field.split("=", 1) for field in line.split()[1:] if "=" in field)
            key = kv["mode"] + "|" + kv["dir"]
            if kv["fwd"] == "machine":
                if key not in machine:
                    machine.append(key)
                rounds[("machine", key)].append(kv)
                continue
            if "instructions_per_frame" in kv:
                instructions[(kv["fwd"], key)] = float(kv["instructions_per_frame"])
                continue
            if key not in order:
                order.append(key)
            if "syscalls_per_frame" in kv:
                counted[(kv["fwd"], key)] = kv
            else:
                rounds[(kv["fwd"], key)].append(kv)
    return rounds, counted, instructions, order, machine


class Figures:
    def __init__(self, rounds, counted, instructions):
        self.rounds = rounds
        self.counted = counted
        self.instructions = instructions

    def have(self, fwd, key):
        return bool(self.rounds.get((fwd, key)))

    def median(self, fwd, key, field):
        values = [float(r[field]) for r in self.rounds.get((fwd, key), [])]
        return statistics.median(values) if values else 0.0

    def lossless(self, fwd, key):
        return all(int(r["lost"]) == 0 and int(r["misordered"]) == 0 for r in self.rounds.get((fwd, key), []))

    def syscalls(self, fwd, key):
        kv = self.counted.get((fwd, key))
        return float(kv["syscalls_per_frame"]) if kv else None

    def calls(self, fwd, key):
        kv = self.counted.get((fwd, key))
        if not kv or "calls" not in kv:
            return []
        return [(name, float(n)) for name, n in (c.split(":") for c in kv["calls"].split(",") if c)]

    def ratio(self, key, field):
        floor = self.median("floor", key, field)
        return self.median("bridge", key, field) / floor if floor > 0 else 0.0


def cell(fig, fwd, key, with_syscalls):
    width = 40 if with_syscalls else 34
    if not fig.have(fwd, key):
        return "-".ljust(width)
    text = "%7d/s %4s %5.0f %5.0f %6.0f %5.2f" % (
        fig.median(fwd, key, "rate"), "ok" if fig.lossless(fwd, key) else "LOSS",
        fig.median(fwd, key, "p50_us"), fig.median(fwd, key, "p99_us"), fig.median(fwd, key, "max_us"),
        fig.median(fwd, key, "cpu_us_per_frame"))
    if with_syscalls:
        n = fig.syscalls(fwd, key)
        text += " %5s" % ("%.2f" % n if n is not None else "-")
    return text


def table(fig, order, machine, frames, repeat):
    out = []
    out.append("%-18s | %-34s | %-40s | %-40s | %s" % (
        "run (frames/s)", "instrument: rate loss p50 p99 max cpu", "floor: rate loss p50 p99 max cpu sys",
        "bridge: rate loss p50 p99 max cpu sys", "bridge/floor cpu, rate, sys"))
    for key in order:
        ratio = "-"
        if fig.have("bridge", key) and fig.have("floor", key):
            floor_sys, bridge_sys = fig.syscalls("floor", key), fig.syscalls("bridge", key)
            sys_ratio = "%.2f" % (bridge_sys / floor_sys) if floor_sys and bridge_sys is not None else "-"
            ratio = "%.2f, %.2f, %s" % (fig.ratio(key, "cpu_us_per_frame"), fig.ratio(key, "rate"), sys_ratio)
        out.append("%-18s | %s | %s | %s | %s" % (key, cell(fig, "instrument", key, False), cell(fig, "floor", key, True),
                                                 cell(fig, "bridge", key, True), ratio))
    out.append("")
    out.append("rate: frames received per second; loss: ok = none lost, none out of order; p50/p99/max: latency in us;")
    out.append("cpu: the forwarder process's CPU time (user+sys, all threads) in us per forwarded frame;")
    out.append("sys: the forwarder's system calls per forwarded frame (all threads, counted in a separate pass).")
    out.append('"max" runs send %d frames as fast as a window of 512 frames in flight allows.' % frames)
    out.append("Every figure but sys is the median of %d rounds." % repeat)
    for key in machine:
        rate, what = key.split("|")
        text = ("a thread sleeping until a due time wakes late by" if what == "timer-wakeup"
                else "one hop over a local socket to a blocked thread takes")
        out.append("machine at %5s/s: %s p50 %.0f, p99 %.0f, max %.0f us" % (
            rate, text, fig.median("machine", key, "p50_us"), fig.median("machine", key, "p99_us"),
            fig.median("machine", key, "max_us")))
    if all(fig.have("bridge", k) for k in ("max|both:can2gw", "max|can2gw", "max|both:gw2can", "max|gw2can")):
        out.append("bridge, both ways at once / one way at the maximum rate: can2gw %.2f, gw2can %.2f" % (
            fig.median("bridge", "max|both:can2gw", "rate") / max(1.0, fig.median("bridge", "max|can2gw", "rate")),
            fig.median("bridge", "max|both:gw2can", "rate") / max(1.0, fig.median("bridge", "max|gw2can", "rate"))))
    return out


def syscall_kinds(fig, order):
    out = ["system calls per forwarded frame by kind (the rest of the total: other):"]
    for key in order:
        parts = []
        for fwd in ("floor", "bridge"):
            calls = [c for c in fig.calls(fwd, key) if c[0] != "other" or c[1] >= 0.01]
            if calls:
                parts.append("%s %s" % (fwd, " ".join("%s %.2f" % c for c in calls)))
        if parts:
            out.append("%-18s %s" % (key, " | ".join(parts)))
    return out


def instruction_counts(fig):
    out = ["instructions per forwarded frame (callgrind, the forwarder's whole process, preload included;",
           "the difference between a run of N and one of 3N frames at the maximum rate, over the 2N frames):"]
    for d in ("can2gw", "gw2can"):
        key = "max|" + d
        floor, bridge = fig.instructions.get(("floor", key)), fig.instructions.get(("bridge", key))
        if floor is None and bridge is None:
            continue
        ratio = "%.2f" % (bridge / floor) if floor and bridge is not None else "-"
        out.append("%-18s floor %6s | bridge %6s | bridge/floor %s" % (
            key, "%.0f" % floor if floor is not None else "-", "%.0f" % bridge if bridge is not None else "-", ratio))
    return out if len(out) > 2 else []


def verdict(value, ok):
    return "%.2f %s" % (value, "met" if ok else "MISSED")


def targets(fig):
    out = ["against the targets (bridge/floor of the medians):"]
    have = lambda key: fig.have("bridge", key) and fig.have("floor", key)

    def cpu_line(mode, bound):
        cells = []
        for name, key in (("can2gw", mode + "|can2gw"), ("gw2can", mode + "|gw2can"), ("both", mode + "|both:can2gw")):
            if have(key):
                r = fig.ratio(key, "cpu_us_per_frame")
                cells.append("%s %s" % (name, verdict(r, r <= bound)))
        return ", ".join(cells)

    out.append("  cpu per frame at the maximum rate <= %.2f: %s" % (MAX_RATE_CPU, cpu_line("max", MAX_RATE_CPU)))
    out.append("  cpu per frame at %s/s <= %.2f: %s" % (PACED_RATE, PACED_CPU, cpu_line(PACED_RATE, PACED_CPU)))
    cells = []
    for d in DIRECTIONS:
        key = "max|" + d
        if have(key):
            r = fig.ratio(key, "rate")
            cells.append("%s %s" % (d, verdict(r, r >= 1.0 and fig.lossless("bridge", key))))
    out.append("  zero-loss rate at the maximum rate >= floor: %s" % ", ".join(cells))
    cells = []
    for d in DIRECTIONS:
        key = PACED_RATE + "|" + d
        if have(key):
            b, f = fig.median("bridge", key, "p50_us"), fig.median("floor", key, "p50_us")
            cells.append("%s %.0f/%.0f us %s" % (d, b, f, "met" if b <= f else "MISSED"))
    out.append("  p50 latency at %s/s <= floor (bridge/floor): %s" % (PACED_RATE, ", ".join(cells)))
    floor, bridge = fig.instructions.get(("floor", "max|gw2can")), fig.instructions.get(("bridge", "max|gw2can"))
    if floor and bridge is not None:
        r = bridge / floor
        out.append("  instructions per frame gw2can <= %.2f x floor: %s" % (GW2CAN_INSTRUCTIONS,
                                                                          verdict(r, r <= GW2CAN_INSTRUCTIONS)))
    n = fig.syscalls("bridge", "max|gw2can")
    if n is not None:
        out.append("  system calls per frame gw2can at the maximum rate < %.2f: %s" % (GW2CAN_SYSCALLS,
                                                                                    verdict(n, n < GW2CAN_SYSCALLS)))
    lossy = [k for (fwd, k) in fig.rounds if fwd == "bridge" and not fig.lossless("bridge", k)]
    out.append("  nothing lost or reordered: %s" % ("met" if not lossy else "MISSED in " + ", ".join(sorted(lossy))))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("--frames", type=int, required=True)
    parser.add_argument("--repeat", type=int, required=True)
    parser.add_argument("--header", action="append", default=[])
    args = parser.parse_args()
    rounds, counted, instructions, order, machine = parse(args.results)
    fig = Figures(rounds, counted, instructions)
    lines = list(args.header) + [""] + table(fig, order, machine, args.frames, args.repeat)
    lines += [""] + syscall_kinds(fig, order)
    counts = instruction_counts(fig)
    if counts:
        lines += [""] + counts
    lines += [""] + targets(fig)
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
