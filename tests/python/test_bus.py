"""kedlink's python-can interface against the gateway simulator: frames both ways, time stamps, the
bus settings, configuration files, the link's state across a gateway restart, asyncio, and what
the gateway cannot do."""

from __future__ import annotations

import asyncio
import re
import threading
import time
from typing import Dict, List

import can
import pytest

import kedlink
from conftest import DEADLINE_SECONDS, Simulator, wait_until

FRAMES = 1000


def port_status(sim: Simulator) -> Dict[str, str]:
    """The simulator's own account of CAN port 0 (its counters and settings)."""
    return dict(re.findall(r"(\w+)=([^ ;|]+)", sim.control("port 0 status")))


def mixed_frame(number: int) -> can.Message:
    """Frame ``number`` of a run that cycles through standard, extended, remote and empty frames."""
    kind = number % 4
    if kind == 0:
        return can.Message(arbitration_id=number % 0x800, is_extended_id=False,
                           data=bytes((number + i) & 0xFF for i in range(1 + number % 8)))
    if kind == 1:
        return can.Message(arbitration_id=0x1F000000 | number, is_extended_id=True,
                           data=number.to_bytes(4, "little"))
    if kind == 2:
        return can.Message(arbitration_id=0x7FF - number % 0x100, is_extended_id=number % 8 == 2,
                           is_remote_frame=True, dlc=number % 9)
    return can.Message(arbitration_id=number % 0x800, is_extended_id=False, data=b"")


def same_frame(sent: can.Message, got: can.Message) -> bool:
    return (got.arbitration_id, got.is_extended_id, got.is_remote_frame, got.dlc, bytes(got.data)) == (
        sent.arbitration_id, sent.is_extended_id, sent.is_remote_frame, sent.dlc, bytes(sent.data))


def test_frames_sent_come_back_in_order_none_lost(can_sim: Simulator) -> None:
    sent = [mixed_frame(n) for n in range(FRAMES)]
    with can.Bus(interface="kedlink", channel=can_sim.address) as bus:
        received: List[can.Message] = []
        reader = threading.Thread(target=lambda: received.extend(bus.recv(DEADLINE_SECONDS) for _ in sent))
        reader.start()
        for message in sent:
            bus.send(message)
        reader.join()
        assert port_status(can_sim)["frames_to_bus"] == str(FRAMES)
        assert bus.dropped == 0
    assert None not in received, f"{received.count(None)} of {FRAMES} frames did not come back"
    mismatches = [(n, sent[n], got) for n, got in enumerate(received) if not same_frame(sent[n], got)]
    assert not mismatches, f"first mismatch: {mismatches[0]}"
    assert all(m.is_rx and m.channel == can_sim.address for m in received)
    stamps = [m.timestamp for m in received]
    assert stamps == sorted(stamps)


def test_frames_from_the_gateway_arrive_in_order(can_sim: Simulator) -> None:
    with can.Bus(interface="kedlink", channel=can_sim.address) as bus:
        can_sim.control(f"flood {FRAMES} 18ff0001")
        received = [bus.recv(DEADLINE_SECONDS) for _ in range(FRAMES)]
    assert None not in received
    assert [int.from_bytes(m.data, "little") for m in received] == list(range(FRAMES))
    assert all(m.arbitration_id == 0x18FF0001 and m.is_extended_id for m in received)


@pytest.mark.parametrize("timestamps, clock_offset", [(False, 0.0), (True, -1e6), (True, 3600.0)],
                         ids=["arrival", "gateway-clock-behind", "gateway-clock-ahead"])
