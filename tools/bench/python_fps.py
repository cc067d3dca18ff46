#!/usr/bin/env python3
"""Frames per second of a python-can loop: through kedlink's own interface (the library in the
process), or through python-can's socketcan interface on a (virtual) SocketCAN interface that
kedlink-bridge joins to the same gateway.

    python_fps.py measure --interface kedlink|socketcan --channel C --address A --control-port P
                          --direction rx|tx --frames N
        one run; prints one RESULT line
    python_fps.py report RESULTS --header LINE...
        the medians of the RESULT lines, and the ratios kedlink/socketcan

rx: the simulator floods N frames (its control channel's "flood"), the loop calls bus.recv() until
it has them all; the rate runs from the first frame to the last. tx: the loop calls bus.send(msg, 5.0)
N times; the rate runs from the first send until the simulator has counted every frame as written to
its bus, so a frame that waits in a buffer on the way is not counted as sent. CPU is this
process's user+system time per frame: for kedlink it includes the library's reading thread (which
runs in the process), for socketcan it leaves the bridge's share out. Bounded: every wait ends after
60 s.
"""

import argparse
import collections
import re
import resource
import socket
import statistics
import sys
import time

import can

LIMIT_SECONDS = 60.0
FLOOD_ID = 0x321
SEND_TIMEOUT_SECONDS = 5.0


def control(address, port, command):
    with socket.create_connection((address, port), timeout=LIMIT_SECONDS) as link:
        link.sendall(command.encode() + b"\n")
        return link.makefile("r").readline().strip()


def frames_written(address, port):
    status = control(address, port, "port 0 status")
    found = re.search(r"frames_to_bus=(\d+)", status)
    if not found:
        raise RuntimeError(f"no frame count in the simulator's status: {status}")
    return int(found.group(1))


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def open_bus(args):
    if args.interface == "kedlink":
        return can.Bus(interface="kedlink", channel=args.channel, receive_queue=args.frames + 1024)
    return can.Bus(interface="socketcan", channel=args.channel)


def measure_rx(args, bus):
    # The flood's answer comes when the simulator has sent every frame; read it afterwards.
    link = socket.create_connection((args.address, args.control_port), timeout=LIMIT_SECONDS)
    link.sendall(f"flood {args.frames} {FLOOD_ID:x}\n".encode())
    first = bus.recv(LIMIT_SECONDS)
    if first is None:
        raise RuntimeError("no frame of the flood arrived")
    cpu_before, started = cpu_seconds(), time.perf_counter()
    received, expected, out_of_order, last = 1, 1, 0, started
    while received < args.frames:
        message = bus.recv(2.0)
        if message is None:
            break
        last = time.perf_counter()
        if int.from_bytes(message.data, "little") != expected:
            out_of_order += 1
        expected = int.from_bytes(message.data, "little") + 1
        received += 1
    cpu = cpu_seconds() - cpu_before
    link.makefile("r").readline()
    link.close()
    return received, out_of_order, (received - 1) / max(last - started, 1e-9), cpu / max(received - 1, 1)


def measure_tx(args, bus):
    before = frames_written(args.address, args.control_port)
    message = can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(range(8)))
    cpu_before, started = cpu_seconds(), time.perf_counter()
    for number in range(args.frames):
        message.data[0] = number & 0xFF
        # With a time-out, as python-can's socketcan interface needs one to wait for room.
        bus.send(message, timeout=SEND_TIMEOUT_SECONDS)
    cpu = cpu_seconds() - cpu_before
    deadline = started + LIMIT_SECONDS
    while True:
        written = frames_written(args.address, args.control_port) - before
        if written >= args.frames or time.perf_counter() > deadline:
            break
        time.sleep(0.002)
    return written, 0, written / max(time.perf_counter() - started, 1e-9), cpu / args.frames


def measure(args):
    bus = open_bus(args)
    try:
        received, out_of_order, rate, cpu = (measure_rx if args.direction == "rx" else measure_tx)(args, bus)
    finally:
        bus.shutdown()
    lost = args.frames - received
    print(f"RESULT interface={args.interface} dir={args.direction} frames={args.frames} rate={rate:.0f} "
          f"lost={lost} out_of_order={out_of_order} cpu_us={cpu * 1e6:.2f}")
    return 0 if lost == 0 and out_of_order == 0 else 1


def report(args):
    runs = collections.defaultdict(list)
    with open(args.results) as results:
        for line in results:
            if line.startswith("RESULT "):
                fields = dict(field.split("=", 1) for field in line.split()[1:])
                runs[(fields["interface"], fields["dir"])].append(fields)
    for header in args.header:
        print(header)
    print()
    print("direction | kedlink: frames/s  cpu us/frame loss | socketcan+bridge: frames/s  cpu us/frame loss "
          "| kedlink/socketcan rate")
    for direction, name in (("rx", "gateway->python"), ("tx", "python->gateway")):
        cells, rates = [], []
        for interface in ("kedlink", "socketcan"):
            rounds = runs.get((interface, direction), [])
            if not rounds:
                cells.append("-")
                rates.append(0.0)
                continue
            rate = statistics.median(float(r["rate"]) for r in rounds)
            cpu = statistics.median(float(r["cpu_us"]) for r in rounds)
            lost = sum(int(r["lost"]) + int(r["out_of_order"]) for r in rounds)
            rates.append(rate)
            cells.append(f"{rate:9.0f}  {cpu:6.2f}  {'ok' if lost == 0 else f'LOSS {lost}'}")
        ratio = f"{rates[0] / rates[1]:.2f}" if rates[1] else "-"
        print(f"{name:15} | {cells[0]:30} | {cells[1]:38} | {ratio}")
    rounds = max((len(r) for r in runs.values()), default=0)
    print()
    print(f"medians of {rounds} rounds; rx: frames the simulator floods, received by bus.recv(); tx: bus.send() "
          "until the simulator counted every frame written")
    return 0


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # Usage errors end with status 1, as for every program of the tree.
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: {message}\n")


def main():
    parser = Parser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True, parser_class=Parser)
    one = commands.add_parser("measure")
    one.add_argument("--interface", choices=("kedlink", "socketcan"), required=True)
    one.add_argument("--channel", required=True)
    one.add_argument("--address", required=True)
    one.add_argument("--control-port", type=int, required=True)
    one.add_argument("--direction", choices=("rx", "tx"), required=True)
    one.add_argument("--frames", type=int, default=20000)
    summary = commands.add_parser("report")
    summary.add_argument("results")
    summary.add_argument("--header", action="append", default=[])
    args = parser.parse_args()
    return measure(args) if args.command == "measure" else report(args)


if __name__ == "__main__":
    sys.exit(main())
