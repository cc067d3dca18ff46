"""Clients of the gateway's ports, one class per device family, all with the common commands.

Every class opens its port on construction (``address``, ``port``, keyword ``timeout`` in
seconds), raises :class:`kedlink.UnreachableError` when it cannot, works as a context manager
and closes on ``close()`` or at the end of a ``with`` block. Data go in as bytes (or anything with
the buffer protocol) and come back as bytes. Every call blocks its thread (never the others: the GIL
is released) and raises a :class:`kedlink.KedLinkError` on failure. Calls on one device from
several threads run one after the other. A progress callback must not call the device it reports
on.

The long operations (``flash``, the EEPROM transfers, ``send_file``, ``install_config``) report
``progress(phase, done, total)`` in bytes when given a callback, and stop at Ctrl-C: the
KeyboardInterrupt closes the device (a half-written target needs a new connection anyway) and
propagates.
"""

from __future__ import annotations

import functools
import os
import tempfile
import time
from typing import Any, Callable, NamedTuple, Optional, TypeVar, Union

from . import _kedlink
from ._errors import DeviceError, ProtocolError, error_for
from .image import Image

__all__ = [
    "Device",
    "I2C",
    "SPI",
    "Renesas",
    "AWire",
    "AWireConfig",
    "TestSystemIO",
    "TestSystemPWR",
    "TestSystemCOM",
    "Progress",
    "DEVICE_I2C",
    "DEVICE_CAN",
    "DEVICE_SPI",
    "DEVICE_RENESAS",
    "DEVICE_TESTSYSTEM_IO",
    "DEVICE_TESTSYSTEM_PWR",
    "DEVICE_TESTSYSTEM_COM",
    "DEVICE_AWIRE",
]

#: progress(phase, done, total): phase "erasing", "writing", "verifying", "reading" or "sending";
#: done and total in bytes.
Progress = Callable[[str, int, int], Any]
PathOrImage = Union[str, "os.PathLike[str]", Image]

DEVICE_I2C: int = _kedlink.DEVICE_I2C
DEVICE_CAN: int = _kedlink.DEVICE_CAN
DEVICE_SPI: int = _kedlink.DEVICE_SPI
DEVICE_RENESAS: int = _kedlink.DEVICE_RENESAS
DEVICE_TESTSYSTEM_IO: int = _kedlink.DEVICE_TESTSYSTEM_IO
DEVICE_TESTSYSTEM_PWR: int = _kedlink.DEVICE_TESTSYSTEM_PWR
DEVICE_TESTSYSTEM_COM: int = _kedlink.DEVICE_TESTSYSTEM_COM
DEVICE_AWIRE: int = _kedlink.DEVICE_AWIRE


def _device_code(device_type: int, code: int) -> int:
    """A library or gateway code with a family's device part, as its client reports it."""
    return code | (device_type << 8)

_F = TypeVar("_F", bound=Callable[..., Any])


def _closes_on_interrupt(method: _F) -> _F:
    """Ctrl-C inside a long operation closes the device, then propagates."""

    @functools.wraps(method)
    def run(self: Any, *args: Any, **kwargs: Any) -> Any:
        try:
            return method(self, *args, **kwargs)
        except KeyboardInterrupt:
            self.close()
            raise

    return run  # type: ignore[return-value]


def _report(progress: Optional[Progress], phase: str, done: int, total: int) -> None:
    if progress is not None:
        progress(phase, done, total)


def _short_answer(device_type: int, what: str) -> ProtocolError:
    # Reported as the engine reports a confirmation without fields, with the family's device part.
    code = _device_code(device_type, _kedlink.ERR_CONFIRMATION_INVALID)
    return ProtocolError(code, f"{_kedlink.error_text(code)}: {what}")


#: A port of any family, for the commands every gateway answers: ``info()`` (20 bytes),
#: ``status()`` (bytes), ``restart()``, ``read_digital()``, ``write_digital(bits)``,
#: ``read_analog(capacity)`` and ``write_analog(values)``;
#: ``Device(address, device_type=kedlink.DEVICE_CAN, port=0)``. Every family class is one.
Device = _kedlink.Device


