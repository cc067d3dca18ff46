"""What the kedlink package's tests share: the gateway simulator as a child process on a loopback
address of its own, its control channel, and a deadline helper for waiting on conditions.

CTest runs each test file with KED_BIN_DIR (the simulator) and PYTHONPATH (the built package)."""

from __future__ import annotations

import ctypes
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time
from typing import Callable, List, Optional, Sequence

import pytest

BIN_DIR = os.environ.get("KED_BIN_DIR", "")
SIMULATOR = os.path.join(BIN_DIR, "kedlink-gateway-sim")
READY_LINE = "kedlink-gateway-sim: ready"
# Generous: only a failing test waits this long.
DEADLINE_SECONDS = 20.0

_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    # The simulator must not outlive a test run that CTest kills on its time-out.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def random_address() -> str:
    return f"127.{random.randint(100, 199)}.{random.randint(1, 250)}.{random.randint(1, 250)}"


def wait_until(condition: Callable[[], bool], what: str, seconds: float = DEADLINE_SECONDS) -> None:
    """Waits (polling) until condition() holds; fails the test with ``what`` after the deadline."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


class Simulator:
    """kedlink-gateway-sim on a loopback address of its own, with a control channel."""

    def __init__(self, arguments: Sequence[str]) -> None:
        self.arguments = list(arguments)
        self.address = ""
        self.control_port = 0
        self._process: Optional[subprocess.Popen] = None
        self._lines: List[str] = []
        self._changed = threading.Condition()

    def start(self, address: Optional[str] = None) -> "Simulator":
        """Starts it (on ``address``, or on a random free one) and waits until it serves."""
        for _ in range(5):
            self.address = address or random_address()
            if self._launch():
                return self
            if address:
                break
        pytest.fail("the simulator did not start:\n" + "".join(self._lines))

    def _launch(self) -> bool:
        self._lines = []
        self._process = subprocess.Popen(
            [SIMULATOR, "-i", self.address, "-c", "0", *self.arguments],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, preexec_fn=_die_with_parent,
            # A session of its own: a stopped child (pause) in an orphaned process group would get SIGHUP.
            start_new_session=True)
        threading.Thread(target=self._collect, args=(self._process,), daemon=True).start()
        with self._changed:
            self._changed.wait_for(lambda: self._has(READY_LINE) or self._process.poll() is not None,
                                   DEADLINE_SECONDS)
        if not self._has(READY_LINE):
            self.stop()
            return False
        for line in self._lines:
            if "control channel on" in line:
                self.control_port = int(line.rsplit(":", 1)[1])
        return True

    def _collect(self, process: subprocess.Popen) -> None:
        assert process.stdout is not None
        for line in process.stdout:
            with self._changed:
                self._lines.append(line)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def _has(self, text: str) -> bool:
        return any(text in line for line in self._lines)

    def output(self) -> str:
        with self._changed:
            return "".join(self._lines)

    def control(self, command: str) -> str:
        """One control channel command and its answer line; fails the test on an error answer."""
        with socket.create_connection((self.address, self.control_port), timeout=DEADLINE_SECONDS) as link:
            link.sendall(command.encode() + b"\n")
            answer = link.makefile("r").readline().strip()
        if not answer.startswith("ok"):
            pytest.fail(f"simulator control '{command}': {answer}")
        return answer

    def pause(self) -> None:
        """SIGSTOP: the gateway takes and answers nothing until resume()."""
        self._process.send_signal(signal.SIGSTOP)

    def resume(self) -> None:
        self._process.send_signal(signal.SIGCONT)

    def stop(self) -> None:
        """Kills it, as a gateway that loses its power, and waits for the end; idempotent."""
        if self._process is not None:
            if self._process.poll() is None:
                self._process.kill()
            self._process.wait()
        self._process = None


@pytest.fixture
def simulator() -> Callable[..., Simulator]:
    """simulator(*arguments): a started simulator with those arguments; stopped after the test."""
    started: List[Simulator] = []

    def start(*arguments: str) -> Simulator:
        sim = Simulator(arguments).start()
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def can_sim(simulator: Callable[..., Simulator]) -> Simulator:
    """A simulator with CAN port 0 in loop-back mode: every frame written comes back to every link."""
    return simulator("-")


def finish(child: subprocess.Popen, interrupt: bool = False) -> str:
    """Ends a child the test started (SIGINT first when ``interrupt``) and gives what it printed;
    a child that does not end within the deadline is killed."""
    try:
        if interrupt:
            child.send_signal(signal.SIGINT)
        output, _ = child.communicate(timeout=DEADLINE_SECONDS)
        return output or ""
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def python_command(*arguments: str) -> List[str]:
    """The interpreter of this test run with arguments (python-can's tools run under it)."""
    return [sys.executable, *arguments]
