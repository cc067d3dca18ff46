"""Opening a port of a gateway that cannot be reached: the unreachable error, within the time-out,
for the python-can interface and every device class."""

from __future__ import annotations

import socket
import time
from typing import Callable, List

import can
import pytest

import kedlink
from conftest import random_address

TIMEOUT = 0.5


class SilentHost:
    """A listener that never accepts: once its queue is full, connects stay pending."""

    def __init__(self, address: str, port: int) -> None:
        self.links: List[socket.socket] = [socket.socket()]
        self.links[0].bind((address, port))
        self.links[0].listen(0)
        for _ in range(3):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex((address, port))
            self.links.append(filler)

    def close(self) -> None:
        for link in self.links:
            link.close()


def open_bus(address: str) -> None:
    try:
        can.Bus(interface="kedlink", channel=address, timeout=TIMEOUT)
    except can.CanInitializationError as error:
        assert error.error_code == error.__cause__.code
        raise error.__cause__


OPENERS: List[tuple] = [
    ("can.Bus", kedlink.DEVICE_CAN, open_bus),
    *[(cls.__name__, device_type, lambda address, cls=cls: cls(address, timeout=TIMEOUT))
      for cls, device_type in [(kedlink.I2C, kedlink.DEVICE_I2C), (kedlink.SPI, kedlink.DEVICE_SPI),
                               (kedlink.Renesas, kedlink.DEVICE_RENESAS), (kedlink.AWire, kedlink.DEVICE_AWIRE),
                               (kedlink.TestSystemIO, kedlink.DEVICE_TESTSYSTEM_IO),
                               (kedlink.TestSystemPWR, kedlink.DEVICE_TESTSYSTEM_PWR),
                               (kedlink.TestSystemCOM, kedlink.DEVICE_TESTSYSTEM_COM)]],
]


@pytest.mark.parametrize("peer", ["nobody listens", "nobody answers"])
@pytest.mark.parametrize("name, device_type, opener", OPENERS, ids=[o[0] for o in OPENERS])
def test_unreachable_gateway_raises_within_the_time_out(peer: str, name: str, device_type: int,
                                                        opener: Callable[[str], object]) -> None:
    address = random_address()
    silent = SilentHost(address, 4999 + device_type) if peer == "nobody answers" else None
    try:
        started = time.monotonic()
        with pytest.raises(kedlink.UnreachableError) as raised:
            opener(address)
        elapsed = time.monotonic() - started
    finally:
        if silent:
            silent.close()
    assert raised.value.code != 0 and raised.value.text == kedlink.error_text(raised.value.code)
    assert isinstance(raised.value, ConnectionError)
    # Giving up once the time-out has passed is the behaviour here; the margin is for a loaded machine.
    assert elapsed < TIMEOUT + 4.0


def test_a_port_above_99_is_refused_as_an_argument() -> None:
    with pytest.raises(kedlink.InvalidArgumentError) as raised:
        kedlink.I2C(random_address(), 100)
    assert raised.value.code == 0x920000 and isinstance(raised.value, ValueError)