class I2C(_kedlink.I2C):
    """An I2C port: bus clock, slave reads and writes, sequences, raw bus steps, and the serial
    EEPROMs of the 24 series. ``type`` is the EEPROM's addressing word (8: 24C01/02, 0x108: 24C04,
    0x208: 24C08, 0x308: 24C16, 16: 24C32 to 24C512, ...: offset bits in the offset bytes in bits
    0-7, further ones in the slave address in bits 8-9, the chip-select variant in bits 8-10)."""

    #: Bytes per EEPROM read request.
    READ_CHUNK = 256

    @_closes_on_interrupt
    def eeprom_read(self, offset: int, length: int, *, chip: int = 0, type: int = 0x008,  # noqa: A002
                    progress: Optional[Progress] = None) -> bytes:
        """``length`` bytes of the EEPROM from ``offset``."""
        data = bytearray()
        while len(data) < length:
            count = min(self.READ_CHUNK, length - len(data))
            chunk = self._eeprom_read(chip, offset + len(data), type, count)
            if len(chunk) != count:
                raise _short_answer(DEVICE_I2C, f"{len(chunk)} of {count} bytes read at {offset + len(data):#x}")
            data += chunk
            _report(progress, "reading", len(data), length)
        return bytes(data)

    @_closes_on_interrupt
    def eeprom_write(self, offset: int, data: bytes, *, chip: int = 0, type: int = 0x008,  # noqa: A002
                     page_size: int = 8, polls: int = 1000, progress: Optional[Progress] = None) -> None:
        """Writes ``data`` from ``offset`` page by page (a write never crosses a page boundary,
        where the part would wrap round), each page followed by up to ``polls`` acknowledge polls
        (0: none) until the part has stored it."""
        if page_size <= 0:
            raise ValueError("page_size must be positive")
        view = memoryview(bytes(data))
        done = 0
        while done < len(view):
            address = offset + done
            count = min(page_size - address % page_size, len(view) - done)
            self._eeprom_write(chip, address, type, view[done:done + count], polls)
            done += count
            _report(progress, "writing", done, len(view))


class SPI(_kedlink.SPI):
    """An SPI port: settings (clock, signal level, auxiliary voltage, clock mode; the three bytes
    are the gateway's), full-duplex ``transfer`` and command sequences (waited for at once, or
    ``sequence_request`` now and ``sequence_fetch`` later). Sequence results are ``capacity``
    bytes, zero where the gateway sent fewer."""


class Renesas(_kedlink.Renesas):
    """A Renesas flash programming port: ``init``, ``check_id``, ``set_bitrate_index``,
    ``read_page``/``write_page`` (pages of 256 bytes, addressed by page number), ``erase_all``,
    ``block_erase``, ``verify_check``, ``version``, ``complete``, and ``flash`` of a whole image."""

    PAGE_BYTES = 256
    ERASED = 0xFF

    @_closes_on_interrupt
    def flash(self, image: PathOrImage, *, id: bytes = b"", bitrate_index: Optional[int] = None,  # noqa: A002
              erase: bool = True, progress: Optional[Progress] = None) -> int:
        """Programs ``image`` (an :class:`Image` or a file) and reads every page back: init, ID check,
        the bit rate when given, erase of the whole flash, one write per page the image touches
        (0xFF where it has no bytes), the read-back, complete. Returns the number of pages.

        :raises DeviceError: the target refused a step, or a page read back differs (result 0xFF).
        """
        pages = _as_image(image).pages(self.PAGE_BYTES, self.ERASED)
        total = len(pages) * self.PAGE_BYTES
        self.init()
        self.check_id(id)
        if bitrate_index is not None:
            self.set_bitrate_index(bitrate_index)
        if erase:
            _report(progress, "erasing", 0, total)
            self.erase_all()
            _report(progress, "erasing", total, total)
        for done, (number, page, _) in enumerate(pages, 1):
            self.write_page(number, page)
            _report(progress, "writing", done * self.PAGE_BYTES, total)
        for done, (number, page, present) in enumerate(pages, 1):
            read = self.read_page(number)
            if len(read) != self.PAGE_BYTES:
                raise _short_answer(DEVICE_RENESAS, f"page {number:#x}: {len(read)} bytes read back")
            for start, end in present:
                if read[start:end] != page[start:end]:
                    first = next(i for i in range(start, end) if read[i] != page[i])
                    raise _verify_failed(DEVICE_RENESAS, number * self.PAGE_BYTES + first)
            _report(progress, "verifying", done * self.PAGE_BYTES, total)
        self.complete()
        return len(pages)


class AWireConfig(NamedTuple):
    """The target configuration of an aWire port; the meaning of value1, block_size (the erase
    block as the simulator has it) and value4 is the gateway's."""

    value1: int
    block_size: int
    page_size: int
    value4: int
    name: bytes


