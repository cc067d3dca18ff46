"""kedlink.Image: Intel HEX, S-record and binary files in and out, against records worked out by
hand from the formats' definitions."""

from __future__ import annotations

import os

import pytest

import kedlink
from kedlink import Block

LOADS = [
    ("intel.hex", ":0400000001020304F2\n:00000001FF\n", [Block(0, b"\x01\x02\x03\x04")], "intel", []),
    ("upper.hex", ":020000040800F2\n:0400000001020304F2\n:00000001FF\n",
     [Block(0x08000000, b"\x01\x02\x03\x04")], "intel", []),
    ("no-end.hex", ":0400000001020304F2\n", [Block(0, b"\x01\x02\x03\x04")], "intel", [("no-end-record", "")]),
    ("two.s19", "S107010001020304ED\nS1050110AABB84\nS9030000FC\n",
     [Block(0x100, b"\x01\x02\x03\x04"), Block(0x110, b"\xaa\xbb")], "srec", []),
    ("raw.bin", b"\x00\x10\xff", [Block(0, b"\x00\x10\xff")], "binary", []),
]


@pytest.mark.parametrize("name, content, blocks, format_name, warnings", LOADS, ids=[case[0] for case in LOADS])
def test_files_load_into_their_blocks(tmp_path, name: str, content, blocks, format_name: str, warnings) -> None:
    path = tmp_path / name
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    image = kedlink.Image.from_file(path)
    assert image.blocks() == blocks
    assert image.format_name == format_name
    assert len(image) == sum(len(block.data) for block in blocks)
    assert image.warnings == warnings


SAVES = [
    ("out.hex", "auto", ":020100000102FA\n:00000001FF\n"),
    ("out.s19", "auto", "S10501000102F6\n"),
    ("out.txt", "srec", "S10501000102F6\n"),
]


@pytest.mark.parametrize("name, format_name, expected", SAVES, ids=[case[0] for case in SAVES])
def test_images_save_as_their_records(tmp_path, name: str, format_name: str, expected: str) -> None:
    image = kedlink.Image()
    image.add_block(0x0100, b"\x01\x02")
    image.save(tmp_path / name, format_name)
    assert (tmp_path / name).read_text() == expected


def test_binary_needs_one_block_at_address_zero(tmp_path) -> None:
    image = kedlink.Image()
    image.add_block(0, b"\x01\x02")
    image.save(tmp_path / "one.bin")
    assert (tmp_path / "one.bin").read_bytes() == b"\x01\x02"
    image.add_block(0x10, b"\x03")
    with pytest.raises(kedlink.ImageError) as raised:
        image.save(tmp_path / "two.bin")
    assert raised.value.code == 0x81 and raised.value.text.startswith("File ")


def test_a_broken_line_raises_and_keeps_the_other_bytes(tmp_path) -> None:
    path = tmp_path / "broken.hex"
    path.write_text(":0400000001020304F3\n:02001000AABB89\n:00000001FF\n")
    image = kedlink.Image()
    with pytest.raises(kedlink.ImageError) as raised:
        image.load(path)
    assert raised.value.code == 0x92 and "checksum" in str(raised.value)
    assert image.blocks() == [Block(0, b"\x01\x02\x03\x04"), Block(0x10, b"\xaa\xbb")]


@pytest.mark.parametrize("path, format_name, error", [
    ("missing.hex", "auto", kedlink.ImageError), ("any.hex", "elf", ValueError),
], ids=["missing file", "unknown format"])
def test_what_cannot_be_loaded_is_refused(tmp_path, path: str, format_name: str, error) -> None:
    with pytest.raises(error):
        kedlink.Image.from_file(tmp_path / path, format_name)


@pytest.mark.parametrize("make, kind", [
    (lambda tmp_path: (os.mkfifo(tmp_path / "fifo.hex"), tmp_path / "fifo.hex")[1], "FIFO"),
    (lambda tmp_path: "/dev/zero", "character device"),
    (lambda tmp_path: tmp_path, "directory"),
], ids=["fifo", "character device", "directory"])
def test_what_names_no_regular_file_is_refused_before_it_is_opened(tmp_path, make, kind: str) -> None:
    # Without the refusal the FIFO waits for a writer for ever and /dev/zero loads as an empty image.
    with pytest.raises(kedlink.ImageError) as raised:
        kedlink.Image.from_file(make(tmp_path), "binary")
    assert raised.value.code == 0x80 and f"is a {kind}, not a regular file" in str(raised.value)


def test_a_line_that_is_not_text_still_raises_the_image_error(tmp_path) -> None:
    path = tmp_path / "binary.hex"
    path.write_bytes(b":0400000001020304F2\n:\xfc\xfd\n")
    with pytest.raises(kedlink.ImageError) as raised:
        kedlink.Image.from_file(path, "intel")
    assert "\\xfc" in raised.value.text, "bytes that are not UTF-8 appear escaped"


def test_pages_fill_the_gaps(tmp_path) -> None:
    image = kedlink.Image()
    image.add_block(0x1FE, b"\x01\x02\x03")
    assert image.pages(0x100, 0xFF) == [
        (1, b"\xff" * 0xFE + b"\x01\x02", [(0xFE, 0x100)]),
        (2, b"\x03" + b"\xff" * 0xFF, [(0, 1)]),
    ]
    assert image.block_numbers(0x80) == [3, 4]
