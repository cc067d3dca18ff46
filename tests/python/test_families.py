"""The device classes against the simulator's models of their targets: each family's main path,
the commands every gateway answers, and the gateway's refusals as exceptions."""

from __future__ import annotations

import zlib
from typing import Callable, List, Tuple

import pytest

import kedlink
from conftest import Simulator

FAMILY_PORTS = ["--i2c=0", "--spi=0", "--renesas=0", "--testsys-io=0", "--testsys-pwr=0", "--testsys-com=0",
                "--awire=0"]


@pytest.fixture(scope="module")
def families() -> Simulator:
    """One simulator with a port of every family for the module's tests, whose models keep state."""
    sim = Simulator(FAMILY_PORTS).start()
    yield sim
    sim.stop()


def pattern(length: int, seed: int) -> bytes:
    return bytes((seed * 7 + i * 13) & 0xFF for i in range(length))


def hex_file(tmp_path, blocks: List[Tuple[int, bytes]]) -> str:
    """An Intel HEX file of the blocks, written by the image writer."""
    image = kedlink.Image()
    for address, data in blocks:
        image.add_block(address, data)
    path = str(tmp_path / "image.hex")
    image.save(path)
    return path


class ProgressLog:
    def __init__(self) -> None:
        self.calls: List[Tuple[str, int, int]] = []

    def __call__(self, phase: str, done: int, total: int) -> None:
        self.calls.append((phase, done, total))

    def last(self, phase: str) -> Tuple[int, int]:
        return [(done, total) for p, done, total in self.calls if p == phase][-1]


@pytest.mark.parametrize("cls, device_type", [
    (kedlink.I2C, kedlink.DEVICE_I2C), (kedlink.SPI, kedlink.DEVICE_SPI), (kedlink.Renesas, kedlink.DEVICE_RENESAS),
    (kedlink.AWire, kedlink.DEVICE_AWIRE), (kedlink.TestSystemIO, kedlink.DEVICE_TESTSYSTEM_IO),
    (kedlink.TestSystemPWR, kedlink.DEVICE_TESTSYSTEM_PWR), (kedlink.TestSystemCOM, kedlink.DEVICE_TESTSYSTEM_COM),
], ids=lambda value: getattr(value, "__name__", str(value)))
def test_every_family_answers_the_common_commands(families: Simulator, cls, device_type: int) -> None:
    with cls(families.address) as device:
        assert isinstance(device, kedlink.Device) and device.device_type == device_type
        info = device.info()
        assert len(info) == 20 and info[18] == device_type
        assert device.status().startswith(b"KedLink")
        device.write_digital(0x5A)
        assert len(device.read_digital()) == 2
    assert device.closed
    with pytest.raises(kedlink.KedLinkError) as raised:
        device.info()
    assert raised.value.code == 0x900000


def test_i2c_eeprom_written_across_pages_reads_back(families: Simulator) -> None:
    data = pattern(40, 1)
    progress = ProgressLog()
    with kedlink.I2C(families.address) as i2c:
        i2c.set_bitrate(400)
        assert i2c.get_bitrate() == 400000
        i2c.eeprom_write(0x05, bytearray(data), page_size=8, progress=progress)
        assert i2c.eeprom_read(0x05, len(data)) == data
        assert i2c.eeprom_read(0x00, 5) == b"\xff" * 5
    assert progress.last("writing") == (40, 40)
    assert [done for _, done, _ in progress.calls] == [3, 11, 19, 27, 35, 40], "one write per page piece"


def test_spi_settings_and_a_transfer(families: Simulator) -> None:
    with kedlink.SPI(families.address) as spi:
        spi.set_globals(2000000, 1, 0, 3)
        assert spi.get_globals() == (2000000, 1, 0, 3)
        assert len(spi.transfer(b"\x9f", 4)) == 4


def test_renesas_image_programmed_and_verified(families: Simulator, tmp_path) -> None:
    blocks = [(0x0100, pattern(700, 2)), (0x1280, pattern(0x300, 3))]
    progress = ProgressLog()
    with kedlink.Renesas(families.address) as renesas:
        pages = renesas.flash(hex_file(tmp_path, blocks), progress=progress)
        assert pages == 7, "pages 1-3 and 0x12-0x15"
        renesas.init()
        renesas.check_id()
        assert renesas.read_page(0x12)[0x80:] == blocks[1][1][:0x80]
        assert renesas.read_page(0x01) == pattern(700, 2)[:256]
        assert renesas.version()
    assert progress.last("writing") == progress.last("verifying") == (7 * 256, 7 * 256)