class AWire(_kedlink.AWire):
    """An aWire programming port: target configuration, block and user-page writes and erases,
    reads, verification, and ``flash`` of a whole image through the library's file writer."""

    #: Seconds between two looks at the file writer.
    POLL_SECONDS = 0.02

    def config(self) -> AWireConfig:
        """The target's configuration."""
        return AWireConfig(*self.get_config())

    @_closes_on_interrupt
    def flash(self, image: PathOrImage, *, block_size: Optional[int] = None, erase: bool = True,
              progress: Optional[Progress] = None) -> None:
        """Erases the blocks the image touches, then writes the image and reads it back with the
        library's file writer, reporting its progress until the end. The writer gives up on a
        target that stops reporting progress, so this always ends.

        :param block_size: the erase block; None takes the target's configuration.
        :raises DeviceError: a block failed or the read-back differs.
        :raises TimeoutError: the target stopped reporting progress.
        :raises UnreachableError: the link was lost.
        """
        loaded = _as_image(image)
        total = loaded.total_bytes
        if erase:
            block = block_size or self.config().block_size
            if block <= 0:
                raise ValueError("the target reports no erase block size; give block_size")
            blocks = loaded.block_numbers(block)
            for done, number in enumerate(blocks, 1):
                self.erase(number)
                _report(progress, "erasing", done * block, len(blocks) * block)
        with _image_file(image, loaded) as path:
            self.start_write_file(path)
        self._follow_writer(total, progress)

    def _follow_writer(self, total: int, progress: Optional[Progress]) -> None:
        phase = "writing"
        while True:
            status = self.write_file_status()
            if status is None:
                code = _device_code(DEVICE_AWIRE, _kedlink.RESULT_COMMAND_FAILED)
                raise DeviceError(code, "the target reports page size 0: nothing was written")
            step, percent = status
            if step == -1:
                self._raise_writer_failure()
            if step >= 2 and phase == "writing":
                _report(progress, "writing", total, total)
                phase = "verifying"
            if step == 3:
                _report(progress, "verifying", total, total)
                return
            _report(progress, phase, total * percent // 100, total)
            time.sleep(self.POLL_SECONDS)

    def _raise_writer_failure(self) -> None:
        code, step, stalled = self.last_write_failure
        if stalled:
            what = "the target stopped reporting progress"
        elif step == 0:
            what = "the image could not be loaded"
        else:
            what = "verification failed" if step == 2 else "programming failed"
        # A failure always has a cause; were it ever missing, the write still must not read as done.
        code = code or _device_code(DEVICE_AWIRE, _kedlink.RESULT_COMMAND_FAILED)
        raise error_for(code, f"{_kedlink.error_text(code)}: {what}")


class TestSystemIO(_kedlink.TestSystemIO):
    """The I/O unit of a test system: a row of 16-bit values (``set_values``, ``get_values``)."""


class TestSystemPWR(_kedlink.TestSystemPWR):
    """The power unit of a test system: a row of 16-bit values (``set_values``, ``get_values``)."""


class TestSystemCOM(_kedlink.TestSystemCOM):
    """The communication unit of a test system: its configurations (``get_config``,
    ``is_config_available``, ``set_config``), file transfers and configuration installs."""

    @_closes_on_interrupt
    def send_file(self, path: Union[str, "os.PathLike[str]"], *, crc32: int = 0,
                  progress: Optional[Progress] = None) -> None:
        """Sends a local file in blocks of 32 KiB; ``crc32`` 0 lets the library compute it."""
        super().send_file(os.fspath(path), crc32=crc32, progress=progress)

    @_closes_on_interrupt
    def install_config(self, name: str, path: Union[str, "os.PathLike[str]"], *,
                       progress: Optional[Progress] = None) -> None:
        """Installs a local file as configuration ``name``: sends it unless the unit holds that
        name with the file's CRC-32 already, then the install request."""
        super().install_config(name, os.fspath(path), progress=progress)


# ---- images ------------------------------------------------------------------------------------

def _as_image(image: PathOrImage) -> Image:
    loaded = image if isinstance(image, Image) else Image.from_file(image)
    if loaded.total_bytes == 0:
        raise ValueError("the image holds no bytes")
    return loaded


class _image_file:  # noqa: N801 - a context manager used like a function
    """The path of an image file for the library's file writer: the file itself, or a temporary
    Intel HEX file of an Image object."""

    def __init__(self, given: PathOrImage, loaded: Image) -> None:
        self._given = given
        self._loaded = loaded
        self._temp: Optional[str] = None

    def __enter__(self) -> str:
        if not isinstance(self._given, Image):
            return os.fspath(self._given)
        handle, self._temp = tempfile.mkstemp(suffix=".hex", prefix="kedlink-")
        os.close(handle)
        self._loaded.save(self._temp, "intel")
        return self._temp

    def __exit__(self, *exc: Any) -> None:
        if self._temp is not None:
            os.unlink(self._temp)


def _verify_failed(device_type: int, address: int) -> DeviceError:
    code = _device_code(device_type, _kedlink.RESULT_COMMAND_FAILED)
    return DeviceError(code, f"{_kedlink.error_text(code)}: verification failed at {address:#x}")
