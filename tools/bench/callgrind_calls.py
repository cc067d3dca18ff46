#!/usr/bin/env python3
"""Sums, from a callgrind output file, how often each function was called (all callers, all
threads), and prints those whose names match the given patterns, for example the allocator and
the text formatting functions that forwarding a frame must not reach.

    callgrind_calls.py CALLGRIND.OUT PATTERN...     (patterns are Python regular expressions)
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
    pending = None
    with open(sys.argv[1], errors="replace") as f:
        for line in f:
            m = re.match(r"c?fn=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if m:
                if m.group(2) is not None:
                    names[m.group(1)] = m.group(2)
                if line.startswith("cfn="):
                    pending = m.group(1)
                continue
            if line.startswith("calls=") and pending is not None:
                calls[pending] += int(line.split("=", 1)[1].split()[0])
                pending = None
    patterns = [re.compile(p) for p in sys.argv[2:]]
    rows = [(names.get(k, k), n) for k, n in calls.items()]
    for name, n in sorted(rows, key=lambda r: -r[1]):
        if any(p.search(name) for p in patterns):
            print(f"{n:>12}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