def test_renesas_wrong_id_is_the_device_error_with_the_library_text(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--renesas=0", "--renesas-id=0123456789ABCD")
    with kedlink.Renesas(sim.address) as renesas:
        renesas.init()
        with pytest.raises(kedlink.DeviceError) as raised:
            renesas.check_id(b"\x01\x02\x03\x04\x05\x06\x07")
    error = raised.value
    assert (error.code, error.result, error.device_type) == (0x921, 0x21, kedlink.DEVICE_RENESAS)
    assert error.text == "Renesas invalid ID" and str(error) == "Renesas invalid ID (0x921)"


def test_awire_written_from_a_hex_file_with_progress_to_the_end(families: Simulator, tmp_path) -> None:
    blocks = [(0x1000, pattern(70000, 4)), (0x30000, pattern(1000, 5))]
    progress = ProgressLog()
    with kedlink.AWire(families.address) as awire:
        config = awire.config()
        assert (config.block_size, config.page_size, config.name) == (4096, 512, b"AT32UC3B0256")
        awire.flash(hex_file(tmp_path, blocks), progress=progress)
        assert awire.read(0x1000 + 69000, 1000) == blocks[0][1][69000:]
        assert awire.verify(0x30000, blocks[1][1])
        assert not awire.verify(0x30000, bytes(1000))
    total = 71000
    assert progress.last("writing") == progress.last("verifying") == (total, total)
    # Blocks 1 to 18 hold the first image block, block 48 the second.
    assert progress.last("erasing") == (19 * 4096, 19 * 4096)
    dones = [done for phase, done, _ in progress.calls if phase != "erasing"]
    assert dones == sorted(dones)


def test_test_system_configuration_installed_once(families: Simulator, tmp_path) -> None:
    path = tmp_path / "can500.cfg"
    content = pattern(70000, 6)
    path.write_bytes(content)
    first, second = ProgressLog(), ProgressLog()
    with kedlink.TestSystemCOM(families.address) as com:
        com.install_config("CAN500", path, progress=first)
        assert com.is_config_available("CAN500") == (True, zlib.crc32(content))
        com.install_config("CAN500", path, progress=second)
        com.set_config("CAN500")
        assert com.get_config() == "CAN500"
        with pytest.raises(kedlink.DeviceError) as raised:
            com.set_config("CAN500")
        assert raised.value.text == "Requested configuration is already active"
    assert [done for _, done, _ in first.calls] == [32768, 65536, 70000]
    assert second.calls == [], "a file the unit holds already is not sent again"
    assert kedlink.TestSystemCOM.file_crc32(str(path)) == zlib.crc32(content)


@pytest.mark.parametrize("cls", [kedlink.TestSystemIO, kedlink.TestSystemPWR], ids=lambda cls: cls.__name__)
def test_test_system_values_set_and_read(families: Simulator, cls) -> None:
    with cls(families.address) as unit:
        unit.set_values([1, 0xFFFF, 300])
        assert unit.get_values(4) == [1, 0xFFFF, 300, 0]


def test_a_unit_with_fewer_values_returns_only_those(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--testsys-io=0", "--testsys-values=2")
    with kedlink.TestSystemIO(sim.address) as unit:
        unit.set_values([7, 8])
        assert unit.get_values(5) == [7, 8]


def test_a_gateway_that_answers_late_raises_the_time_out(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--i2c=0")
    with kedlink.I2C(sim.address, timeout=0.3) as i2c:
        sim.control("delay 1500")
        with pytest.raises(kedlink.TimeoutError) as raised:
            i2c.get_bitrate()
    assert raised.value.code == 0x40000 and isinstance(raised.value, TimeoutError)


def test_data_must_be_bytes_not_text(families: Simulator) -> None:
    with kedlink.I2C(families.address) as i2c:
        with pytest.raises(TypeError):
            i2c.write(0xA0, "text")
        assert i2c.write(0xA0, memoryview(b"\x00\x01")) >= 0
