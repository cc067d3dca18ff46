"""Ctrl-C (SIGINT) in the middle of a flash or a file transfer: the KeyboardInterrupt closes the
device and propagates, and the gateway serves the next connection. In a wait for a frame it
propagates at once and leaves the bus to the application (python-can's tools shut it down)."""

from __future__ import annotations

import subprocess
import textwrap

import pytest

import kedlink
from conftest import Simulator, finish, python_command

# Each child opens a port, starts the long operation and prints "started" once it runs; the test
# then interrupts it. The progress callbacks wait on standard input, which never comes, so that the
# interrupt lands inside the operation, not after it.
PRELUDE = """
import sys, kedlink, can
address = sys.argv[1]
def started(*progress):
    print("started", flush=True)
    sys.stdin.readline()
image = kedlink.Image()
image.add_block(0, bytes(range(256)) * 64)
"""

# case: (simulator port, the child's operation, whether the interrupt closes the device)
CASES = {
    "renesas flash": ("--renesas=0", """
        device = kedlink.Renesas(address)
        device.flash(image, progress=started)
    """, True),
    "awire flash": ("--awire=0", """
        device = kedlink.AWire(address)
        device.flash(image, progress=started)
    """, True),
    "test-system transfer": ("--testsys-com=0", """
        device = kedlink.TestSystemCOM(address)
        open(sys.argv[2], "wb").write(bytes(200000))
        device.send_file(sys.argv[2], progress=started)
    """, True),
    "waiting for a frame": ("-", """
        device = can.Bus(interface="kedlink", channel=address)
        print("started", flush=True)
        device.recv()
    """, False),
}

EPILOGUE = """
try:
{body}
except KeyboardInterrupt:
    closed = device._is_shut_down if isinstance(device, can.BusABC) else device.closed
    print("interrupted, closed:", closed, flush=True)
    sys.exit(130)
print("not interrupted", flush=True)
"""


def child_script(body: str) -> str:
    return PRELUDE + EPILOGUE.format(body=textwrap.indent(textwrap.dedent(body).strip(), "    "))


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_closes_the_device_and_propagates(simulator, tmp_path, case: str) -> None:
    option, body, closes = CASES[case]
    sim: Simulator = simulator(option)
    child = subprocess.Popen(python_command("-c", child_script(body), sim.address, str(tmp_path / "file.bin")),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = child.stdout.readline()
    if line != "started\n":
        pytest.fail(line + finish(child))
    output = finish(child, interrupt=True)
    assert child.returncode == 130, output
    assert f"interrupted, closed: {closes}" in output
    if not closes:
        return
    with {"renesas flash": kedlink.Renesas, "awire flash": kedlink.AWire,
          "test-system transfer": kedlink.TestSystemCOM}[case](sim.address) as again:
        assert again.status()
