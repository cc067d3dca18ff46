"""python-can's command-line tools on kedlink's interface, unchanged: can.logger writes the frames
the gateway sent into a log file, can.player replays a log file into the gateway."""

from __future__ import annotations

import os
import subprocess

import can
import pytest

from conftest import DEADLINE_SECONDS, Simulator, finish, python_command, wait_until
from test_bus import mixed_frame, same_frame

# The frames the simulator injects as if from its bus: (id, flags, data); flags 1 extended, 2 remote.
INJECTED = [("123", 0, "11223344"), ("1abcdef0", 1, "deadbeef0102"), ("7ff", 2, "000000"), ("5a5", 0, "")]
FLOOD = 2000
# A file writer keeps up to a few KiB in its buffer; once the file is larger than this, the injected
# frames, which the logger wrote first, are on disk.
FLUSHED_BYTES = 16384


def expected_injected() -> list:
    frames = []
    for identifier, flags, data in INJECTED:
        payload = bytes.fromhex(data)
        remote = bool(flags & 2)
        frames.append(can.Message(arbitration_id=int(identifier, 16), is_extended_id=bool(flags & 1),
                                  is_remote_frame=remote, dlc=len(payload), data=None if remote else payload))
    return frames


def test_logger_writes_the_frames_the_gateway_sent(can_sim: Simulator, tmp_path) -> None:
    log = tmp_path / "frames.asc"
    logger = subprocess.Popen(python_command("-m", "can.logger", "-i", "kedlink", "-c", can_sim.address,
                                             "-f", str(log)),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    banner = logger.stdout.readline()
    if "Connected to KedLinkBus" not in banner:
        pytest.fail(banner + finish(logger))
    for identifier, flags, data in INJECTED:
        can_sim.control(f"inject {identifier} {flags} {data}".strip())
    can_sim.control(f"flood {FLOOD} 7e0")
    wait_until(lambda: log.exists() and os.path.getsize(log) > FLUSHED_BYTES, "the logger to write its file")
    output = finish(logger, interrupt=True)
    assert logger.returncode == 0, output
    logged = list(can.LogReader(log))
    injected = expected_injected()
    assert all(same_frame(sent, got) for sent, got in zip(injected, logged[:len(injected)])), logged[:len(injected)]
    flooded = logged[len(injected):]
    assert len(flooded) > 100
    assert [int.from_bytes(m.data, "little") for m in flooded] == list(range(len(flooded)))
    stamps = [m.timestamp for m in logged]
    assert stamps == sorted(stamps)


def test_player_replays_a_file_into_the_gateway(can_sim: Simulator, tmp_path) -> None:
    recorded = [mixed_frame(number) for number in range(60)]
    path = tmp_path / "replay.asc"
    with can.Logger(str(path)) as writer:
        for number, message in enumerate(recorded):
            message.timestamp = 1000.0 + number * 0.001
            writer.on_message_received(message)
    # The loop-back gateway sends every frame the player writes to every link, this one too.
    with can.Bus(interface="kedlink", channel=can_sim.address) as watcher:
        player = subprocess.run(python_command("-m", "can.player", "-i", "kedlink", "-c", can_sim.address,
                                               "--ignore-timestamps", str(path)),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=DEADLINE_SECONDS * 3)
        assert player.returncode == 0, player.stdout
        replayed = [watcher.recv(DEADLINE_SECONDS) for _ in recorded]
    assert None not in replayed
    mismatches = [(sent, got) for sent, got in zip(recorded, replayed) if not same_frame(sent, got)]
    assert not mismatches, mismatches[0]
