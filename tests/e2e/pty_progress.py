#!/usr/bin/python3
"""Runs a command on a pseudo-terminal of a given width and checks its progress display.

    pty_progress.py --columns N [--resize M] [--interrupt] [--phases a,b,...] -- command...

Every line the command redraws (the text between carriage returns and line feeds) must fit the
terminal less its last column; each bar line shows the time elapsed and the time left. With
--resize the terminal becomes M columns wide once the first bar is drawn, and the last bar line
drawn must fit M. With --phases each named phase must have drawn a bar. With --interrupt SIGINT
goes to the command once a bar is drawn, and "kedlink: interrupted" must start a line of its own.
Prints what it found wrong and exits 1, or exits 0; the command's own output is written to the
file in $PTY_LOG when set. Stops the command (by its pid) after 60 s.
"""
import argparse
import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import time

BAR = re.compile(r"^([a-z]+) \[[#-]+\] +\d+%")


def set_width(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def run(args):
    pid, master = pty.fork()
    if pid == 0:
        set_width(0, args.columns)
        os.execvp(args.command[0], args.command)
    output = b""
    resized = False
    interrupted = False
    deadline = time.monotonic() + 60
    status = None
    while status is None:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return output, None
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the other side closed: the command ended
                chunk = b""
            output += chunk
            if not chunk:
                _, status = os.waitpid(pid, 0)
                break
        has_bar = b"[" in output and b"\r" in output
        if has_bar and args.resize and not resized:
            set_width(master, args.resize)
            resized = True
        if has_bar and args.interrupt and not interrupted:
            os.kill(pid, signal.SIGINT)
            interrupted = True
        done, wait_status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            status = wait_status
    # What is left in the terminal after the end.
    while True:
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    os.close(master)
    return output, status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--columns", type=int, required=True)
    parser.add_argument("--resize", type=int, default=0)
    parser.add_argument("--interrupt", action="store_true")
    parser.add_argument("--phases", default="")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    output, status = run(args)
    if os.environ.get("PTY_LOG"):
        with open(os.environ["PTY_LOG"], "wb") as log:
            log.write(output)
    problems = []
    if status is None:
        problems.append("the command did not end within 60 s")
    text = output.decode("utf-8", "replace")
    lines = re.split(r"[\r\n]", text)
    bars = [line for line in lines if BAR.match(line)]
    widest = max(args.columns, args.resize)
    for line in bars:
        if len(line) > widest - 1:
            problems.append("a line of %d characters on %d columns: %r" % (len(line), widest, line))
        if "left" not in line or ("elapsed" not in line and "," not in line):
            problems.append("no elapsed time or time left: %r" % line)
    if not bars:
        problems.append("no bar line")
    elif args.resize and len(bars[-1]) > args.resize - 1:
        problems.append("the last line after the resize to %d columns: %r" % (args.resize, bars[-1]))
    drawn = {BAR.match(line).group(1) for line in bars}
    for phase in filter(None, args.phases.split(",")):
        if phase not in drawn:
            problems.append("no bar of the phase %s (drawn: %s)" % (phase, ", ".join(sorted(drawn))))
    if args.interrupt:
        at = text.find("kedlink: interrupted")
        if at < 0:
            problems.append("no 'kedlink: interrupted'")
        elif at > 0 and text[at - 1] != "\n":
            problems.append("'kedlink: interrupted' after %r on the same line" % text[max(0, at - 40):at])
        if status is None or not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 130:
            problems.append("status %r instead of 130" % status)
    elif status is not None and (not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0):
        problems.append("status %r" % status)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