def test_timestamps_are_on_the_host_clock(can_sim: Simulator, timestamps: bool, clock_offset: float) -> None:
    with can.Bus(interface="kedlink", channel=can_sim.address, timestamps=timestamps) as bus:
        if clock_offset:
            bus.set_gateway_clock(time.time() + clock_offset)
        for number in range(20):
            before = time.time()
            bus.send(can.Message(arbitration_id=0x100 + number, is_extended_id=False))
            message = bus.recv(DEADLINE_SECONDS)
            after = time.time()
            assert message is not None
            # The gateway stamps with microseconds, the host clock reads nanoseconds.
            assert before - 1e-6 <= message.timestamp <= after, f"frame {number}"


def test_bus_settings_reach_the_gateway_and_return_after_it_restarted(simulator) -> None:
    sim = simulator("-")
    with can.Bus(interface="kedlink", channel=sim.address, bitrate=250000, termination=True, high_speed="1",
                 timestamps=False) as bus:
        wanted = {"bitrate": "250000", "termination": "1", "highspeed": "1", "timestamps": "0"}
        assert {key: port_status(sim)[key] for key in wanted} == wanted
        assert bus.state == can.BusState.ACTIVE
        with pytest.raises(NotImplementedError):
            bus.state = can.BusState.PASSIVE

        sim.stop()
        wait_until(lambda: bus.state == can.BusState.ERROR, "the bus to see the link lost")
        with pytest.raises(can.CanOperationError) as raised:
            bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
        assert isinstance(raised.value.__cause__, kedlink.UnreachableError)

        sim.start(sim.address)
        wait_until(lambda: bus.state == can.BusState.ACTIVE, "the bus to reconnect")
        assert {key: port_status(sim)[key] for key in wanted} == wanted
        bus.send(can.Message(arbitration_id=0x2, is_extended_id=False, data=b"\x02"))
        message = bus.recv(DEADLINE_SECONDS)
        assert message is not None and message.arbitration_id == 0x2
        assert bus.reconnects == 1


@pytest.mark.parametrize("source", ["can.conf", "environment"])
def test_configuration_from_file_or_environment(can_sim: Simulator, source: str, tmp_path, monkeypatch) -> None:
    monkeypatch.setenv("HOME", str(tmp_path))
    for name in ("CAN_INTERFACE", "CAN_CHANNEL", "CAN_BITRATE", "CAN_CONFIG"):
        monkeypatch.delenv(name, raising=False)
    if source == "can.conf":
        (tmp_path / "can.conf").write_text(
            f"[default]\ninterface = kedlink\nchannel = {can_sim.address}:0\nbitrate = 125000\ntermination = on\n")
    else:
        monkeypatch.setenv("CAN_INTERFACE", "kedlink")
        monkeypatch.setenv("CAN_CHANNEL", can_sim.address)
        monkeypatch.setenv("CAN_BITRATE", "125000")
    with can.Bus() as bus:
        assert isinstance(bus, kedlink.bus.KedLinkBus)
        assert bus.channel_info == f"KedLink CAN gateway {can_sim.address}, CAN port 0"
        assert bus.settings().bitrate == 125000
        assert bus.settings().termination == (source == "can.conf")


def test_software_filters_pass_only_matching_frames(can_sim: Simulator) -> None:
    filters = [{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}]
    with can.Bus(interface="kedlink", channel=can_sim.address, can_filters=filters) as bus:
        for identifier in (0x223, 0x123, 0x1000123, 0x12F):
            bus.send(can.Message(arbitration_id=identifier, is_extended_id=identifier > 0x7FF))
        got = [bus.recv(DEADLINE_SECONDS).arbitration_id for _ in range(2)]
        assert got == [0x123, 0x12F]
        assert bus.recv(0) is None


def test_recv_lets_other_threads_run_while_it_waits(can_sim: Simulator) -> None:
    with can.Bus(interface="kedlink", channel=can_sim.address) as bus:
        result: List[object] = []
        waiting = threading.Thread(target=lambda: result.append(bus.recv(30)))
        waiting.start()
        # With the GIL held by the waiting recv, this thread could not send until the wait ended.
        bus.send(can.Message(arbitration_id=0x321, is_extended_id=False))
        waiting.join()
        assert isinstance(result[0], can.Message) and result[0].arbitration_id == 0x321


