"""Firmware images: Intel HEX, Motorola S-record and binary files as blocks of consecutive bytes.

    image = kedlink.Image.from_file("firmware.hex")
    for block in image.blocks():
        print(hex(block.address), len(block.data))
    image.save("firmware.s19")            # the format from the suffix, or format="srec"

A hex file's records may come in any order and overlap (the later byte wins); a binary file is one
block at address 0. A file with a broken line raises :class:`kedlink.ImageError`; the image then
still holds every byte of the other lines.
"""

from __future__ import annotations

import os
import stat
from typing import Dict, List, NamedTuple, Tuple, Union

from . import _kedlink
from ._errors import ImageError

__all__ = ["Image", "Block", "FORMATS"]

#: Format names and the image reader's types.
FORMATS: Dict[str, int] = {"auto": 0, "intel": 1, "srec": 2, "binary": 3}
_SUFFIXES: Dict[str, str] = {
    ".hex": "intel", ".ihex": "intel", ".ihx": "intel",
    ".s19": "srec", ".s28": "srec", ".s37": "srec", ".srec": "srec", ".mot": "srec",
    ".bin": "binary",
}
_NAMES = {number: name for name, number in FORMATS.items()}

PathLike = Union[str, "os.PathLike[str]"]


class Block(NamedTuple):
    """One run of consecutive bytes from ``address`` on."""

    address: int
    data: bytes


def _format_number(format: str, path: PathLike, saving: bool) -> int:  # noqa: A002
    name = format.lower()
    if name == "auto" and saving:
        name = _SUFFIXES.get(os.path.splitext(os.fspath(path))[1].lower(), "")
        if not name:
            raise ValueError(f"{os.fspath(path)}: no format for this suffix; give format='intel', 'srec' or 'binary'")
    if name not in FORMATS:
        raise ValueError(f"format {format!r}: one of {', '.join(FORMATS)}")
    return FORMATS[name]


_KINDS = ((stat.S_ISDIR, "directory"), (stat.S_ISFIFO, "FIFO"), (stat.S_ISCHR, "character device"),
          (stat.S_ISBLK, "block device"), (stat.S_ISSOCK, "socket"))


def _refuse_special(path: str) -> None:
    """Refuses what ``path`` names unless it is a regular file, before anything opens it: the
    reader would wait in the open of a FIFO for a writer, or read a device without end."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return  # the reader reports what cannot be opened
    if not stat.S_ISREG(mode):
        kind = next((name for test, name in _KINDS if test(mode)), "special file")
        raise ImageError(0x80, f"{path} is a {kind}, not a regular file")


class Image(_kedlink.Image):
    """A memory image; empty when made, filled by :meth:`load` or :meth:`add_block`."""

    @classmethod
    def from_file(cls, path: PathLike, format: str = "auto") -> "Image":  # noqa: A002
        """A new image loaded from ``path`` (``format`` "auto": by the first line, ':' Intel HEX,
        'S' S-record, anything else binary)."""
        image = cls()
        image.load(path, format)
        return image

    def load(self, path: PathLike, format: str = "auto") -> None:  # noqa: A002
        """Loads ``path``: a hex file replaces the blocks, a binary file adds one at address 0. A
        path that names no regular file (a FIFO, a device, a directory) raises ImageError."""
        name = os.fspath(path)
        number = _format_number(format, path, saving=False)
        _refuse_special(name)
        super().load(name, number)

    def save(self, path: PathLike, format: str = "auto") -> None:  # noqa: A002
        """Writes the image to ``path``; "auto" takes the format from the suffix (.hex, .s19,
        .srec, .mot, .bin, ...). Binary needs exactly one block at address 0."""
        super().save(os.fspath(path), _format_number(format, path, saving=True))

    def blocks(self) -> List[Block]:  # type: ignore[override]
        """The blocks, in address order after a hex load."""
        return [Block(address, data) for address, data in super().blocks()]

    @property
    def format_name(self) -> str:
        """The format of the file last loaded ("auto" before any)."""
        return _NAMES.get(self.format, "auto")

    def __len__(self) -> int:
        return int(self.total_bytes)

    def __repr__(self) -> str:
        return f"<Image {len(self.blocks())} blocks, {self.total_bytes} bytes>"

    def pages(self, page_size: int, fill: int = 0xFF) -> List[Tuple[int, bytes, List[Tuple[int, int]]]]:
        """The pages of ``page_size`` bytes that the image touches, in address order: (page
        number, its bytes with ``fill`` where the image has none, the (start, end) offsets within
        the page that the image has)."""
        pages: Dict[int, Tuple[bytearray, List[Tuple[int, int]]]] = {}
        for address, data in super().blocks():
            done = 0
            while done < len(data):
                number, start = divmod(address + done, page_size)
                count = min(page_size - start, len(data) - done)
                page, present = pages.setdefault(number, (bytearray([fill]) * page_size, []))
                page[start:start + count] = data[done:done + count]
                present.append((start, start + count))
                done += count
        return [(number, bytes(page), present) for number, (page, present) in sorted(pages.items())]

    def block_numbers(self, block_size: int) -> List[int]:
        """The numbers of the blocks of ``block_size`` bytes that the image touches, ascending."""
        numbers = set()
        for address, data in super().blocks():
            if data:
                numbers.update(range(address // block_size, (address + len(data) - 1) // block_size + 1))
        return sorted(numbers)
