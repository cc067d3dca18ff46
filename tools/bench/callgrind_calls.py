#!/usr/bin/env python3
"""Sums, from a callgrind output file, how often each function was called (all callers, all
threads) and the instructions those calls took (inclusive), and prints those whose names match
the given patterns: for example the allocator and the text formatting functions that forwarding
a frame must not reach, and the frame path's own functions with their cost per call.

    callgrind_calls.py CALLGRIND.OUT PATTERN...     (patterns are Python regular expressions)

Prints "calls  instructions-per-call  name" per function, most called first, and the total
instructions of the run first.
"""
import collections
import re
import sys


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    names = {}
    calls = collections.Counter()
    cost = collections.Counter()
    pending = None  # callee of the last calls= line, whose cost line follows
    counting = None
    total = 0
    with open(sys.argv[1], errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if counting is not None:
                fields = line.split()
                if len(fields) >= 2 and fields[1].isdigit():
                    cost[counting] += int(fields[1])
                counting = None
                continue
            m = re.match(r"c?fn=\((\d+)\)(?: (.*))?$", line)
            if m:
                if m.group(2) is not None:
                    names[m.group(1)] = m.group(2)
                if line.startswith("cfn="):
                    pending = m.group(1)
                continue
            if line.startswith("calls=") and pending is not None:
                calls[pending] += int(line.split("=", 1)[1].split()[0])
                counting = pending
                pending = None
                continue
            if line.startswith("summary:") or line.startswith("totals:"):
                total = max(total, int(line.split(":", 1)[1].split()[0]))
    print(f"{total:>12}  instructions in all")
    patterns = [re.compile(p) for p in sys.argv[2:]]
    rows = [(names.get(k, k), n, cost[k]) for k, n in calls.items()]
    for name, n, c in sorted(rows, key=lambda r: -r[1]):
        if any(p.search(name) for p in patterns):
            print(f"{n:>12}  {c / n:>8.0f}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