def test_notifier_runs_on_asyncio_through_the_descriptor(can_sim: Simulator) -> None:
    async def run() -> List[int]:
        with can.Bus(interface="kedlink", channel=can_sim.address) as bus:
            reader = can.AsyncBufferedReader()
            notifier = can.Notifier(bus, [reader], loop=asyncio.get_running_loop())
            assert notifier._readers == [bus.fileno()], "the notifier should watch the descriptor, not a thread"
            try:
                for identifier in range(0x10, 0x20):
                    bus.send(can.Message(arbitration_id=identifier, is_extended_id=False))
                return [(await asyncio.wait_for(reader.get_message(), DEADLINE_SECONDS)).arbitration_id
                        for _ in range(16)]
            finally:
                notifier.stop()

    assert asyncio.run(run()) == list(range(0x10, 0x20))


def test_frames_beyond_the_receive_queue_are_dropped_and_counted(can_sim: Simulator) -> None:
    with can.Bus(interface="kedlink", channel=can_sim.address, receive_queue=10) as bus:
        can_sim.control("flood 100")
        wait_until(lambda: bus.dropped == 90, "the frames beyond the queue to be counted")
        kept = [bus.recv(0) for _ in range(11)]
    assert [int.from_bytes(m.data, "little") for m in kept[:10]] == list(range(10))
    assert kept[10] is None


def test_a_write_the_gateway_refuses_raises_its_code_with_confirm_writes(can_sim: Simulator) -> None:
    with can.Bus(interface="kedlink", channel=can_sim.address, confirm_writes=True) as bus:
        bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
        can_sim.control("result 0x03 0x21")
        with pytest.raises(can.CanOperationError) as raised:
            bus.send(can.Message(arbitration_id=0x2, is_extended_id=False))
    assert raised.value.error_code == 0x221
    assert isinstance(raised.value.__cause__, kedlink.DeviceError)
    assert raised.value.__cause__.text == "CAN transmit error"


def test_a_send_with_a_time_out_gives_up_while_the_link_takes_nothing(can_sim: Simulator) -> None:
    with can.Bus(interface="kedlink", channel=can_sim.address, keep_alive=0) as bus:
        can_sim.pause()
        try:
            message = can.Message(arbitration_id=0x3, is_extended_id=False, data=bytes(8))
            with pytest.raises(can.CanTimeoutError) as raised:
                # The socket's buffers take some megabytes before a send has to wait.
                for _ in range(10_000_000):
                    bus.send(message, timeout=0.2)
        finally:
            can_sim.resume()
        assert raised.value.error_code == 0x40000
        assert bus.state == can.BusState.ACTIVE, "a send that waited in vain leaves the link up"


@pytest.mark.parametrize("options", [{"receive_own_messages": True}, {"fd": True}, {"data_bitrate": 2000000}],
                         ids=["receive_own_messages", "fd", "data_bitrate"])
def test_what_the_gateway_cannot_do_is_refused_when_opening(can_sim: Simulator, options) -> None:
    with pytest.raises(can.CanInterfaceNotImplementedError):
        can.Bus(interface="kedlink", channel=can_sim.address, **options)


@pytest.mark.parametrize("message", [
    can.Message(arbitration_id=0x1, is_error_frame=True),
    can.Message(arbitration_id=0x1, is_fd=True, data=bytes(12)),
    can.Message(arbitration_id=0x1, data=bytes(9), check=False),
], ids=["error frame", "fd frame", "nine bytes"])
def test_what_the_gateway_cannot_send_is_refused(can_sim: Simulator, message: can.Message) -> None:
    with can.Bus(interface="kedlink", channel=can_sim.address) as bus:
        with pytest.raises(can.CanOperationError):
            bus.send(message)
        assert port_status(can_sim)["frames_to_bus"] == "0"
